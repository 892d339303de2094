// What one store into a full table costs, per table a LAN device or an internet host can grow:
// the table is filled to its cap first, then every timed store brings an entry it does not hold,
// so that each one makes room (a batch of evictions now and then, or one victim each time). Run
// at 1x, 4x and 16x the default cap: the time per store should not grow with the cap.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/ip_address.h>
#include <tins/ipv6_address.h>
#include <tins/tcp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "daemon/InterfaceMap.h"
#include "inventory/Host.h"
#include "inventory/HostCache.h"
#include "inventory/MacAddress.h"
#include "profiles/DeviceProfile.h"
#include "sources/DnsSnoop.h"
#include "sources/NeighbourTable.h"
#include "sources/PacketSnoop.h"

namespace {

using Bytes = std::vector<uint8_t>;

const time_t kNow = time(nullptr);

/// The Index-th of the names no table has seen: "<prefix><index>.svc<index % 97>.example.com".
std::string nameOf(uint64_t Index, const char* Prefix = "n") {
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "%s%llu.svc%u.example.com", Prefix,
                      static_cast<unsigned long long>(Index), static_cast<unsigned>(Index % 97));
    return std::string(text, static_cast<size_t>(length));
}

/// Addresses that are only data: no frame goes to them.
Tins::IPv4Address ipv4Of(uint64_t Index) {
    return Tins::IPv4Address(htonl(0x0a000000u + static_cast<uint32_t>(Index & 0xffffff)));
}

Tins::IPv6Address ipv6Of(uint64_t Index) {
    Tins::IPv6Address address("2001:db8::");
    uint8_t* bytes = address.begin();
    for (int i = 0; i < 6; ++i) {
        bytes[15 - i] = static_cast<uint8_t>(Index >> (8 * i));
    }
    return address;
}

std::string ipv4TextOf(uint64_t Index) {
    return ipv4Of(Index).to_string();
}

MacAddress macOf(uint64_t Index) {
    return MacAddress(0x020000000000ull | (Index & 0xffffffffffull));
}

/// The table's cap: the default times the benchmark's argument.
size_t capOf(const benchmark::State& state, size_t Default) {
    return Default * static_cast<size_t>(state.range(0));
}

