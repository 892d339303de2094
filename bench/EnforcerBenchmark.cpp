// The allow-list backends filling and refreshing their kernel sets at growing sizes. Needs root:
// each backend works in a network namespace the benchmark makes and removes, never in the
// machine's own tables.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "profiles/DeviceProfile.h"
#include "profiles/Ipset.h"
#include "profiles/IpsetEnforcer.h"
#include "profiles/NftablesEnforcer.h"

namespace {

/// A network namespace of the benchmark's own ("ip netns add <Prefix><pid>") that the calling
/// thread works in while the object lives; programs it starts run inside it too.
class BenchNamespace {
public:
    explicit BenchNamespace(const std::string& Prefix) : Name(Prefix + std::to_string(getpid())) {
        if (geteuid() != 0 || std::system(("ip netns add " + Name).c_str()) != 0) {
            return;
        }
        Original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + Name).c_str(), O_RDONLY | O_CLOEXEC);
        Inside = Original >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) {
            close(target);
        }
    }
    ~BenchNamespace() {
        if (Original >= 0) {
            setns(Original, CLONE_NEWNET);
            close(Original);
        }
        std::system(("ip netns del " + Name + " 2>/dev/null").c_str());
    }
    BenchNamespace(const BenchNamespace&) = delete;
    BenchNamespace& operator=(const BenchNamespace&) = delete;
    bool inside() const { return Inside; }

private:
    std::string Name;
    int Original = -1;
    bool Inside = false;
};

/// A profile that takes part, with no fixed endpoints: the sets hold only what is allowed.
std::unique_ptr<DeviceProfile> benchProfile(const std::string& Uuid) {
    const nlohmann::json object = {{"DeviceProfileUuid", Uuid},
                                   {"DeviceProfileVersion", 1},
                                   {"Manufacturer", "Bench"},
                                   {"Model", ""},
                                   {"Identifiers", nlohmann::json::array()},
                                   {"AllowedEndpoints", nlohmann::json::array()}};
    auto profile = std::make_unique<DeviceProfile>(object, false);
    profile->Uuid = Uuid;
    profile->Valid = true;
    profile->HasAllowedEndpoints = true;
    profile->Hosts = {"02:00:00:00:00:01"};
    profile->AllowedIpv4Addresses.clear();
    profile->AllowedIpv6Addresses.clear();
    return profile;
}

bool benchReady(benchmark::State& state, const BenchNamespace& ns) {
    if (!ns.inside()) {
        state.SkipWithError("needs root and ip netns (runs in a namespace of its own)");
        return false;
    }
    return true;
}

// ---- nftables -----------------------------------------------------------------------------

constexpr const char* kNftUuid = "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6";
const std::string kNftSet = "ds6-1c2b4d3e8f90a1b2c3d4e5f6";

/// N distinct documentation addresses (2001:db8::/32).
std::vector<Tins::IPv6Address> nftBenchAddresses(size_t N) {
    std::vector<Tins::IPv6Address> addresses;
    addresses.reserve(N);
    for (size_t i = 0; i < N; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::1", i >> 16, i & 0xffff);
        addresses.emplace_back(text);
    }
    return addresses;
}

/// Queues the addresses with the time-out and flushes them: the daemon's refresh of one set.
void nftBenchAllow(NftablesEnforcer& Enforcer, const DeviceProfile& Profile,
                   const std::vector<Tins::IPv6Address>& Addresses, long Timeout) {
    for (const auto& address : Addresses) {
        Enforcer.allow(Profile, address, Timeout);
    }
    Enforcer.flush();
}

/// Fills the profile's set with the addresses at an hour's time-out through an enforcer of its
/// own, which then goes: the set as an earlier run of the daemon left it.
void nftBenchFill(const DeviceProfile& Profile, const std::vector<Tins::IPv6Address>& Addresses) {
    NftablesEnforcer first;
    first.prepareProfile(Profile);
    nftBenchAllow(first, Profile, Addresses, 3600);
}

/// Allowing N new addresses and flushing them into an empty set: one transaction. Each round
/// fills the set of a profile of its own through one long-lived enforcer, as the daemon does;
/// ending an enforcer (closing libnftables' netlink socket) or deleting a table makes the
/// kernel wait tens of milliseconds, which would drown what is measured.
void BM_NftablesEnforcerFirstFill(benchmark::State& state) {
    BenchNamespace ns("vnft-bench-");
    if (!benchReady(state, ns)) {
        return;
    }
    const auto addresses = nftBenchAddresses(static_cast<size_t>(state.range(0)));
    NftablesEnforcer enforcer;
    unsigned round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "6d0e5b5a-1c2b-4d3e-8f90-%012x", ++round);
        auto profile = benchProfile(uuid);
        enforcer.prepareProfile(*profile);
        enforcer.flush();
        state.ResumeTiming();
        nftBenchAllow(enforcer, *profile, addresses, 3600);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// A refresh of the same N addresses with the same time-out right after the fill: what the
