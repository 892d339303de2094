// What the DNS caches cost per record, in heap held (both directions, the names included) and in
// time per store, at 20k and 200k records. The names look like a CDN's
// ("img-12345.cdn.example.net"), each with four addresses, each address shared by two names; the
// CNAME records point alias names at them. The flood stores ever new names into a full cache, as a
// WAN attacker or a LAN device asking for ever new names would.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dns/DnsCnameCache.h"
#include "dns/DnsIpCache.h"

namespace {

constexpr unsigned kAddressesPerName = 4;
constexpr unsigned kNamesPerAddress = 2;
constexpr time_t kExpiry = 2000000000;  // later than now + 14400: every record keeps its own

size_t heapInUse() {
    return mallinfo2().uordblks;
}

std::string cdnName(unsigned Index) {
    return "img-" + std::to_string(10000 + Index) + ".cdn.example.net";
}

std::string aliasName(unsigned Index) {
    return "alias-" + std::to_string(10000 + Index) + ".shop.example.com";
}

/// The Index-th address of the family. The values are never sent anywhere.
template <typename T>
T addressOf(unsigned Index);

template <>
Tins::IPv4Address addressOf<Tins::IPv4Address>(unsigned Index) {
    return Tins::IPv4Address(htonl(0x0a000000u + Index));
}

template <>
Tins::IPv6Address addressOf<Tins::IPv6Address>(unsigned Index) {
    Tins::IPv6Address address("2001:db8::");
    uint8_t* bytes = address.begin();
    bytes[12] = static_cast<uint8_t>(Index >> 24);
    bytes[13] = static_cast<uint8_t>(Index >> 16);
    bytes[14] = static_cast<uint8_t>(Index >> 8);
    bytes[15] = static_cast<uint8_t>(Index);
    return address;
}

/// Count records ready to store, (name, address) pairs: four consecutive records share a name,
/// records Count/2 apart share an address. First sets apart the names and addresses of a second
/// set of records.
template <typename T>
struct AddressRecords {
    std::vector<std::string> Names;
    std::vector<std::pair<unsigned, T>> Records;  // name index, address

    AddressRecords(unsigned Count, unsigned First) {
        const unsigned names = Count / kAddressesPerName;
        const unsigned addresses = Count / kNamesPerAddress;
        Names.reserve(names);
        for (unsigned name = 0; name < names; ++name) {
            Names.push_back(cdnName(First + name));
        }
        Records.reserve(Count);
        for (unsigned record = 0; record < Count; ++record) {
            Records.emplace_back(record / kAddressesPerName,
                                 addressOf<T>(First / kNamesPerAddress + record % addresses));
        }
    }
};

template <typename T>
void fill(DnsIpCache<T>& Cache, const AddressRecords<T>& Input) {
    for (const auto& [name, address] : Input.Records) {
        Cache.addorupdateResourceRecord(Input.Names[name], address, kExpiry);
    }
}

double nanosecondsSince(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - Start)
        .count();
}

