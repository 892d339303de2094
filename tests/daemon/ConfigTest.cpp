/*
 * Tests how Config.Load merges a YAML file into the values a Config already holds, and how a file
 * that can't be used is reported. Each test writes files into a temporary directory or names one
 * by path, loads them and compares the members with literals or with a default-constructed
 * ConfigValues. Failures take two routes: parsable YAML with an unusable value is logged and
 * dropped as a whole, while a file that can't be read or parsed raises a YAML exception. Loads on
 * one Config accumulate, so the order of files within a test matters, and captured log text tells
 * an ignored file from an accepted one.
 */
#include "daemon/Config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <yaml-cpp/yaml.h>

#include <functional>

#include "tests/support/TestSupport.h"

using vornel::test::LogCapture;
using vornel::test::TempDir;

namespace {

// Must match the daemon's log text word for word. The logged line continues with ": " and the
// path. Cases that expect no such message check only for its absence, so after a change of wording
// they would pass without proving anything.
constexpr const char* kIgnoredMessage =
    "Config: Failure to parse yaml data from Config file, ignoring its contents";

class ConfigTest : public vornel::test::LoggingTest {
protected:
    /// Loads each text in turn into one Config; returns what the last load logged.
    std::string loadInTurn(Config& config, const std::vector<std::string>& files) {
        // Stays empty if there are no files; otherwise each pass overwrites it, so messages from
        // earlier loads are dropped.
        std::string logged;
        for (const auto& content : files) {
            // Reusing one name makes the second and later loads behave like a reload of an edited
            // file. The table test also looks for this name in the log.
            const std::string path = dir.write("vornel.yml", content);
            // Created inside the loop so that each capture covers a single load and ends before
            // the next begins.
            LogCapture capture;
            config.Load(path);
            logged = capture.text();
        }
        return logged;
    }