/// daemon does on every refresh of an unchanged profile.
void BM_NftablesEnforcerUnchangedRefresh(benchmark::State& state) {
    BenchNamespace ns("vnft-bench-");
    if (!benchReady(state, ns)) {
        return;
    }
    const auto profile = benchProfile(kNftUuid);
    const auto addresses = nftBenchAddresses(static_cast<size_t>(state.range(0)));
    NftablesEnforcer enforcer;
    enforcer.prepareProfile(*profile);
    nftBenchAllow(enforcer, *profile, addresses, 3600);
    const size_t before = enforcer.transactions();
    for (auto _ : state) {
        nftBenchAllow(enforcer, *profile, addresses, 3600);
    }
    state.counters["transactions"] = static_cast<double>(enforcer.transactions() - before);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// Every one of N elements already in the set renewed to a longer time-out by an enforcer
/// that has not sent them itself (as after a restart of the daemon); arg 1 selects the renewal
/// by re-adding (1, Linux 6.10 on) or by replacement (0, older kernels).
void BM_NftablesEnforcerRenewal(benchmark::State& state) {
    BenchNamespace ns("vnft-bench-");
    if (!benchReady(state, ns)) {
        return;
    }
    const auto profile = benchProfile(kNftUuid);
    const auto addresses = nftBenchAddresses(static_cast<size_t>(state.range(0)));
    nftBenchFill(*profile, addresses);
    std::unique_ptr<NftablesEnforcer> enforcer;
    for (auto _ : state) {
        state.PauseTiming();
        enforcer.reset();
        enforcer = std::make_unique<NftablesEnforcer>();
        enforcer->prepareProfile(*profile);
        enforcer->flush();
        enforcer->setRenewsOnAdd(state.range(1) != 0);
        state.ResumeTiming();
        nftBenchAllow(*enforcer, *profile, addresses, 7200);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// The reference: "nft -f" of a file with the same N elements into an empty set (the file is
/// written before the clock runs; the time includes starting nft).
void BM_NftFileFill(benchmark::State& state) {
    BenchNamespace ns("vnft-bench-");
    if (!benchReady(state, ns)) {
        return;
    }
    const auto addresses = nftBenchAddresses(static_cast<size_t>(state.range(0)));
    const std::string file = "/tmp/vnft-bench-" + std::to_string(getpid()) + ".nft";
    {
        std::ofstream out(file);
        out << "add element inet vornel " << kNftSet << " { ";
        for (size_t i = 0; i < addresses.size(); ++i) {
            out << (i == 0 ? "" : ", ") << addresses[i].to_string() << " timeout 3600s";
        }
        out << " }\n";
    }
    const std::string reset =
        "nft add table inet vornel && nft delete table inet vornel && "
        "nft add table inet vornel && nft add set inet vornel " +
        kNftSet + " \"{ type ipv6_addr; flags timeout; size 65536; }\"";
    const std::string load = "nft -f " + file;
    for (auto _ : state) {
        state.PauseTiming();
        if (std::system(reset.c_str()) != 0) {
            state.SkipWithError("nft could not make the set");
            break;
        }
        state.ResumeTiming();
        if (std::system(load.c_str()) != 0) {
            state.SkipWithError("nft -f failed");
            break;
        }
    }
    std::remove(file.c_str());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// A refresh prepares every profile that takes part again: the cost of that for N profiles
/// whose sets exist: one listing of the table (without elements) for all of them.
void BM_NftablesEnforcerPrepareAll(benchmark::State& state) {
    BenchNamespace ns("vnft-bench-");
    if (!benchReady(state, ns)) {
        return;
    }
    std::vector<std::unique_ptr<DeviceProfile>> profiles;
    for (long i = 0; i < state.range(0); ++i) {
        char uuid[48];
        std::snprintf(uuid, sizeof uuid, "6d0e5b5a-1c2b-4d3e-8f90-%012lx", i);
        profiles.push_back(benchProfile(uuid));
    }
    NftablesEnforcer enforcer;
    std::vector<const DeviceProfile*> enforced;
    for (const auto& profile : profiles) {
        enforcer.prepareProfile(*profile);
        enforced.push_back(profile.get());
    }
    enforcer.flush();
    enforcer.replaceRules(enforced, {"lan0", "lan1"}, true);
    for (auto _ : state) {
        state.PauseTiming();
        // A refresh ends with the rules replaced, as the daemon's does.
        enforcer.replaceRules(enforced, {"lan0", "lan1"}, true);
        state.ResumeTiming();
        for (const auto& profile : profiles) {
            enforcer.prepareProfile(*profile);
        }
        enforcer.flush();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// What a restarted daemon sends to a full set: every element again, each with what is left
/// of its DNS lifetime (so the time-outs differ), and the same for the "nft -f" reference.
long nftRefillTimeout(size_t I) {
    return 3600 + static_cast<long>(I % 600);
}

/// A profile's set full from a former run, refilled by an enforcer that has not sent anything
/// yet, as after a restart of the daemon: preparing the profile (a look at the table, the
/// sets are there) and flushing N allows. Wall time, beside BM_NftFileRefill.
void BM_NftablesEnforcerRefill(benchmark::State& state) {
    BenchNamespace ns("vnft-bench-");
    if (!benchReady(state, ns)) {
        return;
    }
    const auto profile = benchProfile(kNftUuid);
    const auto addresses = nftBenchAddresses(static_cast<size_t>(state.range(0)));
    nftBenchFill(*profile, addresses);
    std::unique_ptr<NftablesEnforcer> enforcer;
    size_t transactions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        enforcer.reset();
        enforcer = std::make_unique<NftablesEnforcer>();
        state.ResumeTiming();
        enforcer->prepareProfile(*profile);
        for (size_t i = 0; i < addresses.size(); ++i) {
            enforcer->allow(*profile, addresses[i], nftRefillTimeout(i));
        }
        enforcer->flush();
        state.PauseTiming();
        transactions = enforcer->transactions();
        state.ResumeTiming();
    }
    state.counters["transactions"] = static_cast<double>(transactions);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// The reference: "nft -f" of the same N elements with the same time-outs into the same full
/// set (the file is written before the clock runs; the time includes starting nft).
void BM_NftFileRefill(benchmark::State& state) {
    BenchNamespace ns("vnft-bench-");
    if (!benchReady(state, ns)) {
        return;
    }
    const auto profile = benchProfile(kNftUuid);
    const auto addresses = nftBenchAddresses(static_cast<size_t>(state.range(0)));
    nftBenchFill(*profile, addresses);
    const std::string file = "/tmp/vnft-bench-" + std::to_string(getpid()) + ".nft";
    {
        std::ofstream out(file);
        out << "add element inet vornel " << kNftSet << " { ";
        for (size_t i = 0; i < addresses.size(); ++i) {
            out << (i == 0 ? "" : ", ") << addresses[i].to_string() << " timeout "
                << nftRefillTimeout(i) << "s";
        }
        out << " }\n";
    }
    const std::string load = "nft -f " + file;
    for (auto _ : state) {
        if (std::system(load.c_str()) != 0) {
            state.SkipWithError("nft -f failed");
            break;
        }
    }
    std::remove(file.c_str());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void nftSizes(benchmark::internal::Benchmark* b) {
    for (const long n : {1000L, 10000L, 50000L}) {
        b->Arg(n);
    }
    b->Unit(benchmark::kMillisecond);
}

void nftRenewalSizes(benchmark::internal::Benchmark* b) {
    for (const long n : {1000L, 10000L, 50000L}) {
        b->Args({n, 1})->Args({n, 0});
    }
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_NftablesEnforcerFirstFill)->Apply(nftSizes);
BENCHMARK(BM_NftablesEnforcerUnchangedRefresh)->Apply(nftSizes);
BENCHMARK(BM_NftablesEnforcerRenewal)->Apply(nftRenewalSizes);
BENCHMARK(BM_NftFileFill)->Apply(nftSizes);
BENCHMARK(BM_NftablesEnforcerRefill)->Apply(nftSizes)->UseRealTime();
BENCHMARK(BM_NftFileRefill)->Apply(nftSizes)->UseRealTime();
BENCHMARK(BM_NftablesEnforcerPrepareAll)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// ---- ipset --------------------------------------------------------------------------------

constexpr const char* kIpsetUuid = "3fa85f64-5717-4562-b3fc-2c963f66afa6";

/// N distinct addresses of the family (range 1: 4 or 6), as text.
std::vector<std::string> ipsetBenchAddresses(size_t N, bool Ipv4) {
    std::vector<std::string> addresses;
    addresses.reserve(N);
    for (size_t i = 0; i < N; ++i) {
        char text[64];
        if (Ipv4) {
            std::snprintf(text, sizeof text, "10.%zu.%zu.%zu", (i >> 16) & 0xff, (i >> 8) & 0xff,
                          i & 0xff);
        } else {
            std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::1", i >> 16, i & 0xffff);
        }
        addresses.emplace_back(text);
    }
    return addresses;
}

/// Queues the addresses with the time-out and flushes them: the daemon's refresh of one set.
void ipsetBenchAllow(IpsetEnforcer& Enforcer, const DeviceProfile& Profile,
                     const std::vector<Tins::IPv4Address>& V4,
                     const std::vector<Tins::IPv6Address>& V6, long Timeout) {
    for (const auto& address : V4) {
        Enforcer.allow(Profile, address, Timeout);
    }
    for (const auto& address : V6) {
        Enforcer.allow(Profile, address, Timeout);
    }
    Enforcer.flush();
}

/// The benchmark's inputs: the profile, its set and the addresses in both forms.
struct IpsetBenchInput {
    std::unique_ptr<DeviceProfile> Profile = benchProfile(kIpsetUuid);
    bool Ipv4;
    std::string Set;
    std::vector<std::string> Text;
    std::vector<Tins::IPv4Address> V4;
    std::vector<Tins::IPv6Address> V6;

    explicit IpsetBenchInput(const benchmark::State& state)
        : Ipv4(state.range(1) == 4),
          Set(getIpsetName(kIpsetUuid, false, Ipv4)),
          Text(ipsetBenchAddresses(static_cast<size_t>(state.range(0)), Ipv4)) {
        for (const auto& text : Text) {
            if (Ipv4) {
                V4.emplace_back(text);
            } else {
                V6.emplace_back(text);
            }
        }
    }
};

/// Runs "ipset -exist restore" with the file on its standard input, by the path the system's
/// ipset has; true when it succeeded.
bool ipsetRestore(const std::string& File) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, File.c_str(), O_RDONLY, 0);
    char program[] = "ipset";
    char exist[] = "-exist";
    char restore[] = "restore";
    char* argv[] = {program, exist, restore, nullptr};
    pid_t child = -1;
    const int rc = posix_spawnp(&child, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

/// Writes the restore input for the addresses: "add SET ADDRESS timeout T" lines.
std::string ipsetRestoreFile(const IpsetBenchInput& Input, long Timeout) {
    const std::string file = "/tmp/vipe-bench-" + std::to_string(getpid()) + ".restore";
    std::ofstream out(file);
    for (const auto& address : Input.Text) {
        out << "add " << Input.Set << " " << address << " timeout " << Timeout << "\n";
    }
    return file;
}

/// The set's "Number of entries", so that a benchmark shows it did what it timed; -1 when the
/// set cannot be listed.
long ipsetEntries(const std::string& Set) {
    std::unique_ptr<FILE, decltype(&pclose)> listing(
        popen(("ipset list -t " + Set + " 2>/dev/null").c_str(), "r"), &pclose);
    char line[256];
    while (listing && fgets(line, sizeof line, listing.get()) != nullptr) {
        long entries = 0;
        if (std::sscanf(line, "Number of entries: %ld", &entries) == 1) {
            return entries;
        }
    }
    return -1;
}

/// Marks the run failed unless the set holds the N elements.
void ipsetBenchCheck(benchmark::State& state, const std::string& Set) {
    if (ipsetEntries(Set) != state.range(0)) {
        state.SkipWithError("the set does not hold the elements");
    }
}

/// N new addresses allowed and flushed into an empty set (the set is made before the clock
/// runs).
void BM_IpsetEnforcerFirstFill(benchmark::State& state) {
    BenchNamespace ns("vipe-bench-");
    if (!benchReady(state, ns)) {
        return;
    }
    const IpsetBenchInput input(state);
    for (auto _ : state) {
        state.PauseTiming();
        std::system(("ipset destroy " + input.Set + " 2>/dev/null").c_str());
        IpsetEnforcer enforcer("", false);
        if (!enforcer.prepareProfile(*input.Profile)) {
            state.SkipWithError("the sets could not be made");
            break;
        }
        enforcer.flush();
        state.ResumeTiming();
        ipsetBenchAllow(enforcer, *input.Profile, input.V4, input.V6, 3600);
    }
    ipsetBenchCheck(state, input.Set);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// The same N addresses allowed again with a new time-out into the filled set: what every
/// refresh of the allow-lists does.
void BM_IpsetEnforcerRefresh(benchmark::State& state) {
    BenchNamespace ns("vipe-bench-");
    if (!benchReady(state, ns)) {
        return;
    }
    const IpsetBenchInput input(state);
    IpsetEnforcer enforcer("", false);
    if (!enforcer.prepareProfile(*input.Profile)) {
        state.SkipWithError("the sets could not be made");
        return;
    }
    ipsetBenchAllow(enforcer, *input.Profile, input.V4, input.V6, 3600);
    long timeout = 3600;
    for (auto _ : state) {
        ipsetBenchAllow(enforcer, *input.Profile, input.V4, input.V6, ++timeout);
    }
    ipsetBenchCheck(state, input.Set);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// The reference for the first fill: "ipset -exist restore" of the same N elements into an
/// empty set (the input file is written before the clock runs; the time includes starting
/// ipset).
void BM_IpsetRestoreFirstFill(benchmark::State& state) {
    BenchNamespace ns("vipe-bench-");
    if (!benchReady(state, ns)) {
        return;
    }
    const IpsetBenchInput input(state);
    const std::string file = ipsetRestoreFile(input, 3600);
    const std::string remake = "ipset destroy " + input.Set + " 2>/dev/null; ipset create " +
                               input.Set + " hash:ip family " + (input.Ipv4 ? "inet" : "inet6") +
                               " timeout 0";
    for (auto _ : state) {
        state.PauseTiming();
        if (std::system(remake.c_str()) != 0) {
            state.SkipWithError("ipset could not make the set");
            break;
        }
        state.ResumeTiming();
        if (!ipsetRestore(file)) {
            state.SkipWithError("ipset -exist restore failed");
            break;
        }
    }
    std::remove(file.c_str());
    ipsetBenchCheck(state, input.Set);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// The reference for the refresh: the same restore into the set that holds the elements.
void BM_IpsetRestoreRefresh(benchmark::State& state) {
    BenchNamespace ns("vipe-bench-");
    if (!benchReady(state, ns)) {
        return;
    }
    const IpsetBenchInput input(state);
    const std::string file = ipsetRestoreFile(input, 3601);
    if (std::system(("ipset create " + input.Set + " hash:ip family " +
                     (input.Ipv4 ? "inet" : "inet6") + " timeout 0")
                        .c_str()) != 0 ||
        !ipsetRestore(file)) {
        state.SkipWithError("ipset could not make and fill the set");
        return;
    }
    for (auto _ : state) {
        if (!ipsetRestore(file)) {
            state.SkipWithError("ipset -exist restore failed");
            break;
        }
    }
    std::remove(file.c_str());
    ipsetBenchCheck(state, input.Set);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// A refresh prepares every profile that takes part again: the cost of that for N profiles
/// whose sets exist.
void BM_IpsetEnforcerPrepareAll(benchmark::State& state) {
    BenchNamespace ns("vipe-bench-");
    if (!benchReady(state, ns)) {
        return;
    }
    std::vector<std::unique_ptr<DeviceProfile>> profiles;
    for (long i = 0; i < state.range(0); ++i) {
        char uuid[48];
        std::snprintf(uuid, sizeof uuid, "3fa85f64-5717-4562-b3fc-%012lx", i);
        profiles.push_back(benchProfile(uuid));
    }
    IpsetEnforcer enforcer("", false);
    for (const auto& profile : profiles) {
        enforcer.prepareProfile(*profile);
    }
    enforcer.flush();
    for (auto _ : state) {
        for (const auto& profile : profiles) {
            enforcer.prepareProfile(*profile);
        }
        enforcer.flush();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ipsetSizes(benchmark::internal::Benchmark* b) {
    for (const long family : {4L, 6L}) {
        for (const long n : {1000L, 10000L, 50000L}) {
            b->Args({n, family});
        }
    }
    b->ArgNames({"elements", "family"});
    // Wall time: the restore's work is done in the ipset child, the kernel's partly after
    // grace periods, neither of which the benchmark thread's CPU time shows.
    b->UseRealTime();
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_IpsetEnforcerFirstFill)->Apply(ipsetSizes);
BENCHMARK(BM_IpsetRestoreFirstFill)->Apply(ipsetSizes);
BENCHMARK(BM_IpsetEnforcerRefresh)->Apply(ipsetSizes);
BENCHMARK(BM_IpsetRestoreRefresh)->Apply(ipsetSizes);
BENCHMARK(BM_IpsetEnforcerPrepareAll)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
