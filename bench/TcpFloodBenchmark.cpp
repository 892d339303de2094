// What a flood of DNS-over-TCP streams costs the capture: per frame, and in heap held. Frames
// go through PacketSnoop::Parse as captured. Two floods: SYNs of ever new streams against a
// table that is full (each one gets in, a sixteenth of the table evicted every 64 of them, or is
// refused by its client's full share), and streams filled with octets behind a gap, which can
// never be handed out, from a few clients.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <net/if.h>
#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "sources/PacketSnoop.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kRouterMac = "02:00:00:00:00:01";
const std::string kRouterIp = "192.168.50.1";

std::string clientMac(unsigned client) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (client >> 8) & 0xff, client & 0xff);
    return text;
}

std::string clientIp(unsigned client) {
    return "192.168." + std::to_string(50 + client / 200) + "." + std::to_string(10 + client % 200);
}

Bytes tcpFrame(unsigned client, uint16_t port, uint32_t seq, uint16_t flags, const Bytes& payload) {
    Tins::EthernetII frame(kRouterMac, clientMac(client));
    frame /= Tins::IP(kRouterIp, clientIp(client));
    Tins::TCP tcp(53, port);
    tcp.seq(seq);
    tcp.flags(flags);
    frame /= tcp;
    if (!payload.empty()) {
        frame /= Tins::RawPDU(payload);
    }
    return frame.serialize();
}

size_t heapInUse() {
    return mallinfo2().uordblks;
}

struct Capture {
    InterfaceMap interfaces{{"lo"}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, false};
    PacketSnoop snoop{cache, false};
    Capture() { snoop.IfIndex = static_cast<int>(if_nametoindex("lo")); }
    void feed(const Bytes& frame) {
        snoop.Parse(frame.data(), static_cast<uint32_t>(frame.size()));
    }
};

/// New streams' SYNs against a table held full by 8 clients of 128 streams each.
void BM_NewSynAgainstFullTable(benchmark::State& state) {
    Capture capture;
    for (unsigned client = 0; client < 8; ++client) {
        for (uint16_t port = 0; port < 128; ++port) {
            capture.feed(
                tcpFrame(client, static_cast<uint16_t>(10000 + port), 1000, Tins::TCP::SYN, {}));
        }
    }
    std::vector<Bytes> syns;
    for (uint16_t port = 0; port < 4096; ++port) {
        syns.push_back(tcpFrame(100 + port % 64, static_cast<uint16_t>(20000 + port), 1000,
                                Tins::TCP::SYN, {}));
    }
    size_t next = 0;
    for (auto _ : state) {
        capture.feed(syns[next]);
        next = (next + 1) % syns.size();
    }
    state.counters["streams"] = static_cast<double>(capture.snoop.streamCountV4());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewSynAgainstFullTable);

/// Clients (the argument) open 2,000 streams each and fill each with 60,000 octets behind a
/// gap; reports the heap the capture holds afterwards and the time per frame.
void BM_GappedStreamFlood(benchmark::State& state) {
    const auto clients = static_cast<unsigned>(state.range(0));
    const Bytes filler(1400, 0x5a);
    size_t frames = 0;
    double heldMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto capture = std::make_unique<Capture>();
        malloc_trim(0);
        const size_t before = heapInUse();
        for (unsigned client = 0; client < clients; ++client) {
            // A client's frames are built while the clock is paused: only Parse is timed.
            std::vector<Bytes> flood;
            for (uint16_t port = 0; port < 2000; ++port) {
                flood.push_back(tcpFrame(client, static_cast<uint16_t>(10000 + port), 1000,
                                         Tins::TCP::SYN, {}));
                if (port < 130) {
                    for (uint32_t offset = 100; offset < 60000; offset += 1400) {
                        flood.push_back(tcpFrame(client, static_cast<uint16_t>(10000 + port),
                                                 1001 + offset, Tins::TCP::ACK, filler));
                    }
                }
            }
            state.ResumeTiming();
            for (const Bytes& frame : flood) {
                capture->feed(frame);
            }
            state.PauseTiming();
            frames += flood.size();
        }
        heldMiB = static_cast<double>(heapInUse() - before) / (1024.0 * 1024.0);
        capture.reset();
        state.ResumeTiming();
    }
    state.counters["held_MiB"] = heldMiB;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_GappedStreamFlood)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