/// Fills the table with Cap entries through Store (the entries 0 .. Cap-1), then times one
/// store of a new entry (Cap, Cap+1, ...) per iteration; Held says how many the table holds.
template <typename Store, typename Held>
void storeIntoFull(benchmark::State& state, size_t Cap, Store store, Held held) {
    uint64_t next = 0;
    while (next < Cap) {
        store(next++);
    }
    const double before = static_cast<double>(held());
    for (auto _ : state) {
        store(next++);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cap"] = static_cast<double>(Cap);
    state.counters["held-before"] = before;
    state.counters["held"] = static_cast<double>(held());
}

struct Cache {
    InterfaceMap interfaces{{"lo"}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, false};
};

void BM_Hosts(benchmark::State& state) {
    Cache c;
    c.cache.MaxHosts = capOf(state, HostCache::kDefaultMaxHosts);
    storeIntoFull(
        state, c.cache.MaxHosts,
        [&](uint64_t i) {
            benchmark::DoNotOptimize(c.cache.FindOrCreateHostByMac(macOf(i), "", "0.0.0.0"));
        },
        [&] { return c.cache.HostMap.size(); });
}

void BM_QueryNamesPerHost(benchmark::State& state) {
    Host host(macOf(1), false);
    host.MaxDnsQueries = capOf(state, Host::kDefaultMaxDnsQueries);
    storeIntoFull(
        state, host.MaxDnsQueries, [&](uint64_t i) { host.addorupdateDnsQueryList(nameOf(i)); },
        [&] { return host.DnsQueryList.size(); });
}

/// A host cache that has loaded 1000 profiles, each looking for a DNS question of its own
/// (what a host's full query list gives up last) and allowing a name of its own (whose
/// records a full address cache gives up last).
struct ProfiledCache : Cache {
    ProfiledCache() {
        char pattern[] = "/tmp/vornel-eviction-bench-XXXXXX";
        const std::string dir = mkdtemp(pattern);
        nlohmann::json profiles = nlohmann::json::array();
        for (int i = 0; i < 1000; ++i) {
            char uuid[40];
            std::snprintf(uuid, sizeof uuid, "6d0e5b5a-1c2b-4d3e-8f90-%012x", i);
            profiles.push_back({{"DeviceProfileUuid", uuid},
                                {"DeviceProfileVersion", 1},
                                {"Identifiers",
                                 {{{"MustMatch", {{"DhcpVendor", "vendor-" + std::to_string(i)}}},
                                   {"MustContain", {{"DnsQueries", {nameOf(i, "watched")}}}}}}},
                                {"AllowedEndpoints", {nameOf(i, "cloud")}}});
        }
        const std::string file = dir + "/profiles.json";
        std::ofstream(file) << profiles.dump();
        cache.loadDeviceProfiles(file);
        std::remove(file.c_str());
        std::remove(dir.c_str());
    }
};

/// A LAN device's new questions, through the host cache with the profiles loaded: the names
/// the profiles look for are what the host keeps longest.
void BM_QueryNamesPerHostProfiled(benchmark::State& state) {
    ProfiledCache c;
    c.cache.setHostCaps(capOf(state, Host::kDefaultMaxDnsQueries), Host::kDefaultMaxFlows);
    const auto host = c.cache.FindOrCreateHostByMac(macOf(1), "", "192.168.50.10");
    storeIntoFull(
        state, host->MaxDnsQueries, [&](uint64_t i) { host->addorupdateDnsQueryList(nameOf(i)); },
        [&] { return host->DnsQueryList.size(); });
}

/// A new name with one address of its own per store into the cache Records of a Fixture's host
/// cache, through the host cache as the capture stores an answer; the expiry grows with the
/// index, so the oldest expire first.
template <typename Fixture, typename Address>
void storeNewAddressRecords(benchmark::State& state, DnsIpCache<Address> HostCache::*Records,
                            Address (*addressOf)(uint64_t)) {
    Fixture c;
    DnsIpCache<Address>& records = c.cache.*Records;
    records.MaxRecords = capOf(state, DnsIpCache<Address>::kDefaultMaxRecords);
    storeIntoFull(
        state, records.MaxRecords,
        [&](uint64_t i) {
            c.cache.addorupdateDnsIpCache(nameOf(i), addressOf(i),
                                          kNow + 3600 + static_cast<time_t>(i));
        },
        [&] { return records.FqdnAddresses.size(); });
}

/// New names' address records with the profiles loaded (none of these names is theirs).
void BM_DnsAddressRecordsIpv4Profiled(benchmark::State& state) {
    storeNewAddressRecords<ProfiledCache>(state, &HostCache::DnsIpv4Cache, ipv4Of);
}

void BM_DnsAddressRecordsIpv4(benchmark::State& state) {
    storeNewAddressRecords<Cache>(state, &HostCache::DnsIpv4Cache, ipv4Of);
}

void BM_DnsAddressRecordsIpv6(benchmark::State& state) {
    storeNewAddressRecords<Cache>(state, &HostCache::DnsIpv6Cache, ipv6Of);
}

void BM_CnameRecords(benchmark::State& state) {
    Cache c;
    c.cache.CnameCache.MaxRecords = capOf(state, DnsCnameCache::kDefaultMaxRecords);
    storeIntoFull(
        state, c.cache.CnameCache.MaxRecords,
        [&](uint64_t i) {
            c.cache.addorupdateDnsCnameCache(nameOf(i, "a"), nameOf(i, "edge"),
                                             kNow + 3600 + static_cast<time_t>(i));
        },
        [&] { return c.cache.CnameCache.Cnames.size(); });
}

/// A lease of a new address to one of 64 hosts: the address moves to the host, and the
/// address-to-MAC map gains an entry.
void BM_IpMacMap(benchmark::State& state) {
    Cache c;
    c.cache.MaxIpMacEntries = capOf(state, HostCache::kDefaultMaxIpMacEntries);
    storeIntoFull(
        state, c.cache.MaxIpMacEntries,
        [&](uint64_t i) {
            benchmark::DoNotOptimize(c.cache.AddDhcpRequest(ipv4TextOf(i), macOf(i % 64), "", ""));
        },
        [&] { return c.cache.IpMacMap.size(); });
}

/// New UDP flows of one host, 64 to each of 250 destinations in turn.
void BM_Flows(benchmark::State& state) {
    Host host(macOf(1), false);
    host.MaxFlows = capOf(state, Host::kDefaultMaxFlows);
    std::vector<std::string> destinations;
    for (unsigned d = 1; d <= 250; ++d) {
        destinations.push_back("203.0.113." + std::to_string(d));
    }
    storeIntoFull(
        state, host.MaxFlows,
        [&](uint64_t i) {
            benchmark::DoNotOptimize(host.setFlowEntry(
                static_cast<uint16_t>(1024 + i % 64000), destinations[i / 64 % destinations.size()],
                static_cast<uint16_t>(1 + i / 64000 % 65000), 17, 3600));
        },
        [&] { return host.storedFlows(); });
}

std::string clientMac(unsigned client) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (client >> 8) & 0xff, client & 0xff);
    return text;
}

