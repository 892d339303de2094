// The YAML that the OpenWrt init script writes from UCI (packaging/openwrt/vornel-uci.sh, run
// by dash as OpenWrt runs it by ash), read by the daemon's own Config: quoting, lists and
// numbers come out as the settings UCI held, and the package's default /etc/config/vornel
// loads without a word.
#include <gtest/gtest.h>

#include <string>

#include "daemon/Config.h"
#include "tests/support/TestSupport.h"

using vornel::test::LogCapture;
using vornel::test::readFile;
using vornel::test::shell;
using vornel::test::TempDir;

namespace {

const std::string kSource = VORNEL_SOURCE_DIR;

/// Translates the `uci show vornel` text in uciFile; the path of the YAML written.
std::string translate(const TempDir& dir, const std::string& uciFile) {
    const std::string yaml = dir.file("vornel.yml");
    EXPECT_EQ(shell("dash -c '. " + kSource + "/packaging/openwrt/vornel-uci.sh && " +
                    "vornel_uci_to_yaml' <" + uciFile + " >" + yaml + " 2>" + dir.file("warnings")),
              0)
        << readFile(dir.file("warnings"));
    EXPECT_EQ(readFile(dir.file("warnings")), "");
    return yaml;
}

class UciConfigTest : public vornel::test::LoggingTest {
protected:
    TempDir dir;
};

TEST_F(UciConfigTest, EveryOptionReadsAsTheSettingsUciHeld) {
    const std::string yaml = translate(dir, kSource + "/tests/packaging/data/every-option.uci");
    Config translated(false);
    LogCapture log;
    translated.Load(yaml);
    EXPECT_EQ(log.text(), "");

    // The same settings written by hand; each one differs from the built-in default, so a
    // setting the translation lost or read differently shows here.
    Config expected(false);
    expected.Load(kSource + "/tests/packaging/data/every-option.plain.yml");
    const Config defaults(false);
    EXPECT_NE(expected.SignatureCertFile, defaults.SignatureCertFile);
    EXPECT_EQ(expected.MatchFile, "/etc/vornel/it's matches.json");
    EXPECT_EQ(expected.DumpFile, "/var/vornel/\"dump\".json");
    EXPECT_EQ(expected.DnsCacheFile, "/var/vornel/back\\slash.json");
    EXPECT_TRUE(static_cast<const ConfigValues&>(translated) ==
                static_cast<const ConfigValues&>(expected))
        << readFile(yaml);
    EXPECT_EQ(translated.MatchFile, expected.MatchFile);
    EXPECT_EQ(translated.DumpFile, expected.DumpFile);
    EXPECT_EQ(translated.DnsCacheFile, expected.DnsCacheFile);
    EXPECT_EQ(translated.LanInterfaces, expected.LanInterfaces);
}

TEST_F(UciConfigTest, DefaultUciFileGivesNftablesAndTheFlashAndRamPaths) {
    const std::string uci = dir.file("uci-show");
    ASSERT_EQ(shell("awk -v package=vornel -f " + kSource + "/tests/packaging/uci-show.awk " +
                    kSource + "/packaging/openwrt/vornel.config >" + uci),
              0);
    Config config(false);
    LogCapture log;
    config.Load(translate(dir, uci));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(config.FirewallBackend, "nftables");
    EXPECT_EQ(config.DeviceProfilesFile, "/etc/vornel/DeviceProfiles.json");
    EXPECT_EQ(config.MatchFile, "/etc/vornel/DeviceMatches.json");
    EXPECT_EQ(config.DnsCacheFile, "/var/vornel/DnsCache.json");
    EXPECT_EQ(config.DumpFile, "/var/vornel/DeviceDump.json");
    EXPECT_EQ(config.UploadCopyFolder, "/var/vornel");
    EXPECT_EQ(config.LanInterfaces, std::unordered_set<std::string>{"br-lan"});
    EXPECT_EQ(config.WanInterfaces, std::unordered_set<std::string>{"wan"});
}

}  // namespace
