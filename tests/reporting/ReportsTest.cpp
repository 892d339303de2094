/*
 * Checks what the host cache reports about devices and their traffic, both as the JSON entry of a
 * single host and as whole uploads. A host gets DNS queries, flows and cached addresses, and is
 * then asked for its entry directly or reported through the upload calls. Those calls leave
 * futures behind, and as nothing is sent, the log and the futures show which report a host went
 * into. Host ages are set relative to kStart, so limits can be tested to the second. The URL mask
 * is tested without a cache, against a regular expression and on a thread with a small stack.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/InterfaceMap.h"
#include "inventory/Host.h"
#include "inventory/HostCache.h"
#include "tests/support/TestSupport.h"

using vornel::test::LogCapture;

namespace {

constexpr long kDay = 86400;
// In seconds. The traffic uploads and entries below use it as their window, and the cases at 3600
// and 3601 seconds test its edge.
constexpr long kWindow = 3600;
// The MacOid member is expected to show the first three octets of this address, 02:1A:2B.
const MacAddress kMac("02:1A:2B:00:00:10");

/// The endpoints of a traffic entry as a set, for comparisons that ignore their order.
std::set<std::string> endpointsOf(const json& entry) {
    // A missing TrafficStats member or an element that is not a string throws here, which fails
    // the test. A value listed twice collapses in the set and goes unnoticed.
    return entry.at("TrafficStats").get<std::set<std::string>>();
}

/// A host cache with no interfaces; hosts are filed straight into its table.
class ReportsTest : public vornel::test::PinnedClockTest {
protected:
    // The order of these members matters: cache is built from interfaces, and camera is stored in
    // a map of cache, so each must be declared after the one it uses.
    InterfaceMap interfaces{{}, {}, false};
    HostCache cache{interfaces, "", kWindow, "", false, false};
    // Filled by the upload calls, one future for each report that has data. A future can be read
    // only once, so a test that uploads again has to clear the list first.
    std::vector<std::future<unsigned int>> futures;
    /// The profile the matched hosts carry; it allows statistics unless a test says otherwise.
    std::shared_ptr<DeviceProfile> camera = cache.DeviceProfileMap["uuid-camera"] =
        std::make_shared<DeviceProfile>(json{{"DeviceProfileUuid", "uuid-camera"},
                                             {"DeviceProfileVersion", 1},
                                             {"UploadStats", true},
                                             {"Identifiers", json::array()}},
                                        false);

    // Files a host under its MAC, replacing an earlier one with the same address. The table and
    // the caller share the object, so changes made through the returned pointer are what the
    // uploads see. An empty uuid makes the host unmatched.
    std::shared_ptr<Host> addHost(const MacAddress& mac, const std::string& uuid) {
        auto host = std::make_shared<Host>(mac, uuid, false);
        cache.HostMap[mac.get()] = host;
        return host;
    }

    /// Makes the host talk to Address after asking for Fqdn, which resolved to Address.
    template <typename Address>
    void talkTo(Host& host, const std::string& fqdn, const std::string& address) {
        // The traffic entry needs all three steps: the name asked for, the flow to the address,
        // and the cache entry that ties the two together. Address selects the IPv4 or the IPv6
        // overload of the cache call, while the flow takes the address as text.
        host.addorupdateDnsQueryList(fqdn);
        host.setFlowEntry(40000, address, 443, 6, 3600);
        cache.addorupdateDnsIpCache(fqdn, Address(address), kStart + 3600);
    }

    /// Runs both uploads without contacting a server; returns the log of the two.
    std::string uploadBoth() {
        // The capture must exist before the first upload, or the lines telling which report was
        // built would be missed.
        LogCapture capture;
        cache.UploadDeviceStats(futures, "cert.pem", "key.pem", false);
        cache.UploadTrafficStats(futures, kWindow, false, "cert.pem", "key.pem", false);
        // Reading a future waits for its worker, so both uploads are over before the log is read.
        // The futures are spent afterwards but stay in the list, so that the caller can count
        // them.
        for (auto& future : futures) {
            EXPECT_EQ(future.get(), 0u);  // nothing is sent without Upload
        }
        return capture.text();
    }
};

// Unmatched hosts belong in the device report and matched ones in the traffic report, so no case
// expects both. A host can also fall out of both, by age, by whitelist, or because its profile
// forbids statistics or is not loaded.
TEST_F(ReportsTest, EachHostGoesToTheReportThatFitsIt) {
    struct Case {
        std::string name;
        std::string uuid;
        long modifiedAgo;  // seconds before now of LastModified
        long seenAgo;      // and of LastSeen
        bool whitelisted;
        bool uploadStats;
        bool inDeviceReport;
        bool inTrafficReport;
    };
    // Both limits are inclusive. An unmatched host changed 7 * 86400 = 604800 seconds ago is still
    // reported, while one changed eight days ago is not. A matched host seen 3600 seconds ago is
    // reported, and one seen 3601 seconds ago is not.
    const std::vector<Case> cases = {
        {"unmatched, fresh", "", 0, 0, false, true, true, false},
        {"unmatched, changed exactly seven days ago", "", 7 * kDay, 0, false, true, true, false},
        {"unmatched, changed eight days ago", "", 8 * kDay, 0, false, true, false, false},
        {"matched", "uuid-camera", 0, 0, false, true, false, true},
        {"matched, seen exactly one window ago", "uuid-camera", 0, kWindow, false, true, false,
         true},
        {"matched, seen just before the window", "uuid-camera", 0, kWindow + 1, false, true, false,
         false},
        {"matched, profile without UploadStats", "uuid-camera", 0, 0, false, false, false, false},
        {"matched to a profile no longer loaded", "uuid-gone", 0, 0, false, true, false, false},
        {"unmatched, whitelisted", "", 0, 0, true, true, false, false},
        {"matched, whitelisted", "uuid-camera", 0, 0, true, true, false, false},
    };
    // The cases share one cache, so the table, the whitelist and the futures are emptied each
    // time. Without that, a whitelisted MAC or a spent future would carry over into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache.HostMap.clear();
        cache.Whitelists_set({}, {}, {});
        futures.clear();
        const auto host = addHost(kMac, c.uuid);
        talkTo<Tins::IPv4Address>(*host, "cloud.example.com", "203.0.113.10");
        // Set after talkTo, so that these ages hold whatever filling the host did to its times.
        host->LastModified = kStart - c.modifiedAgo;
        host->LastSeen = kStart - c.seenAgo;
        // The profile object is shared with the cache's map, so the flag has to be set in each
        // case, also to turn it back on after the case that cleared it.
        camera->UploadStats = c.uploadStats;
        if (c.whitelisted) {
            cache.Whitelists_set({}, {}, {kMac.str()});
        }

        const std::string log = uploadBoth();
        // A report without data adds no future, so the count alone shows how many reports were
        // built. The log checks below then tell which ones they were.
        EXPECT_EQ(futures.size(), (c.inDeviceReport ? 1u : 0u) + (c.inTrafficReport ? 1u : 0u));
        // Each report logs one of two messages, either the call with its count or the note that
        // there is no data. Both are checked, so a report that logs neither or both fails as well.
        EXPECT_EQ(log.find("HostCache: Called v1/uploaddevices API with for 1 devices") !=
                      std::string::npos,
                  c.inDeviceReport);
        EXPECT_EQ(log.find("HostCache: Not calling v1/uploaddevices API as there is no data to "
                           "report") != std::string::npos,
                  !c.inDeviceReport);
        EXPECT_EQ(
            log.find("HostCache: Called v1/uploadstats API with for 1 hosts") != std::string::npos,
            c.inTrafficReport);
        EXPECT_EQ(
            log.find("HostCache: Not calling v1/uploadstats API as there is no data to report") !=
                std::string::npos,
            !c.inTrafficReport);
    }
}

TEST_F(ReportsTest, UploadsCountEveryReportedHost) {
    // Gives the addresses 02:00:00:00:00:01 to 02:00:00:00:00:03. They have to differ, since the
    // table holds one host per MAC.
    for (uint64_t i = 1; i <= 3; ++i) {
        addHost(MacAddress(0x020000000000 + i), "");
    }
    addHost(MacAddress(uint64_t{0x020000000009}), "uuid-camera");  // not unmatched: left out
    LogCapture capture;
    cache.UploadDeviceStats(futures, "cert.pem", "key.pem", false);
    EXPECT_NE(capture.text().find("HostCache: Called v1/uploaddevices API with for 3 devices"),
              std::string::npos);
    // The three devices travel in one upload, not in one each.
    ASSERT_EQ(futures.size(), 1u);
    EXPECT_EQ(futures[0].get(), 0u);
}

TEST_F(ReportsTest, DeviceEntryMasksAddressesInUrls) {
    struct Case {
        std::string name;
        std::string location;
        std::string mdnsUrl;
        std::optional<std::string> ssdpLocation;  // nothing: the key is absent
        std::string mdnsDeviceUrl;
    };
    // Only a numeric IPv4 host is replaced; scheme, port, path and query stay as they were
    // written. The location and the mDNS URL are masked independently. The location key appears as
    // soon as either URL is set, so with only an mDNS URL it is present but empty.
    const std::vector<Case> cases = {
        {"address host keeps scheme, port and path", "http://192.168.1.20:49152/rootDesc.xml", "",
         "http://a.b.c.d:49152/rootDesc.xml", ""},
        {"host name is kept", "http://printer.lan:80/desc.xml", "",
         "http://printer.lan:80/desc.xml", ""},
        {"scheme in upper case, text before it dropped", "at HTTPS://10.0.0.1/x?y=1", "",
         "HTTPS://a.b.c.d/x?y=1", ""},
        {"both URLs masked", "http://192.168.1.20/d.xml", "https://192.168.1.21:8443/",
         "http://a.b.c.d/d.xml", "https://a.b.c.d:8443/"},
        {"mDNS URL only gives an empty location", "", "http://192.168.1.21/info", std::string(""),
         "http://a.b.c.d/info"},
        {"neither URL leaves the location out", "", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(kMac, false);
        host.Ssdp.Location = c.location;
        host.MdnsDeviceUrl = c.mdnsUrl;
        json entry;
        // 604800 is seven days in seconds, the same age limit the upload cases test. The host was
        // made just now, so an entry is due in each case.
        ASSERT_TRUE(host.DeviceStats(entry, 604800, false, false));
        EXPECT_EQ(entry.at("MdnsDeviceUrl"), c.mdnsDeviceUrl);
        if (c.ssdpLocation) {
            // The fallback text tells a missing key from one that is present with an empty value;
            // the two would look alike if the fallback were empty.
            EXPECT_EQ(entry.value("SsdpLocation", "<absent>"), *c.ssdpLocation);
        } else {
            EXPECT_FALSE(entry.contains("SsdpLocation"));
        }
    }
}

// The mask keeps the meaning of the regular expression it replaces, which serves here as the
// independent judge of each case.
TEST(MaskUrlAddressTest, KeepsWhatTheCaseInsensitiveSearchKept) {
    // Group 1 is the scheme as written and group 2 is what follows the fourth number. The dot does
    // not match a line break, which is why several inputs below contain one.
    const std::regex expression(R"((https?://)\d+\.\d+\.\d+\.\d+(.*)$)",
                                std::regex::ECMAScript | std::regex::icase);
    const auto judge = [&](const std::string& url) {
        std::smatch match;
        return std::regex_search(url, match, expression)
                   ? match[1].str() + "a.b.c.d" + match[2].str()
                   : url;
    };
    std::vector<std::string> urls = {
        "http://192.168.1.20:49152/rootDesc.xml",
        "HtTpS://10.0.0.1",
        "xhttp://1.2.3.4/a",
        "http://1.2.3/",
        "http://1.2.3.4.5.6/",
        "http://1..2.3.4/",
        "http://1.2.3.4\r\n",
        "http://1.2.3.4/a\nhttp://5.6.7.8/b",
        "http://1.2.3.4/a\rtext",
        "http://1.2.3.4/a\r\n http://9.9.9.9:1/x",
        "https//1.2.3.4/ http://5.6.7.8/",
        "httpss://1.2.3.4/",
        "https://1.2.3.4http://5.6.7.8",
        "http://01234567890.0.0.0/",
        "http://１.2.3.4/",
        std::string("http://1.2.3.4/\0nul", 19),
        "",
        "http://",
        "printer.lan",
    };
    // Every prefix of a long mixture, so that each cut lands once in every state of the scan.
    const std::string mixture = "aHTTP://1.2.3.4x\nhttps://55.66.77.88:8/p?q=http://9.8.7.6";
    for (size_t length = 0; length <= mixture.size(); ++length) {
        urls.push_back(mixture.substr(0, length));
    }
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(maskUrlAddress(url), judge(url));
    }
}

TEST(MaskUrlAddressTest, LongUrlsNeedLittleStack) {
    // 64 KiB URLs on a thread of 256 KiB stack: the regular expression needed several MiB.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://1.2.3.4/" + std::string(65536, 'a'), "http://a.b.c.d/" + std::string(65536, 'a')},
        {std::string(65536, '1') + "http://" + std::string(65536, '1') + ".2.3.4",
         "http://a.b.c.d"},
        {"http://1.2.3." + std::string(65536, '9') + "/", "http://a.b.c.d/"},
    };
    // Sized before the thread starts, so the worker only assigns to elements that already exist.
    std::vector<std::string> results(cases.size());
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // A thread's stack size is fixed when it is created, so it must be set in the attributes
    // beforehand. If the mask used stack in proportion to its input, the thread would overrun
    // these 256 KiB and take the whole test process down.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    // A thread function receives a single pointer, so the input and the output are bundled here.
    // The struct points to locals of this test, which must outlive the thread.
    struct Work {
        const std::vector<std::pair<std::string, std::string>>* cases;
        std::vector<std::string>* results;
    } work{&cases, &results};
    pthread_t thread;
    // The lambda captures nothing, since only such a lambda converts to the plain function pointer
    // that pthread_create takes.
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                      auto* w = static_cast<Work*>(argument);
                      // The worker only stores its results; they are compared in the main thread
                      // after the join.
                      for (size_t i = 0; i < w->cases->size(); ++i) {
                          (*w->results)[i] = maskUrlAddress((*w->cases)[i].first);
                      }
                      return nullptr;
                  },
                  &work),
              0);
    // The results may be read only after the join, which also ensures that the worker has finished
    // with the locals it points to.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], cases[i].second);
    }
}

TEST_F(ReportsTest, DeviceEntryHoldsEveryMemberAndTheQueriesWithTrailingBlank) {
    Host host(kMac, false);
    host.Dhcp.DhcpVendor = "android-dhcp-13";
    host.Ssdp.ModelName = "Cam 2";
    host.MdnsHw = "arm";
    json empty;
    ASSERT_TRUE(host.DeviceStats(empty, 604800, false, false));
    // A host without data is described all the same: every member, "" when unknown.
    std::set<std::string> keys;
    for (const auto& [key, value] : empty.items()) {
        keys.insert(key);
        EXPECT_TRUE(value.is_string()) << key;
    }
    // SsdpLocation and DnsQueries are missing from this list because they are optional: this host
    // has neither a URL nor a query. An added or dropped member fails the comparison, so the list
    // has to follow any change to the report.
    const std::set<std::string> expected = {"MacOid",
                                            "DhcpVendor",
                                            "DhcpHostname",
                                            "SsdpFriendlyName",
                                            "SsdpManufacturer",
                                            "SsdpManufacturerUrl",
                                            "SsdpModelName",
                                            "SsdpModelUrl",
                                            "SsdpDeviceType",
                                            "SsdpSerialNumber",
                                            "SsdpUserAgent",
                                            "SsdpServer",
                                            "WsDiscoveryXaddrs",
                                            "WsDiscoveryTypes",
                                            "MdnsHostname",
                                            "MdnsOs",
                                            "MdnsHw",
                                            "MdnsDeviceUrl",
                                            "MdnsManufacturer",
                                            "MdnsModelName"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(empty.at("MacOid"), "02:1A:2B");
    EXPECT_EQ(empty.at("DhcpVendor"), "android-dhcp-13");
    EXPECT_EQ(empty.at("SsdpModelName"), "Cam 2");
    EXPECT_EQ(empty.at("MdnsHw"), "arm");
    EXPECT_EQ(empty.at("DhcpHostname"), "");

    // Added in reverse alphabetical order and with capitals, to show that the report sorts the
    // names and puts them in lower case. Each name is followed by a blank, the last one too.
    host.addorupdateDnsQueryList("time.example.org");
    host.addorupdateDnsQueryList("API.example.com");
    json withQueries;
    ASSERT_TRUE(host.DeviceStats(withQueries, 604800, false, false));
    EXPECT_EQ(withQueries.at("DnsQueries"), "api.example.com time.example.org ");
    json omitted;
    // The last argument alone makes the difference here: the host still has both queries, yet the
    // key is left out altogether rather than left empty.
    ASSERT_TRUE(host.DeviceStats(omitted, 604800, false, true));
    EXPECT_FALSE(omitted.contains("DnsQueries"));
}

// A destination is reported as a pair, its name and its address, and only if the host asked for
// that name. If a private address is left out, its name goes with it.
TEST_F(ReportsTest, TrafficEntryNamesOnlyDestinationsReachedByAskedNames) {
    struct Case {
        std::string name;
        bool reportRfc1918;
        std::set<std::string> endpoints;
    };
    const auto host = addHost(kMac, "uuid-camera");
    // These flows differ only in their destination address, so the host has to keep them apart by
    // it for all of them to be reported.
    talkTo<Tins::IPv4Address>(*host, "cloud.example.com", "203.0.113.10");
    talkTo<Tins::IPv4Address>(*host, "nas.home.example", "10.1.2.3");
    talkTo<Tins::IPv4Address>(*host, "hub.home.example", "172.20.0.1");
    talkTo<Tins::IPv4Address>(*host, "printer.home.example", "192.168.50.9");
    talkTo<Tins::IPv4Address>(*host, "edge.example.net", "172.32.0.1");  // just outside /12
    talkTo<Tins::IPv6Address>(*host, "ula.home.example", "fd00::10");
    // A destination whose name the host never asked for, and one with no name at all.
    host->setFlowEntry(40001, "198.51.100.7", 443, 6, 3600);
    cache.addorupdateDnsIpCache("other.example.com", Tins::IPv4Address("198.51.100.7"),
                                kStart + 3600);
    host->setFlowEntry(40002, "198.51.100.8", 443, 6, 3600);

    // fd00::10 is a unique local address and still belongs here, because the private address
    // filter covers IPv4 only.
    const std::set<std::string> publicOnly = {"cloud.example.com", "203.0.113.10",
                                              "edge.example.net",  "172.32.0.1",
                                              "ula.home.example",  "fd00::10"};
    std::set<std::string> all = publicOnly;
    all.insert({"nas.home.example", "10.1.2.3", "hub.home.example", "172.20.0.1",
                "printer.home.example", "192.168.50.9"});
    const std::vector<Case> cases = {
        {"private IPv4 left out, IPv6 kept", false, publicOnly},
        {"private IPv4 reported when asked to", true, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json entry;
        // The caches are handed in because the host knows only the names it asked for and the
        // addresses it reached; the caches connect the two.
        ASSERT_TRUE(host->TrafficStats(entry, kWindow, c.reportRfc1918, cache.DnsIpv4Cache,
                                       cache.DnsIpv6Cache, cache.CnameCache));
        // Only the profile's UUID and the endpoints are in the entry, so nothing such as a MAC
        // address may slip in unnoticed.
        EXPECT_EQ(entry.size(), 2u);
        EXPECT_EQ(entry.at("DeviceProfileUuid"), "uuid-camera");
        EXPECT_EQ(endpointsOf(entry), c.endpoints);
    }
}

TEST_F(ReportsTest, TrafficReportWithNamesThatAreNotUtf8IsCopiedAsJson) {
    // A name a DNS server answered for, which no rule keeps to UTF-8.
    const std::string name = "cdn\xff\xfe.example.com";
    const auto host = addHost(kMac, "uuid-camera");
    talkTo<Tins::IPv4Address>(*host, name, "203.0.113.10");
    // With debugging the body is copied under /tmp: the copies that appear are this test's.
    const auto copiesOf = [] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
            if (entry.path().filename().string().rfind("v1-uploadstats-", 0) == 0) {
                found.push_back(entry.path());
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    // Taken before the upload, so that copies left by earlier runs are not counted as this test's.
    const std::vector<std::string> before = copiesOf();
    cache.Debug = true;
    cache.UploadTrafficStats(futures, kWindow, false, "cert.pem", "key.pem", false);
    ASSERT_EQ(futures.size(), 1u);
    // Waiting here also matters for the copy: the directory may be listed again only once the
    // worker is done.
    EXPECT_EQ(futures[0].get(), 0u);  // the worker's result, not an exception
    futures.clear();
    const std::vector<std::string> after = copiesOf();
    std::vector<std::string> copies;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(copies));
    for (const auto& copy : copies) {
        SCOPED_TRACE(copy);
        const std::string text = vornel::test::readFile(copy);
        // Removed before it is parsed, so that a copy that turns out not to be JSON does not stay
        // behind in /tmp.
        std::filesystem::remove(copy);
        json body;
        ASSERT_NO_THROW(body = json::parse(text));
        ASSERT_EQ(body.size(), 1u);
        // The octets 0xff and 0xfe are each replaced by U+FFFD, which is EF BF BD in UTF-8. The
        // ASCII text around them is unchanged.
        EXPECT_EQ(
            endpointsOf(body[0]),
            (std::set<std::string>{"cdn\xef\xbf\xbd\xef\xbf\xbd.example.com", "203.0.113.10"}));
    }
    // Checked after the loop, so that a wrong number of copies does not keep them from being
    // removed.
    EXPECT_EQ(copies.size(), 1u);
}

TEST_F(ReportsTest, TrafficEntryReportsTheAliasAskedForNotItsCanonicalName) {
    struct Case {
        std::string name;
        std::vector<std::string> asked;
        std::set<std::string> endpoints;  // empty: no entry
    };
    // The alias stands for the destination even if the canonical name was asked for too. If only
    // the canonical name was asked for, nothing is left to report and no entry is made, although
    // both flows exist.
    const std::vector<Case> cases = {
        {"alias asked",
         {"alias.example.com"},
         {"alias.example.com", "198.51.100.20", "2001:db8::20"}},
        {"alias and canonical name asked",
         {"alias.example.com", "cdn.example.net"},
         {"alias.example.com", "198.51.100.20", "2001:db8::20"}},
        {"only the canonical name asked", {"cdn.example.net"}, {}},
    };
    // The addresses are cached under the canonical name only, so the alias can be found only by
    // following this link, for IPv4 and IPv6 alike.
    cache.addorupdateDnsCnameCache("alias.example.com", "cdn.example.net", kStart + 3600);
    cache.addorupdateDnsIpCache("cdn.example.net", Tins::IPv4Address("198.51.100.20"),
                                kStart + 3600);
    cache.addorupdateDnsIpCache("cdn.example.net", Tins::IPv6Address("2001:db8::20"),
                                kStart + 3600);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that names asked for in one case do not count in the next.
        // It need not be in the cache's table, since it is asked directly.
        Host host(kMac, "uuid-camera", false);
        for (const auto& fqdn : c.asked) {
            host.addorupdateDnsQueryList(fqdn);
        }
        host.setFlowEntry(40000, "198.51.100.20", 443, 6, 3600);
        host.setFlowEntry(40000, "2001:db8::20", 443, 6, 3600);
        // A marker that shows whether the call wrote anything: when it returns false, the caller's
        // value must be as it was.
        json entry = "untouched";
        const bool reported = host.TrafficStats(entry, kWindow, false, cache.DnsIpv4Cache,
                                                cache.DnsIpv6Cache, cache.CnameCache);
        ASSERT_EQ(reported, !c.endpoints.empty());
        if (reported) {
            EXPECT_EQ(endpointsOf(entry), c.endpoints);
        } else {
            EXPECT_EQ(entry, "untouched");
        }
    }
}

// The appended object has a short form with six members and a detailed form that adds those of the
// device report. Neither depends on the host being unmatched or recently changed.
TEST_F(ReportsTest, ExportDeviceInfoAppendsTheMatchesObject) {
    const auto host = addHost(kMac, "uuid-camera");
    host->Ipv4Address = "192.168.50.10";
    host->Ssdp.Manufacturer = "Acme";
    host->Ssdp.ModelName = "Cam 2";
    host->Ssdp.Location = "http://192.168.50.10:80/d.xml";
    host->addorupdateDnsQueryList("cloud.example.com");
    host->LastModified = kStart - 30 * kDay;  // matched and old: described all the same

    json plain;
    // The call turns the null value into an array and appends the host's object to it.
    host->ExportDeviceInfo(plain, false);
    ASSERT_TRUE(plain.is_array());
    ASSERT_EQ(plain.size(), 1u);
    // The whole object is compared, so the short form must not gain members. An unknown address is
    // an empty string, not a missing key.
    EXPECT_EQ(plain[0], (json{{"DeviceProfileUuid", "uuid-camera"},
                              {"Ipv4Address", "192.168.50.10"},
                              {"Ipv6Address", ""},
                              {"MacAddress", "02:1A:2B:00:00:10"},
                              {"SsdpManufacturer", "Acme"},
                              {"SsdpModelName", "Cam 2"}}));

    json detailed;
    host->ExportDeviceInfo(detailed, true);
    // The second call must add another object and leave the first in place, which is how several
    // hosts can be gathered in one array.
    host->ExportDeviceInfo(detailed, true);
    ASSERT_EQ(detailed.size(), 2u);
    const json& object = detailed[0];
    // The six members, the 20 report members less the two SSDP ones both carry, SsdpLocation,
    // DnsQueries and Ipv6Addresses.
    EXPECT_EQ(object.size(), 6u + 20u - 2u + 2u + 1u);
    EXPECT_EQ(object.at("Ipv6Addresses"), json::array());
    EXPECT_EQ(object.at("MacAddress"), "02:1A:2B:00:00:10");
    EXPECT_EQ(object.at("MacOid"), "02:1A:2B");
    EXPECT_EQ(object.at("SsdpModelName"), "Cam 2");
    // The URL is masked here as in the device report, while the Ipv4Address member of the short
    // form shows the host's address in full.
    EXPECT_EQ(object.at("SsdpLocation"), "http://a.b.c.d:80/d.xml");
    EXPECT_EQ(object.at("DnsQueries"), "cloud.example.com ");
}

}  // namespace
