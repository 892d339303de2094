/*
 * Puts a HostCache through writing and reading its state files: the device matches and their dump,
 * the DNS cache and the device profiles. A typical test fills the fixture's cache, exports it into
 * a temporary directory, checks the text on disk, then imports it into a second cache from
 * makeCache to see what survives. The clock is pinned, so expiry times are compared exactly, as
 * offsets from kStart. Failed and killed writes happen in a forked child with a file size limit,
 * while the test process inspects what remains. Order matters: the constructor reads the DNS
 * cache, and a profile has to be loaded before matches naming it are imported.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/StateFile.h"
#include "inventory/HostCache.h"
#include "tests/support/FileWrites.h"
#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::LogCapture;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::TempDir;

namespace {

constexpr const char* kUuid = "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6";
// Ends in kUuid without its first group and its dashes, so the two constants have to change
// together. The 7 characters of prefix and 24 hex digits make 31, the longest name ipset accepts.
constexpr const char* kIpv4Set = "Vords4-1c2b4d3e8f90a1b2c3d4e5f6";
const MacAddress kCamera("02:00:00:00:00:10");
const MacAddress kPhone("02:00:00:00:00:20");
const MacAddress kPrinter("02:00:00:00:00:30");

// Builds a profile with no identifiers. A null endpoints argument means "not given" and leaves
// AllowedEndpoints out of the object altogether, while an empty array would still be written as a
// member.
std::shared_ptr<DeviceProfile> makeProfile(const std::string& uuid,
                                           const json& endpoints = json()) {
    json object{
        {"DeviceProfileUuid", uuid}, {"DeviceProfileVersion", 1}, {"Identifiers", json::array()}};
    if (!endpoints.is_null()) {
        object["AllowedEndpoints"] = endpoints;
    }
    return std::make_shared<DeviceProfile>(object, false);
}

json readJson(const std::string& path) {
    return json::parse(readFile(path));
}

/// The names in a directory, sorted.
std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to let callers compare
    // whole vectors and index into them.
    std::sort(names.begin(), names.end());
    return names;
}

// Signal handler that turns the file size signal into a SIGKILL. SIGKILL cannot be caught, so no
// destructor or cleanup code of the writer gets to run, just as when a daemon is killed from
// outside.
void dieBySigkill(int) {
    raise(SIGKILL);
}

class PersistenceTest : public vornel::test::PinnedClockTest {
protected:
    /// A host cache with no LAN interfaces and no firewall rules file, so that the import's
    /// rules writing does nothing.
    std::unique_ptr<HostCache> makeCache(const std::string& dnsCacheFile = "", bool debug = false) {
        return std::make_unique<HostCache>(interfaces, dnsCacheFile, 3600, "", false, debug);
    }

    /// Fills the cache with enough hosts that its matches file is well over 4096 bytes.
    static void addManyHosts(HostCache& cache) {
        // The addresses run from 0x020000000100 to 0x0200000001c7, clear of the camera, phone and
        // printer, so a cache that already holds the camera ends up with 201 hosts. The shared
        // IPv4 address does not merge them, as hosts are keyed by MAC address.
        for (uint64_t i = 0; i < 200; ++i) {
            cache.FindOrCreateHostByMac(MacAddress(0x020000000100 + i), kUuid, "192.168.50.77");
        }
    }

    /// Exports the matches file from a child process that may write at most 4096 bytes to a
    /// file. With kill, the child dies by SIGKILL at the write that crosses the limit, as a
    /// daemon killed while writing; otherwise that write fails. Returns the wait status.
    static int exportInLimitedChild(HostCache& cache, const std::string& file, bool kill) {
        // The child works on its own copy of the cache. The limit has to be set there because an
        // unprivileged process cannot raise a lowered hard limit again, which would cripple later
        // tests.
        const pid_t pid = fork();
        if (pid == 0) {
            const rlimit limit{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            // At the limit the kernel sends SIGXFSZ, whose default action ends the process.
            // Ignoring it makes the write return an error instead, which is the path the export
            // has to handle by itself.
            signal(SIGXFSZ, kill ? dieBySigkill : SIG_IGN);
            // _exit keeps the child from returning into the test runner and from running the
            // parent's exit handlers and stream flushes a second time. The export's result travels
            // as the exit code, 0 for success and 1 for failure.
            _exit(cache.ExportDeviceProfileMatches(file, false) ? 0 : 1);
        }
        // If no child could be waited for, status stays -1, which glibc's macros read as neither
        // exited nor signalled, so the callers' WIFEXITED and WIFSIGNALED assertions fail.
        int status = -1;
        waitpid(pid, &status, 0);
        return status;
    }

    TempDir dir;
    InterfaceMap interfaces{{}, {}, false};
    // Its initialiser calls makeCache, which uses interfaces, so it has to be declared after that
    // member.
    std::unique_ptr<HostCache> cache = makeCache();
};

TEST_F(PersistenceTest, MatchesFileHoldsUnwhitelistedHostsAndImportRestoresTheirProfiles) {
    // Set up so that each host takes a different way: the camera is written and restored, the
    // printer is left out as whitelisted, and the phone is written but not restored because it is
    // unmatched.
    cache->DeviceProfileMap[kUuid] = makeProfile(kUuid);
    const auto camera = cache->FindOrCreateHostByMac(kCamera, kUuid, "192.168.50.10");
    camera->Ssdp.Manufacturer = "Acme";
    camera->Ssdp.ModelName = "Cam 1";
    cache->FindOrCreateHostByMac(kPrinter, kUuid, "192.168.50.30");
    cache->FindOrCreateHostByMac(kPhone, "", "192.168.50.20");
    // The lists are IPv4 addresses, IPv6 addresses and MAC addresses, in that order. The printer
    // is whitelisted after it was created, so the export has to honour a whitelist that came later
    // than the host.
    cache->Whitelists_set({"192.168.50.30"}, {}, {});

    const std::string matches = dir.file("DeviceMatches.json");
    ASSERT_TRUE(cache->ExportDeviceProfileMatches(matches, false));
    const std::string text = readFile(matches);
    const json written = json::parse(text);
    // Pins the layout as well as the content: four spaces of indentation and one newline at the
    // end.
    EXPECT_EQ(text, written.dump(4) + "\n");
    const json expected = json::array({
        {{"DeviceProfileUuid", kUuid},
         {"Ipv4Address", "192.168.50.10"},
         {"Ipv6Address", ""},
         {"MacAddress", "02:00:00:00:00:10"},
         {"SsdpManufacturer", "Acme"},
         {"SsdpModelName", "Cam 1"}},
        {{"DeviceProfileUuid", ""},
         {"Ipv4Address", "192.168.50.20"},
         {"Ipv6Address", ""},
         {"MacAddress", "02:00:00:00:00:20"},
         {"SsdpManufacturer", ""},
         {"SsdpModelName", ""}},
    });
    EXPECT_EQ(written, expected);

    // The dump has the same hosts in the same order, each with the report members added.
    const std::string dump = dir.file("DeviceDump.json");
    ASSERT_TRUE(cache->ExportDeviceProfileMatches(dump, true));
    const json dumped = readJson(dump);
    ASSERT_TRUE(dumped.is_array());
    ASSERT_EQ(dumped.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // Strictly more members, so the check fails if the dump flag is ignored and the plain
        // matches are written.
        EXPECT_GT(dumped[i].size(), expected[i].size());
        for (const auto& [key, value] : expected[i].items()) {
            // A missing key yields null, which equals none of the expected strings, so absence
            // shows up as a mismatch under the key's name rather than as an exception.
            EXPECT_EQ(dumped[i].value(key, json()), value) << key;
        }
    }

    // A second cache stands for the daemon after a restart. It gets the profile first, because an
    // entry counts only if its profile is loaded.
    const auto restored = makeCache();
    restored->DeviceProfileMap[kUuid] = makeProfile(kUuid);
    EXPECT_EQ(restored->ImportDeviceProfileMatches(matches), 1u);
    ASSERT_EQ(restored->HostMap.size(), 1u);  // the unmatched phone is not created
    const Host& host = *restored->HostMap.at(kCamera.get());
    EXPECT_EQ(host.Uuid, kUuid);
    EXPECT_EQ(host.Ipv4Address, "192.168.50.10");
    EXPECT_EQ(host.MatchTime, 0);  // evaluated again by the next match run
    // The import links both ways: the host carries the UUID, and the profile lists the host's MAC
    // address.
    EXPECT_EQ(restored->DeviceProfileMap.at(kUuid)->Hosts,
              std::set<std::string>{"02:00:00:00:00:10"});
}

TEST_F(PersistenceTest, ImportedEntriesAreCheckedInOrderAndOnlyProfileEntriesCount) {
    // A loaded profile, a known unmatched host and a whitelisted MAC address.
    const auto prepare = [](HostCache& c) {
        c.DeviceProfileMap[kUuid] = makeProfile(kUuid);
        c.FindOrCreateHostByMac(kPhone, "", "192.168.50.20");
        c.Whitelists_set({}, {}, {"02:00:00:00:00:EE"});
    };
    // The cases look for log text in this cache, so it is built with debug on. The cache filled
    // from the file further down has no log check and leaves it off.
    cache = makeCache("", true);
    prepare(*cache);
    // One entry to import and what should come of it. counted is the return value and newHosts the
    // growth of HostMap; they are separate because an entry can create a host without counting,
    // and can count without creating one.
    struct Case {
        std::string name;
        json object;
        bool counted;
        size_t newHosts;
        std::string logged;
    };
    // The cases share one cache and run in this order: "the same entry again" needs the host made
    // by the case before it. The entry whose UUID is a number has no MAC address either, yet the
    // UUID message is expected, which shows that the UUID is checked first.
    const std::vector<Case> cases = {
        {"lower-case MAC",
         {{"DeviceProfileUuid", kUuid},
          {"MacAddress", "02:00:00:00:00:aa"},
          {"Ipv4Address", "192.168.50.10"}},
         true,
         1,
         "Importing Device Profile for UUID " + std::string(kUuid) +
             " with MacAddress 02:00:00:00:00:aa"},
        {"the same entry again",
         {{"DeviceProfileUuid", kUuid}, {"MacAddress", "02:00:00:00:00:AA"}},
         true,
         0,
         ""},
        {"profile not loaded",
         {{"DeviceProfileUuid", "uuid-unknown"}, {"MacAddress", "02:00:00:00:00:bb"}},
         false,
         1,
         "Importing device with non-existing Device Profile UUID"},
        {"unmatched host",
         {{"DeviceProfileUuid", ""}, {"MacAddress", "02:00:00:00:00:cc"}},
         false,
         0,
         "HostCache: DeviceProfileUuid is not set, ignoring this Object"},
        {"no UUID",
         {{"MacAddress", "02:00:00:00:00:dd"}},
         false,
         0,
         "HostCache: No DeviceProfileUuid set, ignoring this Object"},
        {"UUID before MAC",
         {{"DeviceProfileUuid", 7}},
         false,
         0,
         "HostCache: DeviceProfileUuid is not a string, ignoring this Object"},
        {"no MAC", {{"DeviceProfileUuid", kUuid}}, false, 0, "HostCache: No MacAddress set"},
        {"MAC not a string",
         {{"DeviceProfileUuid", kUuid}, {"MacAddress", 5}},
         false,
         0,
         "HostCache: MacAddress is not a string"},
        {"empty MAC",
         {{"DeviceProfileUuid", kUuid}, {"MacAddress", ""}},
         false,
         0,
         "HostCache: MacAddress set to empty value"},
        {"no MAC address",
         {{"DeviceProfileUuid", kUuid}, {"MacAddress", "02:00:zz"}},
         false,
         0,
         "02:00:zz"},
        {"known host of no profile",
         {{"DeviceProfileUuid", kUuid}, {"MacAddress", "02:00:00:00:00:20"}},
         false,
         0,
         "HostCache: Conflicting Uuid for imported device with existing Host Cache"},
        {"whitelisted MAC",
         {{"DeviceProfileUuid", kUuid}, {"MacAddress", "02:00:00:00:00:ee"}},
         false,
         0,
         "HostCache: Failed to create Host with MacAddress 02:00:00:00:00:ee and uuid " +
             std::string(kUuid)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so newHosts is a difference. The table starts at 1 host, the
        // phone, and grows to 3 with the addresses ending in aa and bb.
        const size_t hosts = cache->HostMap.size();
        LogCapture capture;
        EXPECT_EQ(cache->ImportDeviceInfo(c.object), c.counted);
        const std::string logged = capture.text();
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        EXPECT_EQ(cache->HostMap.size(), hosts + c.newHosts);
    }
    // The entry was given in lower case but is found under the upper-case spelling, since the map
    // is keyed by the parsed address.
    EXPECT_EQ(cache->HostMap.at(MacAddress("02:00:00:00:00:AA").get())->Uuid, kUuid);
    // A host naming a profile that is not loaded keeps that UUID, although the entry was not
    // counted.
    EXPECT_EQ(cache->HostMap.at(MacAddress("02:00:00:00:00:BB").get())->Uuid, "uuid-unknown");
    EXPECT_EQ(cache->HostMap.at(kPhone.get())->Uuid, "");
    // Only the address ending in AA is here: entering it twice leaves one member, and the refused
    // entry for the phone did not add that host to the profile.
    EXPECT_EQ(cache->DeviceProfileMap.at(kUuid)->Hosts, std::set<std::string>{"02:00:00:00:00:AA"});

    // Through the file, the count is that of the entries entered into their profile.
    json file = json::array();
    for (const auto& c : cases) {
        file.push_back(c.object);
    }
    const auto restored = makeCache();
    prepare(*restored);
    // Two, for the first two cases. They name the same host, so this counts accepted entries and
    // not distinct hosts.
    EXPECT_EQ(restored->ImportDeviceProfileMatches(dir.write("m.json", file.dump())), 2u);
    // The phone from prepare, plus the hosts ending in AA and BB.
    EXPECT_EQ(restored->HostMap.size(), 3u);
    EXPECT_EQ(restored->DeviceProfileMap.at(kUuid)->Hosts,
              std::set<std::string>{"02:00:00:00:00:AA"});
}

// With nothing to write, the file holds a JSON null rather than an empty array. Tools reading it
// and the import itself have to accept that, so the exact text is pinned for both the matches and
// the dump.
TEST_F(PersistenceTest, NoHostToWriteGivesNullWhichImportsNothing) {
    struct Case {
        std::string name;
        bool addWhitelistedHost;
    };
    for (const Case& c : std::vector<Case>{{"empty table", false}, {"all whitelisted", true}}) {
        SCOPED_TRACE(c.name);
        // A fresh cache for each case, so the host and whitelist of one do not carry over to
        // another.
        cache = makeCache();
        if (c.addWhitelistedHost) {
            cache->FindOrCreateHostByMac(kCamera, kUuid, "192.168.50.10");
            cache->Whitelists_set({}, {""}, {});  // "" matches every host's empty Ipv6Address
        }
        const std::string file = dir.file("DeviceMatches.json");
        ASSERT_TRUE(cache->ExportDeviceProfileMatches(file, false));
        EXPECT_EQ(readFile(file), "null\n");
        ASSERT_TRUE(cache->ExportDeviceProfileMatches(file, true));
        EXPECT_EQ(readFile(file), "null\n");

        const auto restored = makeCache();
        // The file was last written as a dump, and its null is read back as zero entries.
        EXPECT_EQ(restored->ImportDeviceProfileMatches(file), 0u);
        EXPECT_TRUE(restored->HostMap.empty());
    }
}

TEST_F(PersistenceTest, StartUpOrderFillsTheAllowListOfAnImportedHostFromTheDnsCacheFile) {
    NetworkNamespace ns;
    // Enters a network namespace of its own, so the ipsets made by the import are separate from
    // the host's. The guard is declared after ns and so is destroyed first, leaving the namespace
    // before ns goes away.
    EnterNamespace inside{ns};
    // Has to exist before makeCache, as the constructor reads it. From there on the order is DNS
    // cache, then profile, then matches, and the last step has to find the other two in place.
    const std::string dnsFile = dir.write(
        "DnsCache.json",
        json{{"AddressRecords", {{"cloud.example.com", {{"203.0.113.30", kStart + 20000}}}}},
             {"CnameRecords", json::object()}}
            .dump());
    cache = makeCache(dnsFile);
    cache->DeviceProfileMap[kUuid] = makeProfile(kUuid, json::array({"cloud.example.com"}));
    const std::string matches = dir.write(
        "DeviceMatches.json",
        json::array({{{"DeviceProfileUuid", kUuid}, {"MacAddress", "02:00:00:00:00:10"}}}).dump());

    // Without this check, a set already there would make the later lookup pass without the import
    // having done anything.
    EXPECT_EQ(ns.output(std::string("ipset list -n")).find(kIpv4Set), std::string::npos);
    EXPECT_EQ(cache->ImportDeviceProfileMatches(matches), 1u);
    EXPECT_EQ(cache->FqdnDeviceProfileMap.count("cloud.example.com"), 1u);
    const std::string members = ns.output(std::string("ipset list ") + kIpv4Set);
    // The address comes only from the DNS cache file, so finding it shows that the import looked
    // up the profile's endpoint there. The search stops after "timeout " because the number behind
    // it is not fixed.
    EXPECT_NE(members.find("203.0.113.30 timeout "), std::string::npos) << members;
}

// Times in the file are written as they are, and the floor is applied on reading. The clock is
// moved between the two so that the effects can be told apart.
TEST_F(PersistenceTest, DnsCacheRoundTripKeepsBothFamiliesAndCnamesWithTheExpiryFloor) {
    cache->addorupdateDnsIpCache("www.example.com", Tins::IPv4Address("192.0.2.10"),
                                 kStart + 20000);
    cache->addorupdateDnsIpCache("www.example.com", Tins::IPv6Address("2001:db8::10"),
                                 kStart + 14400);
    cache->addorupdateDnsIpCache("ipv6.example.com", Tins::IPv6Address("2001:db8::20"),
                                 kStart + 30000);
    cache->addorupdateDnsCnameCache("cdn.example.com", "www.example.com", kStart + 15000);

    const std::string file = dir.file("DnsCache.json");
    // exportDnsCache returns false for success, the opposite of ExportDeviceProfileMatches.
    EXPECT_FALSE(cache->exportDnsCache(file));
    const std::string text = readFile(file);
    const json written = json::parse(text);
    EXPECT_EQ(text, written.dump(4) + "\n");
    // The file keeps one list per name with IPv4 and IPv6 addresses together, while the cache
    // keeps a table per family. Reading has to sort the addresses back by their form, and a name
    // with only IPv6 must not gain an IPv4 entry.
    const json expected{
        {"AddressRecords",
         {{"ipv6.example.com", {{"2001:db8::20", kStart + 30000}}},
          {"www.example.com", {{"192.0.2.10", kStart + 20000}, {"2001:db8::10", kStart + 14400}}}}},
        {"CnameRecords", {{"cdn.example.com", {{"www.example.com", kStart + 15000}}}}}};
    EXPECT_EQ(written, expected);

    // Read back later at construction: what would expire within 14400 seconds is kept that long.
    const time_t later = kStart + 1000;
    Clock::pin(later);
    const auto restored = makeCache(file);
    using V4 = Tins::IPv4Address;
    using V6 = Tins::IPv6Address;
    EXPECT_EQ(restored->DnsIpv4Cache.FqdnAddresses.snapshot(),
              (std::map<std::string, std::map<V4, time_t>>{
                  {"www.example.com", {{V4("192.0.2.10"), kStart + 20000}}}}));
    EXPECT_EQ(restored->DnsIpv6Cache.FqdnAddresses.snapshot(),
              (std::map<std::string, std::map<V6, time_t>>{
                  {"ipv6.example.com", {{V6("2001:db8::20"), kStart + 30000}}},
                  {"www.example.com", {{V6("2001:db8::10"), later + 14400}}}}));
    // The reverse lookup from address to name is not in the file, so the import has to rebuild it
    // along with the forward table.
    EXPECT_EQ(restored->DnsIpv4Cache.getAllFqdns(V4("192.0.2.10")),
              std::vector<std::string>{"www.example.com"});
    EXPECT_EQ(restored->CnameCache.Cnames.at("cdn.example.com"),
              (std::pair<std::string, time_t>{"www.example.com", later + 14400}));
    // Looks up the other way, from the target name to its alias.
    EXPECT_EQ(restored->CnameCache.getFqdn("www.example.com", 0), "cdn.example.com");

    // Empty caches still write both members.
    EXPECT_FALSE(makeCache()->exportDnsCache(file));
    EXPECT_EQ(readJson(file),
              (json{{"AddressRecords", json::object()}, {"CnameRecords", json::object()}}));
}

// The bad record sits between two good ones. The one before it and the address records stay, while
// the one after it is lost, because the import stops there instead of skipping the bad record.
TEST_F(PersistenceTest, CnameExpiryThatIsNoNumberEndsTheDnsImportKeepingWhatCameBefore) {
    const std::string file =
        dir.write("DnsCache.json",
                  json{{"AddressRecords", {{"www.example.com", {{"192.0.2.10", kStart + 20000}}}}},
                       {"CnameRecords",
                        {{"a.example.com", {{"www.example.com", kStart + 20000}}},
                         {"c.example.com", {{"www.example.com", "tomorrow"}}},
                         {"e.example.com", {{"www.example.com", kStart + 20000}}}}}}
                      .dump());
    // Has to be in place before makeCache, since the DNS file is read, and the failure logged,
    // inside the constructor.
    LogCapture capture;
    const auto restored = makeCache(file);
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("HostCache: Failure parsing DnsCache json data"), std::string::npos)
        << logged;
    EXPECT_EQ(restored->DnsIpv4Cache.FqdnAddresses.count("www.example.com"), 1u);
    EXPECT_EQ(restored->CnameCache.Cnames.count("a.example.com"), 1u);
    EXPECT_EQ(restored->CnameCache.Cnames.count("c.example.com"), 0u);
    EXPECT_EQ(restored->CnameCache.Cnames.count("e.example.com"), 0u);
}

/// Runs work on a thread of 512 KiB stack, so that anything recursing once per level of a
/// deeply nested file overflows it.
void onSmallStack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
    pthread_t thread;
    // pthread_create takes a plain void pointer, so const is cast away and the thread casts back
    // to the same type. The pointer refers to the caller's object, which stays alive because this
    // function joins before it returns.
    auto* argument = const_cast<std::function<void()>*>(&work);
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* a) -> void* {
                      (*static_cast<std::function<void()>*>(a))();
                      return nullptr;
                  },
                  argument),
              0);
    // The join is also what lets the caller read the variables written by work without a lock.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

// A file that nests deeply must neither crash the reader nor flood the log. Each of the three
// files puts the deep value where a particular member is read, so that the type check for that
// member has to deal with it.
TEST_F(PersistenceTest, FilesWithValuesNestedSixtyThousandDeepAreReadWithClearMessages) {
    // A single number inside 60000 arrays, 120001 characters in all. The files are put together as
    // text around it, so the test builds no nested json value of its own.
    const std::string deep = std::string(60000, '[') + "1" + std::string(60000, ']');
    const std::string expiry = std::to_string(kStart + 20000);
    const std::string dnsCache = dir.write(
        "DnsCache.json", R"({"AddressRecords": {"www.example.com": {"192.0.2.10": )" + deep +
                             R"(, "192.0.2.11": )" + expiry +
                             R"(}}, "CnameRecords": {"a.example.com": {"www.example.com": )" +
                             expiry + R"(}, "b.example.com": {"www.example.com": )" + deep + "}}}");
    // Three entries: a deep UUID, a bare deep value where an object belongs, and a good UUID with
    // a deep MAC address. None of them can produce a host.
    const std::string matches = dir.write(
        "DeviceMatches.json",
        R"([{"DeviceProfileUuid": )" + deep + R"(, "MacAddress": "02:00:00:00:00:10"}, )" + deep +
            R"(, {"DeviceProfileUuid": ")" + kUuid + R"(", "MacAddress": )" + deep + "}]");

    // The same idea for profiles: a deep UUID, a good UUID with a deep version, and a bare deep
    // value.
    const std::string profiles =
        dir.write("DeviceProfiles.json",
                  R"([{"DeviceProfileUuid": )" + deep + R"(}, {"DeviceProfileUuid": ")" + kUuid +
                      R"(", "DeviceProfileVersion": )" + deep + "}, " + deep + "]");

    std::unique_ptr<HostCache> restored;
    std::string logged;
    // Neither this nor loaded is expected to be 99, so if the thread never ran, the checks below
    // fail instead of passing on a default.
    uint32_t imported = 99;
    size_t loaded = 99;
    // Parsing, reading the members, logging and destroying all happen in this one call, since each
    // of them could recurse once per level.
    onSmallStack([&] {
        LogCapture capture;
        restored = makeCache(dnsCache);
        loaded = restored->loadDeviceProfiles(profiles);
        imported = restored->ImportDeviceProfileMatches(matches);
        logged = capture.text();
        // The values go here too, still on the small stack.
        restored.reset();
    });
    EXPECT_EQ(loaded, 1u);  // the distinct UUIDs read; the profile itself is not valid
    EXPECT_EQ(imported, 0u);
    for (const std::string& message : {
             std::string("DeviceProfileUuid is not a string, ignoring this Object"),
             std::string(
                 "DeviceProfile:DeviceProfileVersion is not a number, ignoring this Object"),
             std::string("HostCache: Failure parsing DnsCache json data"),
             std::string("HostCache: DeviceProfileUuid is not a string, ignoring this Object"),
             std::string("HostCache: MacAddress is not a string, ignoring this Object"),
         }) {
        EXPECT_NE(logged.find(message), std::string::npos) << message;
    }
    // No message carries the value: nothing logged comes near its size.
    EXPECT_LT(logged.size(), 20000u);
    // Catches a shortened quote as well, which the size check would let through.
    EXPECT_EQ(logged.find("[[[["), std::string::npos);

    // What the file holds beside the nested values is kept.
    const auto again = makeCache(dnsCache);
    EXPECT_EQ(again->DnsIpv4Cache.FqdnAddresses.at("www.example.com").size(), 1u);
    EXPECT_EQ(again->CnameCache.Cnames.count("a.example.com"), 1u);
    EXPECT_EQ(again->CnameCache.Cnames.count("b.example.com"), 0u);
}

TEST_F(PersistenceTest, FilesThatCannotBeOpenedOrParsedAreToldInTheirOwnWordsThenWhy) {
    const std::string missing = dir.file("no/such/DnsCache.json");
    // Cut off after the colon, so it opens and reads normally and fails only in the parser.
    const std::string garbage = dir.write("garbage.json", "{\"AddressRecords\": ");
    const std::string folder = dir.file("folder.json");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string link = dir.file("link.json");
    // Points at the truncated file, so an import that followed the link would report a parse
    // failure and not the link.
    ASSERT_EQ(symlink(garbage.c_str(), link.c_str()), 0);
    const std::string noDirectory = "No such file or directory";
    // result is what the call returns in that case, not whether it succeeded, because the
    // functions differ. Counts are turned into a bool by comparing them with 0.
    struct Case {
        std::string name;
        std::function<bool()> call;
        bool result;
        std::vector<std::string> logged;  ///< whole messages, one right after the other
    };
    // On failure the export of the matches returns false and the export of the DNS cache returns
    // true. importDnsCache returns true for a file it cannot open but false for one it cannot
    // parse.
    const std::vector<Case> cases = {
        {"import of a missing DNS cache",
         [&] { return cache->importDnsCache(missing); },
         true,
         {"HostCache: Couldn't open " + missing + " for reading",
          "HostCache: " + missing + ": " + noDirectory}},
        {"import of a DNS cache that is a directory",
         [&] { return cache->importDnsCache(folder); },
         true,
         {"HostCache: Couldn't open " + folder + " for reading",
          "HostCache: " + folder + ": is a directory"}},
        {"import of a truncated DNS cache",
         [&] { return cache->importDnsCache(garbage); },
         false,
         {"HostCache: failed to parse Dns Cache json data from " + garbage}},
        {"export of the DNS cache into a missing directory",
         [&] { return cache->exportDnsCache(missing); },
         true,
         {"HostCache: Couldn't open " + missing, "HostCache: " + missing + ": " + noDirectory}},
        {"import of missing matches",
         [&] { return cache->ImportDeviceProfileMatches(missing) == 0; },
         true,
         {"HostCache: Couldn't open " + missing, "HostCache: " + missing + ": " + noDirectory}},
        {"import of matches that are a link",
         [&] { return cache->ImportDeviceProfileMatches(link) == 0; },
         true,
         {"HostCache: Couldn't open " + link,
          "HostCache: " + link + ": is a symbolic link, not a regular file"}},
        {"import of truncated matches",
         [&] { return cache->ImportDeviceProfileMatches(garbage) == 0; },
         true,
         {"HostCache: failed to parse Device Matches json data from " + garbage}},
        {"export of the matches into a missing directory",
         [&] { return cache->ExportDeviceProfileMatches(missing, false); },
         false,
         {"HostCache: Couldn't open " + missing, "HostCache: " + missing + ": " + noDirectory}},
        {"export of the dump into a missing directory",
         [&] { return cache->ExportDeviceProfileMatches(missing, true); },
         false,
         {"HostCache: Couldn't open " + missing, "HostCache: " + missing + ": " + noDirectory}},
        {"load of missing profiles",
         [&] { return cache->loadDeviceProfiles(missing) == 0; },
         true,
         {"HostCache: Couldn't open " + missing, "HostCache: " + missing + ": " + noDirectory}},
        {"load of profiles that are a directory",
         [&] { return cache->loadDeviceProfiles(folder) == 0; },
         true,
         {"HostCache: Couldn't open " + folder, "HostCache: " + folder + ": is a directory"}},
        {"load of truncated profiles",
         [&] { return cache->loadDeviceProfiles(garbage) == 0; },
         true,
         {"HostCache: failed to parse Device Profiles json data from " + garbage}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        EXPECT_EQ(c.call(), c.result);
        const std::string logged = capture.text();
        const std::vector<std::string> messages = vornel::test::logMessages(logged);
        // Looks for the expected messages as an unbroken run, so the reason has to follow directly
        // after the line naming the file. Other messages may come before or after the run.
        EXPECT_NE(std::search(messages.begin(), messages.end(), c.logged.begin(), c.logged.end()),
                  messages.end())
            << logged;
    }
}

TEST_F(PersistenceTest, FailedWriteLeavesTheOldFileByteForByteAndNoTemporary) {
    cache->FindOrCreateHostByMac(kCamera, kUuid, "192.168.50.10");
    // A name the file system takes, but not with the temporary's suffix appended.
    const std::string matches = dir.file("DeviceMatches.json");
    ASSERT_TRUE(cache->ExportDeviceProfileMatches(matches, false));
    const std::string before = readFile(matches);
    // 250 characters fit the usual limit of 255 for a file name. A temporary's suffix is a dot and
    // six characters, which makes 257, so creating the temporary fails while the file itself is
    // fine.
    const std::string longName = dir.write(std::string(250, 'm'), before);
    const std::vector<std::string> files = listDirectory(dir.path());
    ASSERT_EQ(files.size(), 2u);
    // The content now differs from the file, so the exports below have something to write, and it
    // is too long for the child's limit.
    addManyHosts(*cache);

    {
        SCOPED_TRACE("temporary cannot be created");
        LogCapture capture;
        EXPECT_FALSE(cache->ExportDeviceProfileMatches(longName, false));
        // True means failure here, so both exports are expected to fail for the same reason.
        EXPECT_TRUE(cache->exportDnsCache(longName));
        const std::string logged = capture.text();
        EXPECT_NE(logged.find("HostCache: Couldn't open " + longName), std::string::npos) << logged;
        EXPECT_EQ(readFile(longName), before);
        EXPECT_EQ(listDirectory(dir.path()), files);
    }
    {
        SCOPED_TRACE("write fails midway");
        const int status = exportInLimitedChild(*cache, matches, false);
        // The child has to have ended by itself; a signal would mean that the write error never
        // reached the export.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);  // the export reported the failure
        EXPECT_EQ(readFile(matches), before);
        // After a write error the process is still running and has to remove its own temporary,
        // unlike in the kill test below.
        EXPECT_EQ(listDirectory(dir.path()), files);
    }
}

TEST_F(PersistenceTest, KilledWhileWritingLeavesTheOldFileWhole) {
    cache->FindOrCreateHostByMac(kCamera, kUuid, "192.168.50.10");
    const std::string matches = dir.file("DeviceMatches.json");
    ASSERT_TRUE(cache->ExportDeviceProfileMatches(matches, false));
    const std::string before = readFile(matches);
    addManyHosts(*cache);

    // Same set-up as the failed write, but the child dies at the limit. The old file can only
    // survive this if the new text goes to another file first.
    const int status = exportInLimitedChild(*cache, matches, true);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(readFile(matches), before);
    // The partial text is in a temporary beside it, which the kill left behind.
    const std::vector<std::string> files = listDirectory(dir.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], "DeviceMatches.json");
    EXPECT_EQ(files[1].rfind("DeviceMatches.json.", 0), 0u) << files[1];
    const std::string partial = readFile(dir.file(files[1]));
    // Exactly the limit: the kernel writes the part that still fits and sends the signal at the
    // attempt to go beyond it.
    EXPECT_EQ(partial.size(), 4096u);
    // Written to a new name after the listing above was taken. The cache has not changed, so the
    // partial text must be the beginning of this complete one.
    ASSERT_TRUE(cache->ExportDeviceProfileMatches(dir.file("complete.json"), false));
    EXPECT_EQ(readFile(dir.file("complete.json")).compare(0, partial.size(), partial), 0);
}

TEST_F(PersistenceTest, NewFileReplacesTheOldOneWhole) {
    cache->FindOrCreateHostByMac(kCamera, kUuid, "192.168.50.10");
    const std::string matches = dir.file("DeviceMatches.json");
    ASSERT_TRUE(cache->ExportDeviceProfileMatches(matches, false));
    const std::string before = readFile(matches);
    // A reader that opened the old file before the write.
    const int reader = open(matches.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct stat old {};
    ASSERT_EQ(fstat(reader, &old), 0);

    addManyHosts(*cache);
    ASSERT_TRUE(cache->ExportDeviceProfileMatches(matches, false));

    // One byte larger than the old text, so that a file which grew in place would give a longer
    // result and not pass as equal.
    std::string seen(before.size() + 1, '\0');
    const ssize_t got = pread(reader, seen.data(), seen.size(), 0);
    close(reader);
    ASSERT_GE(got, 0);
    seen.resize(static_cast<size_t>(got));
    EXPECT_EQ(seen, before);  // the old file was never rewritten in place

    struct stat now {};
    ASSERT_EQ(stat(matches.c_str(), &now), 0);
    // The old file was still held open when the new one was created, so its inode number could not
    // be reused and a different number proves a different file.
    EXPECT_NE(now.st_ino, old.st_ino);
    const json value = readJson(matches);
    // The camera and the 200 hosts added after it.
    EXPECT_EQ(value.size(), 201u);
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"DeviceMatches.json"});
}

TEST_F(PersistenceTest, UnchangedMatchesAreWrittenOnceAndAChangeOrALinkIsWrittenAgain) {
    cache->FindOrCreateHostByMac(kCamera, kUuid, "192.168.50.10");
    const std::string matches = dir.file("DeviceMatches.json");
    vornel::test::FileWrites writes(matches);
    // Ten exports of the same cache. look() follows each one so that a needless rewrite is noticed
    // when it happens, and the total should stay at 1.
    for (int run = 0; run < 10; ++run) {
        ASSERT_TRUE(cache->ExportDeviceProfileMatches(matches, false));
        writes.look();
    }
    EXPECT_EQ(writes.count(), 1u);

    // A new match is written at once.
    cache->FindOrCreateHostByMac(kPhone, kUuid, "192.168.50.20");
    ASSERT_TRUE(cache->ExportDeviceProfileMatches(matches, false));
    writes.look();
    EXPECT_EQ(writes.count(), 2u);
    EXPECT_EQ(readJson(matches).size(), 2u);

    // A link to a file with the same text is no matches file: it is replaced, not kept.
    const std::string same = dir.write("same.json", readFile(matches));
    // The name has to be free before symlink can create it. Reading through the link gives exactly
    // the text to be written, so a comparison of content alone would conclude that nothing needs
    // writing.
    ASSERT_EQ(unlink(matches.c_str()), 0);
    ASSERT_EQ(symlink(same.c_str(), matches.c_str()), 0);
    ASSERT_TRUE(cache->ExportDeviceProfileMatches(matches, false));
    struct stat info {};
    // lstat looks at the name itself; stat would follow a link and report a regular file either
    // way.
    ASSERT_EQ(lstat(matches.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(PersistenceTest, ModesFollowTheUmaskButNeverLetOthersWriteAndKeepTheDumpPrivate) {
    cache->FindOrCreateHostByMac(kCamera, kUuid, "192.168.50.10");
    // The process umask and the mode each file should end up with. The matches and the DNS cache
    // start from 0644 and lose what the mask takes: 0644 without 077 is 0600. The dump is 0600
    // under each of these masks.
    struct Case {
        mode_t mask;
        mode_t matches;
        mode_t dump;
        mode_t dnsCache;
    };
    const std::vector<Case> cases = {
        {000, 0644, 0600, 0644},
        {022, 0644, 0600, 0644},
        {077, 0600, 0600, 0600},
    };
    for (const auto& c : cases) {
        // The mask is printed in decimal here, so 022 shows up as 18 and 077 as 63.
        SCOPED_TRACE("umask " + std::to_string(c.mask));
        // New files: one that is replaced keeps its mode.
        for (const char* name : {"m.json", "d.json", "c.json"}) {
            std::filesystem::remove(dir.file(name));
        }
        // The umask belongs to the whole process. It is put back right after the three exports and
        // before the assertion, which could otherwise leave the test with the mask still changed.
        const mode_t saved = umask(c.mask);
        // exportDnsCache is negated because it returns false on success.
        const bool written = cache->ExportDeviceProfileMatches(dir.file("m.json"), false) &&
                             cache->ExportDeviceProfileMatches(dir.file("d.json"), true) &&
                             !cache->exportDnsCache(dir.file("c.json"));
        umask(saved);
        ASSERT_TRUE(written);
        const auto modeOf = [&](const std::string& name) {
            struct stat info {};
            // EXPECT and not ASSERT, because the lambda returns a value and ASSERT may only be
            // used in functions returning void.
            EXPECT_EQ(lstat(dir.file(name).c_str(), &info), 0);
            // Keeps the permission bits and drops the file type that st_mode also holds.
            return info.st_mode & 07777;
        };
        EXPECT_EQ(modeOf("m.json"), c.matches);
        EXPECT_EQ(modeOf("d.json"), c.dump);
        EXPECT_EQ(modeOf("c.json"), c.dnsCache);
    }
}

TEST_F(PersistenceTest, AnEmptyFileNameTurnsTheFileOffWithoutAWordOrAFile) {
    cache->FindOrCreateHostByMac(kCamera, kUuid, "192.168.50.10");
    // Relative names would land in the working folder: make that the test's own.
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    LogCapture capture;
    // These calls use EXPECT so that a failure does not leave the test early, which would skip
    // restoring the working folder for the tests that follow.
    EXPECT_TRUE(cache->ExportDeviceProfileMatches("", false));
    EXPECT_TRUE(cache->ExportDeviceProfileMatches("", true));
    EXPECT_FALSE(cache->exportDnsCache(""));
    EXPECT_TRUE(cache->importDnsCache(""));
    EXPECT_EQ(cache->ImportDeviceProfileMatches(""), 0u);
    const std::string logged = capture.text();
    // Restored before the results are judged; the listing below uses the directory's full path and
    // does not depend on it.
    std::filesystem::current_path(saved);
    EXPECT_EQ(logged, "");
    EXPECT_TRUE(listDirectory(dir.path()).empty());
}

TEST_F(PersistenceTest, LeftoverTemporariesOfAKilledWriteAreRemovedAndNothingElse) {
    const std::string matches = dir.file("DeviceMatches.json");
    addManyHosts(*cache);
    // Nothing was exported before this, so there is no matches file yet and the killed child
    // leaves just its temporary.
    const int status = exportInLimitedChild(*cache, matches, true);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(listDirectory(dir.path()).size(), 1u);  // only the killed write's temporary
    // Names close to a temporary's, and a link and a folder with a temporary's name.
    const std::vector<std::string> kept = {
        "DeviceMatches.json",        "DeviceMatches.json.abc12",  "DeviceMatches.json.abc1234",
        "DeviceMatches.json.ab-123", "DeviceDump.json.abc123",    "xDeviceMatches.json.abc123",
        "DeviceMatches.json.Link12", "DeviceMatches.json.Fold12",
    };
    // The first six are plain files; the link and the folder at positions 6 and 7 are made by hand
    // below.
    for (size_t i = 0; i < 6; ++i) {
        dir.write(kept[i], "kept");
    }
    const std::string target = dir.write("target", "kept");
    ASSERT_EQ(symlink(target.c_str(), dir.file(kept[6]).c_str()), 0);
    ASSERT_EQ(mkdir(dir.file(kept[7]).c_str(), 0700), 0);
    dir.write("DeviceMatches.json.Z9y8X7", "another leftover");

    // Two: the temporary of the killed child and the one written just above.
    EXPECT_EQ(StateFile::removeLeftovers(matches), 2u);
    std::vector<std::string> expected = kept;
    expected.push_back("target");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listDirectory(dir.path()), expected);
    // The link's target must be untouched as well, so the clean-up may not act through the link.
    EXPECT_EQ(readFile(target), "kept");
    EXPECT_EQ(StateFile::removeLeftovers(""), 0u);
}

TEST_F(PersistenceTest, TheTrafficReportAsksTheProfileInForceWhetherAHostMayBeReported) {
    // Writes the same file again with only UploadStats changed. The version stays at 1, so a
    // reload that compared versions alone would miss the change.
    const auto profileFile = [&](bool upload) {
        return dir.write("DeviceProfiles.json", json::array({{{"DeviceProfileUuid", kUuid},
                                                              {"DeviceProfileVersion", 1},
                                                              {"UploadStats", upload},
                                                              {"Identifiers", json::array()}}})
                                                    .dump());
    };
    const std::string matches =
        dir.write("DeviceMatches.json", json::array({{{"DeviceProfileUuid", kUuid},
                                                      {"MacAddress", kCamera.str()},
                                                      {"Ipv4Address", "192.168.50.10"}}})
                                            .dump());
    const auto reported = [&] {
        const auto host = cache->HostMap.at(kCamera.get());
        host->addorupdateDnsQueryList("cloud.example.com");
        host->setFlowEntry(40000, "203.0.113.10", 443, 6, 3600);
        cache->addorupdateDnsIpCache("cloud.example.com", Tins::IPv4Address("203.0.113.10"),
                                     kStart + 3600);
        std::vector<std::future<unsigned int>> futures;
        LogCapture capture;
        cache->UploadTrafficStats(futures, 3600, false, "cert.pem", "key.pem", false);
        // Waits for work the report started, so that what it logs is captured before the text is
        // read and before the capture ends.
        for (auto& future : futures) {
            future.get();
        }
        return capture.text().find("HostCache: Called v1/uploadstats API with for 1 hosts") !=
               std::string::npos;
    };
    // Restored from the matches file: the host has not been matched since the restart.
    ASSERT_EQ(cache->loadDeviceProfiles(profileFile(false)), 1u);
    ASSERT_EQ(cache->ImportDeviceProfileMatches(matches), 1u);
    EXPECT_FALSE(reported());
    // A reload flips the setting without a new version: the next report follows it.
    ASSERT_EQ(cache->loadDeviceProfiles(profileFile(true)), 1u);
    EXPECT_TRUE(reported());
    // Switched back off, so that permission given once is seen not to outlast the profile that
    // gave it.
    ASSERT_EQ(cache->loadDeviceProfiles(profileFile(false)), 1u);
    EXPECT_FALSE(reported());
}

}  // namespace
