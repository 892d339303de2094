// The discovery parsers on their worst inputs: start tags repeated without end (each one used
// to start a new search), and long header lines. Run at several sizes; benchmark's complexity
// fit shows the time grows linearly with the input.
#include <benchmark/benchmark.h>

#include <string>

#include "sources/DiscoveryParsers.h"

namespace {

std::string repeated(const std::string& part, size_t octets) {
    std::string text;
    text.reserve(octets + part.size());
    while (text.size() < octets) {
        text += part;
    }
    return text;
}

/// A description of repeated friendlyName start tags, then a line break and one element.
void BM_DescriptionRepeatedStartTags(benchmark::State& state) {
    const std::string body = repeated("<friendlyName>", static_cast<size_t>(state.range(0))) +
                             "\n<friendlyName>x</friendlyName>";
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseDescription(body));
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DescriptionRepeatedStartTags)
    ->RangeMultiplier(2)
    ->Range(16 << 10, 256 << 10)
    ->Complexity();

/// A WS-Discovery datagram of N repeated wsd:Types start tags and one XAddrs element.
void BM_WsDiscoveryRepeatedTypes(benchmark::State& state) {
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) {
        text += "<wsd:Types>";
    }
    text += "<wsd:XAddrs>http://192.168.50.20/</wsd:XAddrs>";
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseWsDiscoveryMessage(text, false));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WsDiscoveryRepeatedTypes)->RangeMultiplier(2)->Range(1250, 10000)->Complexity();

/// An SSDP datagram with one LOCATION line of N octets.
void BM_SsdpLongLine(benchmark::State& state) {
    const std::string datagram = "LOCATION: http://192.168.50.20/" +
                                 std::string(static_cast<size_t>(state.range(0)), 'a') + "\r\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseSsdpHeaders(datagram, false));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SsdpLongLine)->RangeMultiplier(4)->Range(1 << 10, 64 << 10)->Complexity();

}  // namespace
