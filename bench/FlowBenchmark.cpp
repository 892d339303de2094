// Filing one conntrack event in a host's flows when that host already has N flows to the same
// destination: a renewal of a flow already known (picked across all N) and a new flow. Run at
// 5 k, 50 k and 500 k flows (the host's cap lifted); the time per event should not depend on N.
// And a new flow into a host held full at its default cap, which evicts now and then.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "inventory/Host.h"
#include "inventory/MacAddress.h"

namespace {

const std::string kDestination = "203.0.113.10";

/// The ports of the i-th flow: 60000 source ports under each destination port.
uint16_t sourcePortOf(int64_t i) {
    return static_cast<uint16_t>(1024 + i % 60000);
}
uint16_t destinationPortOf(int64_t i) {
    return static_cast<uint16_t>(443 + i / 60000);
}

std::unique_ptr<Host> hostWithFlows(int64_t count, size_t cap = 0) {
    auto host = std::make_unique<Host>(MacAddress("02:00:00:00:00:01"), false);
    host->MaxFlows = cap;
    for (int64_t i = 0; i < count; ++i) {
        host->setFlowEntry(sourcePortOf(i), kDestination, destinationPortOf(i), 6, 3600);
    }
    return host;
}

/// An update event for one of the N known flows, spread over all of them.
void BM_FlowRenewal(benchmark::State& state) {
    const int64_t count = state.range(0);
    const auto host = hostWithFlows(count);
    int64_t i = 0;
    for (auto _ : state) {
        // A stride coprime to the count visits every flow, in an order no cache predicts.
        i = (i + 7919) % count;
        benchmark::DoNotOptimize(
            host->setFlowEntry(sourcePortOf(i), kDestination, destinationPortOf(i), 6, 3600));
    }
    state.counters["flows"] = static_cast<double>(host->storedFlows());
}
BENCHMARK(BM_FlowRenewal)->Arg(5000)->Arg(50000)->Arg(500000)->Unit(benchmark::kMicrosecond);

/// A new flow to the destination that already has N (UDP, so that no key is known yet); the
/// count grows by the fixed number of iterations only, a few percent at most.
void BM_FlowNew(benchmark::State& state) {
    const int64_t count = state.range(0);
    const auto host = hostWithFlows(count);
    int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            host->setFlowEntry(sourcePortOf(i), kDestination, destinationPortOf(i), 17, 3600));
        ++i;
    }
    state.counters["flows"] = static_cast<double>(host->storedFlows());
}
BENCHMARK(BM_FlowNew)
    ->Arg(5000)
    ->Arg(50000)
    ->Arg(500000)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

/// A new flow to a host held full at the default cap: one in a sixteenth of the cap evicts a
/// batch of the oldest.
void BM_FlowNewAtCap(benchmark::State& state) {
    const auto host =
        hostWithFlows(static_cast<int64_t>(Host::kDefaultMaxFlows), Host::kDefaultMaxFlows);
    int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(host->setFlowEntry(sourcePortOf(i % 60000), kDestination,
                                                    destinationPortOf(i % 60000), 17, 3600));
        ++i;
    }
    state.counters["flows"] = static_cast<double>(host->storedFlows());
}
BENCHMARK(BM_FlowNewAtCap)->Unit(benchmark::kMicrosecond);

}  // namespace