/// SYNs of new DNS-over-TCP streams to the router from 256 LAN clients in turn: each client's
/// share (an eighth of the table) is far above what it holds, so the table's cap is what
/// evicts. The frames are built first, four times the cap of them, used in turn.
void BM_TcpStreams(benchmark::State& state) {
    Cache c;
    PacketSnoop snoop(c.cache, false);
    snoop.IfIndex = static_cast<int>(if_nametoindex("lo"));
    snoop.MaxStreams = capOf(state, PacketSnoop::kDefaultMaxStreams);
    std::vector<Bytes> syns;
    for (size_t i = 0; i < 4 * snoop.MaxStreams; ++i) {
        const unsigned client = static_cast<unsigned>(i % 256);
        Tins::EthernetII frame("02:00:00:00:00:01", clientMac(client));
        frame /= Tins::IP("192.168.50.1", "192.168." + std::to_string(50 + client / 200) + "." +
                                              std::to_string(10 + client % 200));
        Tins::TCP tcp(53, static_cast<uint16_t>(1024 + i / 256));
        tcp.seq(1000);
        tcp.flags(Tins::TCP::SYN);
        frame /= tcp;
        syns.push_back(frame.serialize());
    }
    storeIntoFull(
        state, snoop.MaxStreams,
        [&](uint64_t i) {
            const Bytes& syn = syns[i % syns.size()];
            snoop.Parse(syn.data(), static_cast<uint32_t>(syn.size()));
        },
        [&] { return snoop.streamCountV4(); });
}

constexpr int kLan = 4;

/// One RTM_NEWNEIGH notification of a reachable IPv6 entry on the LAN interface.
Bytes neighbourOf(uint64_t index) {
    const Tins::IPv6Address address = ipv6Of(index);
    std::array<uint8_t, 16> octets{};
    std::copy(address.begin(), address.end(), octets.begin());
    const MacAddress mac = macOf(index);
    std::array<uint8_t, 6> lladdr{};
    for (int i = 0; i < 6; ++i) {
        lladdr[static_cast<size_t>(i)] = static_cast<uint8_t>(mac.get() >> (40 - 8 * i));
    }
    return vornel::bench::neighbourNotification(kLan, octets, lladdr);
}

/// Notifications of new neighbours, four times the cap of them built first, used in turn.
void BM_NeighbourTable(benchmark::State& state) {
    InterfaceMap interfaces({}, {}, false);
    interfaces.LanMap = {{kLan, "lan0"}};
    NeighbourTable table(interfaces, false);
    table.MaxEntries = capOf(state, NeighbourTable::kDefaultMaxEntries);
    std::vector<Bytes> notifications;
    for (size_t i = 0; i < 4 * table.MaxEntries; ++i) {
        notifications.push_back(neighbourOf(i));
    }
    storeIntoFull(
        state, table.MaxEntries,
        [&](uint64_t i) { table.applyMessages(notifications[i % notifications.size()]); },
        [&] { return table.size(); });
}

/// New addresses learnt from DNS answers by one profile, each allowed for an hour.
void BM_LearntAddresses(benchmark::State& state) {
    DeviceProfile profile(nlohmann::json::object(), false);
    profile.MaxLearntAddresses = capOf(state, DeviceProfile::kDefaultMaxLearntAddresses);
    storeIntoFull(
        state, profile.MaxLearntAddresses,
        [&](uint64_t i) { benchmark::DoNotOptimize(profile.learn(ipv4Of(i), 3600)); },
        [&] { return profile.LearntIpv4Addresses.size(); });
}

/// The router's queries to the resolver that await their answer, none of which comes: the
/// table's cap is fixed (HostCache::kMaxDnsQueries), so it runs at 1x only.
void BM_PendingQueries(benchmark::State& state) {
    Cache c;
    DnsQueryKey key;
    inet_pton(AF_INET, "198.51.100.53", key.Server.Octets.data());
    key.ServerPort = 53;
    inet_pton(AF_INET, "203.0.113.2", key.Client.Octets.data());
    key.Type = 1;
    key.Class = 1;
    storeIntoFull(
        state, HostCache::kMaxDnsQueries,
        [&](uint64_t i) {
            key.Id = static_cast<uint16_t>(i);
            key.ClientPort = static_cast<uint16_t>(1024 + i % 60000);
            key.Name = nameOf(i);
            benchmark::DoNotOptimize(c.cache.addorupdateDnsQueryCache(key, DnsQueryOrigin::Router));
        },
        [&] { return c.cache.DnsQueryCache.size(); });
}

void scales(benchmark::internal::Benchmark* b) {
    b->ArgName("x")->Arg(1)->Arg(4)->Arg(16);
}

BENCHMARK(BM_Hosts)->Apply(scales);
BENCHMARK(BM_QueryNamesPerHost)->Apply(scales);
BENCHMARK(BM_QueryNamesPerHostProfiled)->Apply(scales);
BENCHMARK(BM_DnsAddressRecordsIpv4)->Apply(scales);
BENCHMARK(BM_DnsAddressRecordsIpv4Profiled)->Apply(scales);
BENCHMARK(BM_DnsAddressRecordsIpv6)->Apply(scales);
BENCHMARK(BM_CnameRecords)->Apply(scales);
BENCHMARK(BM_IpMacMap)->Apply(scales);
BENCHMARK(BM_Flows)->Apply(scales);
BENCHMARK(BM_TcpStreams)->Apply(scales);
BENCHMARK(BM_NeighbourTable)->Apply(scales);
BENCHMARK(BM_LearntAddresses)->Apply(scales);
BENCHMARK(BM_PendingQueries)->ArgName("x")->Arg(1);

}  // namespace
