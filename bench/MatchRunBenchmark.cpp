// A match run that changes nothing, with 1000 profiles each matched by one host, against the
// matching of the hosts alone: what the refresh of the allow-lists and the rules add once
// nothing has changed, with each firewall backend. Beside it the first matching of the 1000
// hosts against the 1000 profiles, and the whole first match run with each backend. Needs
// root: the process moves into a network namespace of its own at start (and the first match
// runs into one each), so that the sets, chains and tables it makes are its own and go with it.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "profiles/IpsetEnforcer.h"
#include "profiles/NftablesEnforcer.h"

namespace {

constexpr int kProfiles = 1000;

std::string uuidOf(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "6d0e5b5a-1c2b-4d3e-8f90-%012x", static_cast<unsigned>(i));
    return text;
}

/// Fixed width: a match pattern without '*' tests for a prefix.
std::string vendorOf(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "vendor-%04d", i);
    return text;
}

std::string macOf(int i) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return text;
}

/// A host cache with kProfiles profiles, each matched by one host (its DHCP vendor), after a
/// first match run that made every set and rule.
struct World {
    std::string Dir;
    InterfaceMap Interfaces{{"lo"}, {}, false};
    std::unique_ptr<HostCache> Cache;

    /// Matched: the first match run is made here (else the caller makes it).
    explicit World(bool Nftables, bool Matched_ = true) {
        char pattern[] = "/tmp/vornel-match-bench-XXXXXX";
        Dir = mkdtemp(pattern);
        nlohmann::json profiles = nlohmann::json::array();
        for (int i = 0; i < kProfiles; ++i) {
            profiles.push_back({{"DeviceProfileUuid", uuidOf(i)},
                                {"DeviceProfileVersion", 1},
                                {"Identifiers", {{{"MustMatch", {{"DhcpVendor", vendorOf(i)}}}}}},
                                {"AllowedEndpoints",
                                 {"203.0.113." + std::to_string(1 + i % 250),
                                  "cloud" + std::to_string(i) + ".example.com"}}});
        }
        std::ofstream(Dir + "/profiles.json") << profiles.dump();
        Cache = std::make_unique<HostCache>(Interfaces, "", 3600, Dir + "/iptables.rules", false,
                                            false);
        Cache->MaxHosts = 0;  // a thousand devices, more than the default caps
        Cache->MaxMatchedHosts = 0;
        if (Nftables) {
            Cache->setFirewall(std::make_unique<NftablesEnforcer>("vornel", false));
        }
        Cache->loadDeviceProfiles(Dir + "/profiles.json");
        for (int i = 0; i < kProfiles; ++i) {
            Cache->AddDhcpRequest("192.168.50." + std::to_string(1 + i % 250), MacAddress(macOf(i)),
                                  "host" + std::to_string(i), vendorOf(i));
        }
        if (Matched_) {
            Matched = Cache->Match();
            Enforced = Cache->Allow.enforced(Cache->DeviceProfileMap).size();
        }
    }
    int Matched = 0;
    size_t Enforced = 0;  ///< profiles whose sets the backend made and whose rules are in force
    ~World() { std::remove((Dir + "/profiles.json").c_str()); }
};

void BM_MatchingAlone(benchmark::State& state) {
    World world(false);
    for (auto _ : state) {
        int matched = 0;
        for (const auto& [mac, host] : world.Cache->HostMap) {
            matched += host->Match(world.Cache->DeviceProfileMap) ? 1 : 0;
        }
        benchmark::DoNotOptimize(matched);
    }
}
BENCHMARK(BM_MatchingAlone)->Unit(benchmark::kMillisecond);

/// The first matching of every host against every profile: no host holds a match yet, so
/// each is evaluated against all kProfiles profiles (the hosts' matches are taken away again
/// outside the clock).
void BM_FirstMatching(benchmark::State& state) {
    World world(false);
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& [mac, host] : world.Cache->HostMap) {
            host->Uuid.clear();
            host->MatchTime = 0;
        }
        state.ResumeTiming();
        int matched = 0;
        for (const auto& [mac, host] : world.Cache->HostMap) {
            matched += host->Match(world.Cache->DeviceProfileMap) ? 1 : 0;
        }
        if (matched != kProfiles) {
            state.SkipWithError(("matched " + std::to_string(matched) + " hosts").c_str());
            break;
        }
    }
    state.counters["pairs"] = static_cast<double>(kProfiles) * kProfiles;
}
BENCHMARK(BM_FirstMatching)->Unit(benchmark::kMillisecond);

/// The whole first match run with each backend: every host evaluated against every profile,
/// then every profile's sets made and filled and its rules loaded. Each round starts in a
/// network namespace of its own, with no set, table or rule yet (made outside the clock).
void BM_FirstMatchRun(benchmark::State& state) {
    const bool nftables = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (unshare(CLONE_NEWNET) != 0) {
            state.SkipWithError("no network namespace for the round");
            break;
        }
        auto world = std::make_unique<World>(nftables, false);
        state.ResumeTiming();
        const int matched = world->Cache->Match();
        state.PauseTiming();
        const size_t enforced = world->Cache->Allow.enforced(world->Cache->DeviceProfileMap).size();
        world.reset();
        state.ResumeTiming();
        if (matched != kProfiles || enforced != static_cast<size_t>(kProfiles)) {
            state.SkipWithError(("matched " + std::to_string(matched) + " hosts, enforced " +
                                 std::to_string(enforced) + " profiles")
                                    .c_str());
            break;
        }
    }
    state.SetLabel(nftables ? "nftables" : "iptables");
}
BENCHMARK(BM_FirstMatchRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnchangedMatchRun(benchmark::State& state) {
    const bool nftables = state.range(0) != 0;
    World world(nftables);
    if (world.Matched != kProfiles || world.Enforced != static_cast<size_t>(kProfiles)) {
        state.SkipWithError(("the first match run matched " + std::to_string(world.Matched) +
                             " hosts and enforced " + std::to_string(world.Enforced) + " profiles")
                                .c_str());
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(world.Cache->Match());
    }
    state.SetLabel(nftables ? "nftables" : "iptables");
    state.counters["enforced"] = static_cast<double>(world.Enforced);
}
BENCHMARK(BM_UnchangedMatchRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "vornel_match_bench: needs root for a network namespace of its own\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
