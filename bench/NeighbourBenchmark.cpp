// What resolving a LAN address to its MAC address costs: a hit in the neighbour table the
// daemon mirrors, the whole HostCache::MacLookup of an IPv6 address through it, a notification
// applied to a full table, and, as root, the SIOCGARP ioctl the IPv4 path used alone before (in
// a network namespace of the benchmark's own).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sched.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "sources/NeighbourTable.h"

namespace {

constexpr int kLan = 4;

IpAddressValue ipv6Of(unsigned index) {
    IpAddressValue value;
    value.Ipv6 = true;
    inet_pton(AF_INET6, "2001:db8:50::", value.Octets.data());
    value.Octets[12] = static_cast<uint8_t>(index >> 24);
    value.Octets[13] = static_cast<uint8_t>(index >> 16);
    value.Octets[14] = static_cast<uint8_t>(index >> 8);
    value.Octets[15] = static_cast<uint8_t>(index);
    return value;
}

/// One RTM_NEWNEIGH notification of a reachable IPv6 entry on the LAN interface.
std::vector<uint8_t> notificationOf(unsigned index) {
    return vornel::bench::neighbourNotification(
        kLan, ipv6Of(index).Octets,
        {2, 0, static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
         static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)});
}

/// A table of the LAN interface filled with Count entries.
struct FilledTable {
    explicit FilledTable(unsigned Count) : Interfaces({}, {}, false), Table(Interfaces, false) {
        Interfaces.LanMap = {{kLan, "lan0"}};
        for (unsigned i = 1; i <= Count; ++i) {
            // A heap copy of exactly the message: aligned as a receive buffer is.
            const std::vector<uint8_t> message = notificationOf(i);
            Table.applyMessages(message);
        }
    }
    InterfaceMap Interfaces;
    NeighbourTable Table;
};

void BM_TableHit(benchmark::State& state) {
    const auto count = static_cast<unsigned>(state.range(0));
    FilledTable filled(count);
    unsigned i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(filled.Table.lookup(ipv6Of(i % count + 1)));
        ++i;
    }
}
BENCHMARK(BM_TableHit)->Arg(256)->Arg(4096);

void BM_MacLookupIpv6(benchmark::State& state) {
    const auto count = static_cast<unsigned>(state.range(0));
    FilledTable filled(count);
    HostCache cache(filled.Interfaces, "", 3600, "", false, false);
    HostCache::Ipv6Prefix prefix;
    prefix.Network = ipv6Of(0).Octets;
    prefix.Length = 64;
    prefix.IfIndex = kLan;
    cache.LanIpv6Prefixes = {prefix};
    cache.Neighbours = &filled.Table;
    std::vector<std::string> texts;
    for (unsigned i = 1; i <= count; ++i) {
        texts.push_back(ipv6Of(i).text());
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.MacLookup(texts[i++ % texts.size()]));
    }
}
BENCHMARK(BM_MacLookupIpv6)->Arg(256)->Arg(4096);

void BM_NotificationIntoAFullTable(benchmark::State& state) {
    FilledTable filled(NeighbourTable::kDefaultMaxEntries);
    std::vector<std::vector<uint8_t>> fresh;
    for (unsigned i = 0; i < 65536; ++i) {
        fresh.push_back(notificationOf(1000000 + i));
    }
    size_t i = 0;
    for (auto _ : state) {
        filled.Table.applyMessages(fresh[i++ % fresh.size()]);
    }
}
BENCHMARK(BM_NotificationIntoAFullTable);

void BM_ArpIoctl(benchmark::State& state) {
    static const bool ready = [] {
        // A namespace of our own with one LAN veth and a permanent neighbour on it.
        return geteuid() == 0 && unshare(CLONE_NEWNET) == 0 &&
               std::system(
                   "ip link add lan0 type veth peer name plan0 && ip link set lan0 up"
                   " && ip addr add 192.168.50.1/24 dev lan0 && ip neigh add 192.168.50.10"
                   " lladdr 02:00:00:00:00:10 dev lan0 nud permanent") == 0;
    }();
    if (!ready) {
        state.SkipWithError("needs root to make a network namespace");
        return;
    }
    InterfaceMap interfaces({}, {}, false);
    HostCache cache(interfaces, "", 3600, "", false, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.MacLookup("192.168.50.10", "lan0", false));
    }
}
BENCHMARK(BM_ArpIoctl);

}  // namespace