/// Heap and time per record, the counters "bytes/record" and "ns/store", of the Count records
/// Store puts into a fresh Cache without a cap, each round.
template <typename Cache, typename Store>
void measureStores(benchmark::State& state, unsigned Count, const Store& store) {
    double bytes = 0;
    double nanoseconds = 0;
    for (auto _ : state) {
        auto cache = std::make_unique<Cache>();
        cache->MaxRecords = 0;
        const size_t before = heapInUse();
        const auto start = std::chrono::steady_clock::now();
        store(*cache);
        nanoseconds += nanosecondsSince(start);
        bytes += static_cast<double>(heapInUse() - before);
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
    const double stored = static_cast<double>(state.iterations()) * Count;
    state.counters["bytes/record"] = bytes / stored;
    state.counters["ns/store"] = nanoseconds / stored;
}

/// Heap and time per record of Count address records stored into an empty cache without a cap.
template <typename T>
void BM_AddressRecords(benchmark::State& state) {
    const auto count = static_cast<unsigned>(state.range(0));
    const AddressRecords<T> input(count, 0);
    measureStores<DnsIpCache<T>>(state, count, [&](DnsIpCache<T>& cache) { fill(cache, input); });
}

/// Time per record of answers that refresh records already held, in a cache of Count records.
template <typename T>
void BM_AddressRefresh(benchmark::State& state) {
    const auto count = static_cast<unsigned>(state.range(0));
    const AddressRecords<T> input(count, 0);
    DnsIpCache<T> cache;
    cache.MaxRecords = 0;
    fill(cache, input);
    size_t next = 0;
    for (auto _ : state) {
        const auto& [name, address] = input.Records[next];
        cache.addorupdateResourceRecord(input.Names[name], address, kExpiry + 1);
        next = next + 1 == input.Records.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

/// Time per record of a flood of new names into a cache held at its cap of Count records: every
/// store is a new record, and the cache evicts the oldest to make room.
template <typename T>
void BM_AddressFlood(benchmark::State& state) {
    const auto count = static_cast<unsigned>(state.range(0));
    const AddressRecords<T> held(count, 0);
    // When the loop wraps around, it starts again from the oldest flood records, which the
    // cache evicted first: every store stays a new record.
    const AddressRecords<T> flood(count, count);
    DnsIpCache<T> cache;
    cache.MaxRecords = count;
    fill(cache, held);
    size_t next = 0;
    time_t expiry = kExpiry;
    for (auto _ : state) {
        const auto& [name, address] = flood.Records[next];
        cache.addorupdateResourceRecord(flood.Names[name], address, ++expiry);
        next = next + 1 == flood.Records.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["held"] = static_cast<double>(cache.FqdnAddresses.size());
}

/// Heap and time per record of Count CNAME records, alias to CDN name, stored into an empty cache.
void BM_CnameRecords(benchmark::State& state) {
    const auto count = static_cast<unsigned>(state.range(0));
    std::vector<std::pair<std::string, std::string>> input;
    input.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        input.emplace_back(aliasName(i), cdnName(i));
    }
    measureStores<DnsCnameCache>(state, count, [&](DnsCnameCache& cache) {
        for (const auto& [alias, canonical] : input) {
            cache.addorupdateCname(alias, canonical, kExpiry);
        }
    });
}

/// A flood of new CNAME records into a cache held at its cap of Count records.
void BM_CnameFlood(benchmark::State& state) {
    const auto count = static_cast<unsigned>(state.range(0));
    DnsCnameCache cache;
    cache.MaxRecords = count;
    for (unsigned i = 0; i < count; ++i) {
        cache.addorupdateCname(aliasName(i), cdnName(i), kExpiry);
    }
    std::vector<std::pair<std::string, std::string>> flood;
    flood.reserve(count);
    for (unsigned i = count; i < 2 * count; ++i) {
        flood.emplace_back(aliasName(i), cdnName(i));
    }
    size_t next = 0;
    time_t expiry = kExpiry;
    for (auto _ : state) {
        cache.addorupdateCname(flood[next].first, flood[next].second, ++expiry);
        next = next + 1 == flood.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["held"] = static_cast<double>(cache.Cnames.size());
}

using Ipv4 = Tins::IPv4Address;
using Ipv6 = Tins::IPv6Address;

BENCHMARK(BM_AddressRecords<Ipv4>)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddressRecords<Ipv6>)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddressRefresh<Ipv4>)->Arg(20000)->Arg(200000);
BENCHMARK(BM_AddressFlood<Ipv4>)->Arg(20000)->Arg(200000);
BENCHMARK(BM_AddressFlood<Ipv6>)->Arg(20000);
BENCHMARK(BM_CnameRecords)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CnameFlood)->Arg(4096)->Arg(40000);

}  // namespace