    // googletest builds a new fixture for each TEST_F, so tests don't see each other's files,
    // whereas the cases within one test share this directory.
    TempDir dir;
};

TEST_F(ConfigTest, LoadsOnTopOfHeldValuesAllOrNothing) {
    struct Case {
        std::string name;
        std::vector<std::string> files;  // loaded one after the other
        bool lastIgnored;                // the last load logs the "ignoring" message
        // Called once, after the last file has been loaded, so it sees the accumulated result and
        // not the state between loads.
        std::function<void(const Config&)> check;
    };
    // Some of the check lambdas capture this by reference, so it has to be declared before the
    // table and outlive it.
    const ConfigValues defaults;
    // The cases fall into three outcomes: a usable value is applied; a scalar in place of a list,
    // an unknown word for a backend or upload mode, or an unknown key is skipped without the
    // "ignoring" message; a value that fails conversion discards the whole file, including its
    // good keys.
    const std::vector<Case> cases = {
        {"single key changes only that member",
         {"MatchInterval: 60\n"},
         false,
         [&](const Config& c) {
             EXPECT_EQ(c.MatchInterval, 60);
             EXPECT_EQ(c.PruneInterval, defaults.PruneInterval);
             // Literals pin the default itself. A comparison with defaults, as for PruneInterval
             // above, would follow a changed default and still pass.
             EXPECT_EQ(c.TrafficReportInterval, 3600);
             EXPECT_EQ(c.DeviceReportInterval, 14400);
             EXPECT_EQ(c.PidFile, "/var/lib/vornel/vornel.pid");
             EXPECT_EQ(c.MatchFile, "/etc/vornel/DeviceMatches.json");
             EXPECT_TRUE(c.LanInterfaces.empty());
             EXPECT_EQ(c.UploadMode, UploadModeType::Anonymous);
         }},
        {"scalar where a list belongs is ignored silently",
         {"LanInterfaces: eth0\n"},
         false,
         [](const Config& c) { EXPECT_TRUE(c.LanInterfaces.empty()); }},
        {"word where a number belongs ignores the whole file",
         {"PidFile: /tmp/other.pid\nMatchInterval: often\nLanInterfaces: [eth0]\n"},
         true,
         [&](const Config& c) {
             // The valid PidFile comes before the bad number and the valid list after it. Neither
             // may stick, so values can't be applied to the Config key by key as they are read.
             EXPECT_EQ(c.MatchInterval, 300);
             EXPECT_EQ(c.PidFile, defaults.PidFile);
             EXPECT_TRUE(c.LanInterfaces.empty());
         }},
        {"unused ExpireHost is checked all the same",
         {"ExpireHost: never\nUser: x\n"},
         true,
         [](const Config& c) {
             EXPECT_EQ(c.ExpireHost, 7776000);
             EXPECT_EQ(c.User, "");
         }},
        {"an unknown firewall backend keeps the one held",
         {"FirewallBackend: nftables\n", "FirewallBackend: pf\nMatchInterval: 61\n"},
         false,
         [](const Config& c) {
             // The unknown word is no conversion failure: nftables stays from the first file, yet
             // the 61 beside the word is still applied.
             EXPECT_EQ(c.FirewallBackend, "nftables");
             EXPECT_EQ(c.MatchInterval, 61);
         }},
        {"word where a bool belongs",
         {"FirewallBlockTraffic: maybe\n"},
         true,
         [](const Config& c) { EXPECT_FALSE(c.FirewallBlockTraffic); }},
        {"negative interval does not convert",
         {"PruneInterval: -1\n"},
         true,
         [](const Config& c) { EXPECT_EQ(c.PruneInterval, 3600); }},
        {"interval above 4294967295 does not convert",
         {"PruneInterval: 4294967296\n"},
         true,
         [](const Config& c) { EXPECT_EQ(c.PruneInterval, 3600); }},
        {"interval above 2147483647 is held negative",
         {"TrafficReportInterval: 3000000000\n"},
         false,
         [](const Config& c) {
             // 3000000000 fits an unsigned 32-bit number but not a signed one, so it wraps to
             // 3000000000 - 4294967296 = -1294967296. The cast back to uint32_t recovers the
             // number written in the file.
             EXPECT_LT(c.TrafficReportInterval, 0);
             EXPECT_EQ(static_cast<uint32_t>(c.TrafficReportInterval), 3000000000u);
         }},
        {"non-scalar list element ignores the whole file",
         {"WanInterfaces: [eth1, [nested]]\nMatchInterval: 5\n"},
         true,
         [](const Config& c) {
             // eth1 is a valid element read ahead of the nested list, so an empty set shows that
             // no partly filled list is left behind.
             EXPECT_TRUE(c.WanInterfaces.empty());
             EXPECT_EQ(c.MatchInterval, 300);
         }},
        {"a top-level scalar is not a configuration",
         {"just words\n"},
         true,
         [](const Config& c) { EXPECT_EQ(c.MatchInterval, 300); }},
        {"reload keeps list elements removed from the file",
         {"WhitelistedMacAddresses: [\"AA:BB:CC:DD:EE:01\", \"AA:BB:CC:DD:EE:02\"]\n",
          "WhitelistedMacAddresses: [\"AA:BB:CC:DD:EE:02\", \"AA:BB:CC:DD:EE:03\"]\n"},
         false,
         [](const Config& c) {
             // Lists merge as a union: {01, 02} followed by {02, 03} gives {01, 02, 03}, with the
             // repeated 02 held once.
             const std::unordered_set<std::string> expected = {
                 "AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:03"};
             EXPECT_EQ(c.WhitelistedMacAddresses, expected);
         }},
        {"reload keeps a key removed from the file",
         {"MatchInterval: 60\n", "PruneInterval: 70\n"},
         false,
         [](const Config& c) {
             // A missing key means "leave as held", not "back to the default": 60 survives
             // although the second file doesn't mention it.
             EXPECT_EQ(c.MatchInterval, 60);
             EXPECT_EQ(c.PruneInterval, 70);
         }},
        {"a bad reload keeps every previous value",
         {"MatchInterval: 60\n", "MatchInterval: 90\nPruneInterval: soon\n"},
         true,
         [](const Config& c) {
             // The 90 would convert by itself but falls with the bad PruneInterval. What remains
             // is the 60 of the first load, not the default of 300.
             EXPECT_EQ(c.MatchInterval, 60);
             EXPECT_EQ(c.PruneInterval, 3600);
         }},
        {"UploadMode Account survives an unknown word",
         {"UploadMode: Account\n", "UploadMode: Corporate\n"},
         false,
         [](const Config& c) { EXPECT_EQ(c.UploadMode, UploadModeType::Account); }},
        {"UploadMode Anonymous switches back",
         {"UploadMode: Account\n", "UploadMode: Anonymous\n"},
         false,
         [](const Config& c) { EXPECT_EQ(c.UploadMode, UploadModeType::Anonymous); }},
        {"empty file changes nothing",
         {"MatchInterval: 60\n", ""},
         false,
         [](const Config& c) { EXPECT_EQ(c.MatchInterval, 60); }},
        {"keys are case-sensitive",
         {"matchinterval: 60\n"},
         false,
         [](const Config& c) { EXPECT_EQ(c.MatchInterval, 300); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case, because loads accumulate and values from one case would otherwise
        // show up in the next.
        Config config(false);
        const std::string logged = loadInTurn(config, c.files);
        // Checks both directions: the message has to appear when lastIgnored is set and has to be
        // absent when it isn't.
        EXPECT_EQ(logged.find(kIgnoredMessage) != std::string::npos, c.lastIgnored) << logged;
        if (c.lastIgnored) {
            EXPECT_NE(logged.find(std::string(kIgnoredMessage) + ": " + dir.file("vornel.yml")),
                      std::string::npos)
                << logged;
        }
        c.check(config);
    }
}

// The numbers 11 to 16 and 20 to 29 are each used once, and the paths differ too, so a key wired
// to the wrong numeric or path member shows up as a mismatch. A new key needs a line in the text
// and an expectation below.
TEST_F(ConfigTest, EveryKeyReachesItsMember) {
    Config config(false);
    // The YAML starts right after the opening parenthesis and its lines stay unindented, since the
    // keys of one mapping must share the same indentation. The returned log text isn't needed: if
    // the file were ignored, the expectations below would fail.
    loadInTurn(config, {R"(DeviceProfilesFile: /a/profiles.json
MatchFile: /a/matches.json
DumpFile: /a/dump.json
DnsCacheFile: /a/dns.json
ClientApiCertFile: /a/cert.pem
ClientApiKeyFile: /a/cert.key
SignatureCertFile: /a/sig.pem
FirewallRulesFile: /a/rules
FirewallBlockTraffic: true
FirewallBackend: nftables
PidFile: /a/pid
UploadCopyFolder: /a/copies
UseNfConntrack: true
User: nobody
Group: nogroup
WhitelistedIpv4Addresses: [192.168.50.9]
WhitelistedIpv6Addresses: ["fd00::9"]
WhitelistedMacAddresses: ["AA:BB:CC:DD:EE:09"]
LanInterfaces: [br-lan, wlan0]
WanInterfaces: [eth1]
DhcpServerAddresses: [192.168.50.2, 192.168.50.3]
TrafficReportInterval: 11
DeviceReportInterval: 12
ReportTrafficToRfc1918: true
WsDiscoveryProbeInterval: 13
MatchInterval: 14
PruneInterval: 15
ExpireHost: 16
UploadMode: Account
MaxHosts: 21
MaxMatchedHosts: 20
MaxDnsQueriesPerHost: 22
MaxFlowsPerHost: 23
MaxIpMacEntries: 24
MaxDnsAddressRecords: 25
MaxDnsCnameRecords: 26
MaxLearntAddressesPerProfile: 27
MaxTcpStreams: 28
TcpReassemblyBytes: 29
DebugHostCache: true
DebugFlowTrack: true
DebugSsdp: true
DebugWsDiscovery: true
DebugMdns: true
DebugPacketSnoop: true
DebugEvents: true
)"});
    EXPECT_EQ(config.DeviceProfilesFile, "/a/profiles.json");
    EXPECT_EQ(config.MatchFile, "/a/matches.json");
    EXPECT_EQ(config.DumpFile, "/a/dump.json");
    EXPECT_EQ(config.DnsCacheFile, "/a/dns.json");
    EXPECT_EQ(config.ClientApiCertFile, "/a/cert.pem");
    EXPECT_EQ(config.ClientApiKeyFile, "/a/cert.key");
    EXPECT_EQ(config.SignatureCertFile, "/a/sig.pem");
    EXPECT_EQ(config.FirewallRulesFile, "/a/rules");
    EXPECT_TRUE(config.FirewallBlockTraffic);
    EXPECT_EQ(config.FirewallBackend, "nftables");
    EXPECT_EQ(config.PidFile, "/a/pid");
    EXPECT_EQ(config.UploadCopyFolder, "/a/copies");
    EXPECT_TRUE(config.UseNfConntrack);
    EXPECT_EQ(config.User, "nobody");
    EXPECT_EQ(config.Group, "nogroup");
    EXPECT_EQ(config.WhitelistedIpv4Addresses, std::unordered_set<std::string>{"192.168.50.9"});
    EXPECT_EQ(config.WhitelistedIpv6Addresses, std::unordered_set<std::string>{"fd00::9"});
    EXPECT_EQ(config.WhitelistedMacAddresses, std::unordered_set<std::string>{"AA:BB:CC:DD:EE:09"});
    // The extra parentheses are required: the preprocessor doesn't treat braces as grouping, so
    // the comma between the elements would split the macro's arguments. One-element sets do
    // without them.
    EXPECT_EQ(config.LanInterfaces, (std::unordered_set<std::string>{"br-lan", "wlan0"}));
    EXPECT_EQ(config.WanInterfaces, std::unordered_set<std::string>{"eth1"});
    EXPECT_EQ(config.DhcpServerAddresses,
              (std::unordered_set<std::string>{"192.168.50.2", "192.168.50.3"}));
    EXPECT_EQ(config.TrafficReportInterval, 11);
    EXPECT_EQ(config.DeviceReportInterval, 12);
    EXPECT_TRUE(config.ReportTrafficToRfc1918);
    EXPECT_EQ(config.WsDiscoveryProbeInterval, 13);
    EXPECT_EQ(config.MatchInterval, 14);
    EXPECT_EQ(config.PruneInterval, 15);
    EXPECT_EQ(config.ExpireHost, 16);
    EXPECT_EQ(config.UploadMode, UploadModeType::Account);
    EXPECT_EQ(config.MaxHosts, 21u);
    EXPECT_EQ(config.MaxMatchedHosts, 20u);
    EXPECT_EQ(config.MaxDnsQueriesPerHost, 22u);
    EXPECT_EQ(config.MaxFlowsPerHost, 23u);
    EXPECT_EQ(config.MaxIpMacEntries, 24u);
    EXPECT_EQ(config.MaxDnsAddressRecords, 25u);
    EXPECT_EQ(config.MaxDnsCnameRecords, 26u);
    EXPECT_EQ(config.MaxLearntAddressesPerProfile, 27u);
    EXPECT_EQ(config.MaxTcpStreams, 28u);
    EXPECT_EQ(config.TcpReassemblyBytes, 29u);
    EXPECT_TRUE(config.DebugHostCache);
    EXPECT_TRUE(config.DebugFlowTrack);
    EXPECT_TRUE(config.DebugSsdp);
    EXPECT_TRUE(config.DebugWsDiscovery);
    EXPECT_TRUE(config.DebugMdns);
    EXPECT_TRUE(config.DebugPacketSnoop);
    EXPECT_TRUE(config.DebugEvents);
}

TEST_F(ConfigTest, SampleFileLoadsCleanlyWithTheDefaults) {
    Config config(false);
    LogCapture capture;
    // VORNEL_SOURCE_DIR has to be a string literal, as it is joined to the file name at compile
    // time.
    config.Load(VORNEL_SOURCE_DIR "/vornel.yml.sample");
    // Without this check the test could pass for the wrong reason, since an ignored sample would
    // also leave every default in place.
    EXPECT_EQ(capture.text().find(kIgnoredMessage), std::string::npos);
    const ConfigValues defaults;
    // Where the sample sets one of these keys, its value must equal the built-in default, so the
    // two have to be changed together.
    EXPECT_EQ(config.DeviceProfilesFile, defaults.DeviceProfilesFile);
    EXPECT_EQ(config.DnsCacheFile, defaults.DnsCacheFile);
    EXPECT_EQ(config.User, "");
    EXPECT_EQ(config.MatchInterval, defaults.MatchInterval);
    EXPECT_EQ(config.ExpireHost, defaults.ExpireHost);
    EXPECT_EQ(config.MaxHosts, defaults.MaxHosts);
    EXPECT_EQ(config.MaxMatchedHosts, defaults.MaxMatchedHosts);
    EXPECT_EQ(config.MaxDnsAddressRecords, defaults.MaxDnsAddressRecords);
    EXPECT_EQ(config.TcpReassemblyBytes, defaults.TcpReassemblyBytes);
    EXPECT_TRUE(config.LanInterfaces.empty());
    EXPECT_TRUE(config.DhcpServerAddresses.empty());
}

TEST_F(ConfigTest, UnreadableOrMalformedFileRaisesAndChangesNothing) {
    Config config(false);
    EXPECT_THROW(config.Load(dir.file("missing.yml")), YAML::BadFile);
    // The list is never closed, so parsing itself fails and raises, unlike a wrongly typed value,
    // which is only logged. The valid 60 ahead of it must not be applied either.
    const std::string malformed = dir.write("bad.yml", "MatchInterval: 60\nLanInterfaces: [eth0\n");
    EXPECT_THROW(config.Load(malformed), YAML::ParserException);
    EXPECT_EQ(config.MatchInterval, 300);
    EXPECT_TRUE(config.LanInterfaces.empty());
}

TEST_F(ConfigTest, FilesThatAreNoRegularFileOrTooLargeCountAsUnopenable) {
    // The filler is a YAML comment, so only the size can be the ground for refusal: 19 bytes of
    // text plus 1048576 give 1048595. Were the file loaded, MatchInterval would become 60 and the
    // check after the catch would notice.
    const std::string huge =
        dir.write("huge.yml", "MatchInterval: 60\n#" + std::string(1 << 20, 'x'));
    const std::string fifo = dir.file("fifo.yml");
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
    // Load has to refuse it without waiting or the test would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"larger than 1 MiB", huge, "is larger than 1048576 bytes"},
        {"a directory", dir.path(), "is a directory"},
        {"a FIFO without a writer", fifo, "is a FIFO, not a regular file"},
        {"missing", dir.file("missing.yml"), "No such file or directory"},
    };
    Config config(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            config.Load(c.path);
            // Reached only when Load returns normally; without it, a case that raised nothing
            // would go unnoticed.
            ADD_FAILURE() << "loaded";
        } catch (const YAML::BadFile& e) {
            // The library's own text for a file it cannot read; the reason is told apart.
            EXPECT_EQ(std::string(e.what()), "bad file: " + c.path);
            // Catching by reference keeps the exception's real type, so callers that know only
            // YAML::BadFile still work while this cast gets at the reason.
            const auto* unreadable = dynamic_cast<const Config::UnreadableFile*>(&e);
            // Has to be fatal, because the next line dereferences the pointer.
            ASSERT_NE(unreadable, nullptr);
            EXPECT_EQ(unreadable->Reason, c.reason);

            // Logged as the one message monitors match, then why, each a message of its own.
            LogCapture capture;
            // Started after Load has failed, the capture holds only what this call logs. Comparing
            // the whole list of messages fixes their number and order as well as their text.
            Config::logLoadFailure(c.path, e);
            const std::string logged = capture.text();
            EXPECT_EQ(
                vornel::test::logMessages(logged),
                (std::vector<std::string>{"Config: couldn't open, read or parse config file " +
                                              c.path + ": bad file: " + c.path,
                                          "Config: " + c.path + ": " + c.reason}))
                << logged;
        }
        // The same Config goes through all the cases, so this also shows that no earlier failure
        // left anything behind.
        EXPECT_EQ(config.MatchInterval, 300);
    }
    // A file that does not parse has the library's text alone.
    const std::string malformed = dir.write("bad.yml", "LanInterfaces: [eth0\n");
    try {
        config.Load(malformed);
        ADD_FAILURE() << "loaded";
    } catch (const YAML::ParserException& e) {
        LogCapture capture;
        Config::logLoadFailure(malformed, e);
        // Exactly one message is expected: the second one, with the reason, belongs to unreadable
        // files.
        EXPECT_EQ(vornel::test::logMessages(capture.text()),
                  std::vector<std::string>{"Config: couldn't open, read or parse config file " +
                                           malformed + ": " + e.what()});
    }
    // An empty file is no error: nothing changes, nothing is said.
    const std::string empty = dir.write("empty.yml", "");
    // The earlier captures lived in inner blocks and have ended, so this one sees only the load of
    // the empty file.
    LogCapture capture;
    EXPECT_NO_THROW(config.Load(empty));
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(config.MatchInterval, 300);
}

}  // namespace
