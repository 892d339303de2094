// The daemon binary against files that are not what they should be: every file it reads made
// empty, truncated, of the wrong kind, huge, a directory, a FIFO or a dangling link; links
// planted at every path it writes; the umask; a profiles path that turns into a directory
// before a SIGHUP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::DaemonProcess;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::stateFilesConfig;
using vornel::test::TempDir;

namespace {

// The daemon logs this each time it goes back to waiting, so the first one marks the end of
// start-up and a further one the end of a pass through the loop.
constexpr const char* kLoopWaiting = "Vornel: Starting epoll event wait";
// Joins the good files together: the match refers to the profile by this value.
constexpr const char* kUuid = "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6";
constexpr const char* kCameraMac = "02:00:00:00:00:10";

/// How a file is spoilt before the start.
enum class Spoil { Empty, Truncated, WrongKind, Huge, Directory, Fifo, DanglingLink };

struct BadFileCase {
    std::string name;
    Spoil spoil;
    /// What is logged, each line exactly and one right after the other, "\n" between lines;
    /// "@" stands for the file's path.
    std::string message;
};

/// Text split at Separator.
std::vector<std::string> split(const std::string& Text, char Separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = Text.find(Separator, start)) != std::string::npos; start = end + 1) {
        parts.push_back(Text.substr(start, end - start));
    }
    parts.push_back(Text.substr(start));
    return parts;
}

/// Whether the log holds Lines as whole messages, one right after the other.
bool logsInOrder(const std::string& Log, const std::vector<std::string>& Lines) {
    const std::vector<std::string> messages = vornel::test::logMessages(Log);
    return std::search(messages.begin(), messages.end(), Lines.begin(), Lines.end()) !=
           messages.end();
}

class BadFilesTest : public testing::Test {
protected:
    // Both ends of the veth pair are brought up because lan0 has no carrier while its peer is
    // down. The VORNEL chains are made here for IPv4 and IPv6, before any daemon starts. The
    // commands are joined with &&, so the first that fails fails the assertion, and the test body
    // does not run.
    void SetUp() override {
        ASSERT_EQ(ns.run("ip link add lan0 type veth peer name lan0p"
                         " && ip addr add 192.168.50.1/24 dev lan0"
                         " && ip link set lan0 up && ip link set lan0p up"
                         " && iptables -N VORNEL && ip6tables -N VORNEL"),
                  0);
        writeGoodFiles();
    }

    /// A profile for the camera with an allowed endpoint, the camera's match and a cached
    /// answer for that endpoint: what a daemon that ran before leaves.
    void writeGoodFiles() {
        // Whatever an earlier case made of them goes first: writing into a FIFO would block.
        for (const char* name : {"DeviceProfiles.json", "DeviceMatches.json", "DnsCache.json"}) {
            // remove_all also takes a directory, accepts a missing file and removes a link itself,
            // not its target.
            std::filesystem::remove_all(dir.file(name));
        }
        dir.write("DeviceProfiles.json",
                  nlohmann::json::array({{{"DeviceProfileUuid", kUuid},
                                          {"DeviceProfileVersion", 1},
                                          {"Identifiers", nlohmann::json::array()},
                                          {"AllowedEndpoints", {"cloud.vistacam.example"}}}})
                      .dump(4));
        dir.write("DeviceMatches.json", nlohmann::json::array({{{"DeviceProfileUuid", kUuid},
                                                                {"Ipv4Address", "192.168.50.10"},
                                                                {"MacAddress", kCameraMac}}})
                                            .dump(4));
        // One day ahead (86400 seconds), so the cached answer cannot expire while a test runs.
        const long expiry = static_cast<long>(time(nullptr)) + 86400;
        dir.write("DnsCache.json",
                  nlohmann::json{
                      {"AddressRecords", {{"cloud.vistacam.example", {{"203.0.113.10", expiry}}}}},
                      {"CnameRecords", nlohmann::json::object()}}
                      .dump(4));
    }

    // Overwrites vornel.yml and returns its path. The extra text is appended as it is, so it has
    // to consist of whole top-level lines.
    std::string writeConfig(const std::string& extra = "") {
        return dir.write("vornel.yml",
                         stateFilesConfig(dir) +
                             "LanInterfaces: [lan0]\nDebugEvents: true\nDebugHostCache: true\n"
                             "MatchInterval: 600\nDeviceReportInterval: 0\n"
                             "TrafficReportInterval: 0\n" +
                             extra);
    }

    /// Replaces the file name in the test's folder as spoil says; limit is the size the
    /// daemon takes for that file.
    void spoilFile(const std::string& name, Spoil spoil, size_t limit, const std::string& text) {
        const std::string path = dir.file(name);
        // The name has to be free first: mkdir, mkfifo and symlink fail with EEXIST on an existing
        // entry.
        std::filesystem::remove_all(path);
        switch (spoil) {
            case Spoil::Empty:
                dir.write(name, "");
                break;
            case Spoil::Truncated:
            // The two kinds differ only in the text the caller passes; the other kinds ignore
            // text.
            case Spoil::WrongKind:
                dir.write(name, text);
                break;
            case Spoil::Huge:
                dir.write(name, "");
                // Growing an empty file this way makes a sparse one that takes hardly any disk
                // space. It is one octet over the limit: for 16 << 20 that is 16777217 octets.
                ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(limit + 1)), 0);
                break;
            case Spoil::Directory:
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                break;
            case Spoil::Fifo:
                // The FIFO has no writer, so a plain blocking open for reading would hang and the
                // daemon would never reach its loop.
                ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
                break;
            case Spoil::DanglingLink:
                // Nothing creates "nowhere", so following the link ends in ENOENT.
                ASSERT_EQ(symlink(dir.file("nowhere").c_str(), path.c_str()), 0);
                break;
        }
    }

    /// Starts the daemon with each case's spoilt file: it tells what is wrong with the file,
    /// reaches its loop and stops cleanly at SIGTERM.
    void expectStartUpGoesOn(const std::string& name, size_t limit,
                             const std::vector<BadFileCase>& cases,
                             const std::vector<std::string>& texts) {
        const std::string config = writeConfig();
        for (const auto& c : cases) {
            SCOPED_TRACE(name + " " + c.name);
            writeGoodFiles();
            spoilFile(name, c.spoil, limit,
                      texts[c.spoil == Spoil::Truncated   ? 0
                            : c.spoil == Spoil::WrongKind ? 1
                                                          : 0]);
            std::vector<std::string> lines = split(c.message, '\n');
            for (auto& line : lines) {
                for (size_t at; (at = line.find('@')) != std::string::npos;) {
                    line.replace(at, 1, dir.file(name));
                }
            }
            DaemonProcess vornel({"-n", "-d", "-c", config}, {}, ns.name());
            EXPECT_TRUE(vornel.waitForStderr(lines.back())) << vornel.stderrText();
            ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
            EXPECT_TRUE(logsInOrder(vornel.stderrText(), lines)) << vornel.stderrText();
            vornel.signal(SIGTERM);
            EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
        }
    }

    /// Waits until the loop waits once more than it had when called.
    static bool waitForNextLoop(DaemonProcess& vornel, size_t before) {
        // Polls up to 200 times with 50 ms between, so it gives up after about 10 seconds.
        for (int i = 0; i < 200; ++i) {
            if (countOf(vornel.stderrText(), kLoopWaiting) > before) {
                return true;
            }
            usleep(50000);
        }
        return false;
    }

    /// Sends signal and waits for the loop to have handled it.
    static bool signalAndWait(DaemonProcess& vornel, int signal) {
        // Counted before the signal goes out: a pass that ended between the signal and a later
        // count would be missed, and the wait would run into its limit.
        const size_t before = countOf(vornel.stderrText(), kLoopWaiting);
        vornel.signal(signal);
        return waitForNextLoop(vornel, before);
    }

    NetworkNamespace ns;
    TempDir dir;
};

TEST_F(BadFilesTest, BadProfilesFilesAreToldAndStartUpGoesOn) {
    expectStartUpGoesOn(
        "DeviceProfiles.json", 16 << 20,
        {
            {"empty", Spoil::Empty, "HostCache: failed to parse Device Profiles json data from @"},
            {"truncated", Spoil::Truncated,
             "HostCache: failed to parse Device Profiles json data from @"},
            {"a string", Spoil::WrongKind,
             "HostCache: failed to parse Device Profiles json data from @"},
            {"huge", Spoil::Huge,
             "HostCache: Couldn't open @\nHostCache: @: is larger than 16777216 bytes"},
            {"a directory", Spoil::Directory,
             "HostCache: Couldn't open @\nHostCache: @: is a directory"},
            {"a FIFO", Spoil::Fifo,
             "HostCache: Couldn't open @\nHostCache: @: is a FIFO, not a regular file"},
            {"a dangling link", Spoil::DanglingLink,
             "HostCache: Couldn't open @\nHostCache: @: No such file or directory"},
        },
        {R"([{"DeviceProfileUuid": ")", R"("profiles")"});
}

TEST_F(BadFilesTest, BadMatchesFilesAreToldAndStartUpGoesOn) {
    expectStartUpGoesOn(
        "DeviceMatches.json", 16 << 20,
        {
            {"empty", Spoil::Empty, "HostCache: DeviceMatches read: 0"},
            {"truncated", Spoil::Truncated,
             "HostCache: failed to parse Device Matches json data from @"},
            {"a string", Spoil::WrongKind,
             "HostCache: failed to parse Device Matches json data from @"},
            {"huge", Spoil::Huge,
             "HostCache: Couldn't open @\nHostCache: @: is larger than 16777216 bytes"},
            {"a directory", Spoil::Directory,
             "HostCache: Couldn't open @\nHostCache: @: is a directory"},
            {"a FIFO", Spoil::Fifo,
             "HostCache: Couldn't open @\nHostCache: @: is a FIFO, not a regular file"},
            // The daemon never writes a link there: none is followed.
            {"a dangling link", Spoil::DanglingLink,
             "HostCache: Couldn't open @\nHostCache: @: is a symbolic link, not a regular file"},
        },
        {R"([{"DeviceProfileUuid": ")", R"("matches")"});
}

TEST_F(BadFilesTest, BadDnsCacheFilesAreToldAndStartUpGoesOn) {
    expectStartUpGoesOn(
        "DnsCache.json", 32 << 20,
        {
            {"empty", Spoil::Empty, "HostCache: Read 2 cached DNS IP address records"},
            {"truncated", Spoil::Truncated,
             "HostCache: failed to parse Dns Cache json data from @"},
            {"a list", Spoil::WrongKind, "HostCache: failed to parse Dns Cache json data from @"},
            {"huge", Spoil::Huge,
             "HostCache: Couldn't open @ for reading\nHostCache: @: is larger than 33554432 bytes"},
            {"a directory", Spoil::Directory,
             "HostCache: Couldn't open @ for reading\nHostCache: @: is a directory"},
            {"a FIFO", Spoil::Fifo,
             "HostCache: Couldn't open @ for reading\nHostCache: @: is a FIFO, not a regular file"},
            {"a dangling link", Spoil::DanglingLink,
             "HostCache: Couldn't open @ for reading\nHostCache: @: is a symbolic link, not a "
             "regular file"},
        },
        {R"({"AddressRecords": {"cloud.vistacam.example": )", "[1, 2]"});
}

TEST_F(BadFilesTest, BadConfigurationFilesStopTheStartAsABrokenOneDoes) {
    // The library's text for a file it cannot read names the file ("bad file: @"); why it
    // could not be read follows in a message of its own.
    const struct {
        std::string name;
        Spoil spoil;
        std::string what;    ///< the library's text
        std::string reason;  ///< "" when the library's text says it all
    } cases[] = {
        {"truncated", Spoil::Truncated, "yaml-cpp: error at line", ""},
        {"huge", Spoil::Huge, "bad file: @", "is larger than 1048576 bytes"},
        {"a directory", Spoil::Directory, "bad file: @", "is a directory"},
        {"a FIFO", Spoil::Fifo, "bad file: @", "is a FIFO, not a regular file"},
        {"a dangling link", Spoil::DanglingLink, "bad file: @", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.file("vornel.yml"));
        writeConfig();
        spoilFile("vornel.yml", c.spoil, 1 << 20, "MatchInterval: [60\n");
        const std::string config = dir.file("vornel.yml");
        std::string what = c.what;
        if (const size_t at = what.find('@'); at != std::string::npos) {
            what.replace(at, 1, config);
        }
        DaemonProcess vornel({"-n", "-c", config}, {}, ns.name());
        EXPECT_EQ(vornel.waitForExit(), 1);
        const std::string said = "Couldn't open, read or parse config file " + config + ": " + what;
        EXPECT_EQ(vornel.stdoutText().rfind(said, 0), 0u) << vornel.stdoutText();
        if (!c.reason.empty()) {
            EXPECT_EQ(vornel.stdoutText(), said + "\n");
            EXPECT_TRUE(logsInOrder(
                vornel.stderrText(),
                {"Config: couldn't open, read or parse config file " + config + ": " + what,
                 "Config: " + config + ": " + c.reason}))
                << vornel.stderrText();
        }
        EXPECT_FALSE(vornel::test::fileExists(dir.file("vornel.pid")));
    }
}

TEST_F(BadFilesTest, LinksPlantedAtEveryWrittenPathAreReplacedNeverWrittenThrough) {
    // A root-only file the daemon's own user would like to have overwritten.
    TempDir secretDir;
    const std::string secret = secretDir.write("secret", "root only\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    struct stat secretBefore {};
    ASSERT_EQ(stat(secret.c_str(), &secretBefore), 0);

    // The state folder is the daemon user's, who plants a link at every path written there,
    // and a temporary file as a killed write would leave one.
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    const std::vector<std::string> written = {"vornel.pid", "iptables.rules", "DeviceMatches.json",
                                              "DeviceDump.json", "DnsCache.json"};
    for (const auto& name : written) {
        std::filesystem::remove(dir.file(name));
        ASSERT_EQ(symlink(secret.c_str(), dir.file(name).c_str()), 0) << name;
        ASSERT_EQ(lchown(dir.file(name).c_str(), 65534, 65534), 0);
    }
    const std::string leftover = dir.write("DeviceDump.json.Ab3dE9", "partial");
    ASSERT_EQ(lchown(leftover.c_str(), 65534, 65534), 0);

    const std::string config = writeConfig("User: nobody\nGroup: nogroup\n");
    // A process that changed its user cannot be inspected by LeakSanitizer at exit.
    DaemonProcess vornel({"-n", "-c", config}, {"ASAN_OPTIONS=detect_leaks=0"}, ns.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Dropped process privileges to user nobody"))
        << vornel.stderrText();
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    EXPECT_NE(vornel.stderrText().find("HostCache: " + dir.file("DeviceMatches.json") +
                                       ": is a symbolic link, not a regular file"),
              std::string::npos);
    EXPECT_FALSE(vornel::test::fileExists(leftover));
    ASSERT_TRUE(signalAndWait(vornel, SIGUSR1));  // matches, dump and DNS cache

    for (const auto& name : written) {
        SCOPED_TRACE(name);
        struct stat info {};
        ASSERT_EQ(lstat(dir.file(name).c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
    }
    EXPECT_EQ(readFile(dir.file("vornel.pid")), std::to_string(vornel.pid()));
    EXPECT_EQ(readFile(dir.file("iptables.rules")).rfind("*filter\n", 0), 0u);
    EXPECT_TRUE(nlohmann::json::parse(readFile(dir.file("DnsCache.json"))).is_object());
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();

    struct stat secretAfter {};
    ASSERT_EQ(stat(secret.c_str(), &secretAfter), 0);
    EXPECT_EQ(readFile(secret), "root only\n");
    EXPECT_EQ(secretAfter.st_mode, secretBefore.st_mode);
    EXPECT_EQ(secretAfter.st_uid, 0u);
    EXPECT_EQ(secretAfter.st_mtim.tv_sec, secretBefore.st_mtim.tv_sec);
    EXPECT_EQ(secretAfter.st_mtim.tv_nsec, secretBefore.st_mtim.tv_nsec);
}

TEST_F(BadFilesTest, WrittenFilesTakeTheUmaskButNeverLetOthersWrite) {
    struct Case {
        mode_t mask;
        mode_t mode;      ///< of the pid, rules, matches and DNS cache files
        mode_t dumpMode;  ///< of the dump, which holds every device's DNS history
    };
    const std::vector<Case> cases = {{000, 0644, 0600}, {077, 0600, 0600}};
    const std::string config = writeConfig();
    for (const auto& c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.mask));
        writeGoodFiles();
        // New files all: one that is replaced keeps its mode. The daemon reads the matches
        // and the DNS cache at start-up, and writes them anew at SIGUSR1.
        for (const char* name : {"vornel.pid", "iptables.rules", "DeviceDump.json",
                                 "DeviceMatches.json", "DnsCache.json"}) {
            std::filesystem::remove(dir.file(name));
        }
        const mode_t saved = umask(c.mask);  // the daemon inherits it in the foreground
        DaemonProcess vornel({"-n", "-c", config}, {}, ns.name());
        umask(saved);
        ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
        ASSERT_TRUE(signalAndWait(vornel, SIGUSR1));
        const auto modeOf = [&](const std::string& name) {
            struct stat info {};
            EXPECT_EQ(lstat(dir.file(name).c_str(), &info), 0) << name;
            return info.st_mode & 07777;
        };
        for (const char* name :
             {"vornel.pid", "iptables.rules", "DeviceMatches.json", "DnsCache.json"}) {
            EXPECT_EQ(modeOf(name), c.mode) << name;
        }
        EXPECT_EQ(modeOf("DeviceDump.json"), c.dumpMode);
        vornel.signal(SIGTERM);
        EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    }
}

TEST_F(BadFilesTest, AnAdministratorsModeAndGroupOfAWrittenFileOutliveItsNextWrite) {
    DaemonProcess vornel({"-n", "-c", writeConfig()}, {}, ns.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    ASSERT_TRUE(signalAndWait(vornel, SIGUSR1));
    // The dump made readable to a monitoring account's group, the matches file private.
    const std::string dump = dir.file("DeviceDump.json");
    const std::string matches = dir.file("DeviceMatches.json");
    ASSERT_EQ(chown(dump.c_str(), static_cast<uid_t>(-1), 65534), 0);
    ASSERT_EQ(chmod(dump.c_str(), 0640), 0);
    ASSERT_EQ(chmod(matches.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(lstat(dump.c_str(), &before), 0);
    ASSERT_TRUE(signalAndWait(vornel, SIGUSR1));
    struct stat info {};
    ASSERT_EQ(lstat(dump.c_str(), &info), 0);
    EXPECT_NE(info.st_ino, before.st_ino);  // a new file, written anew
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_gid, 65534u);
    ASSERT_EQ(lstat(matches.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    ASSERT_EQ(lstat(matches.c_str(), &info), 0);  // written once more at the end
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(BadFilesTest, SighupWithTheProfilesPathADirectoryKeepsTheProfilesInForce) {
    DaemonProcess vornel({"-n", "-c", writeConfig()}, {}, ns.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    const auto cameraRuled = [&] {
        return ns.output("iptables -S VORNEL").find(std::string("--mac-source ") + kCameraMac) !=
               std::string::npos;
    };
    ASSERT_TRUE(cameraRuled()) << ns.output("iptables -S VORNEL");

    // The configuration, too, is no file to read now: the one in force stays.
    const std::string config = dir.file("vornel.yml");
    std::filesystem::remove(config);
    ASSERT_EQ(mkfifo(config.c_str(), 0644), 0);
    const std::string profiles = dir.file("DeviceProfiles.json");
    std::filesystem::remove(profiles);
    ASSERT_EQ(mkdir(profiles.c_str(), 0755), 0);
    ASSERT_TRUE(signalAndWait(vornel, SIGHUP));
    const std::string logged = vornel.stderrText();
    EXPECT_TRUE(logsInOrder(logged, {"Config: couldn't open, read or parse config file " + config +
                                         ": bad file: " + config,
                                     "Config: " + config + ": is a FIFO, not a regular file"}))
        << logged;
    EXPECT_TRUE(logsInOrder(logged, {"HostCache: Couldn't open " + profiles,
                                     "HostCache: " + profiles + ": is a directory"}))
        << logged;
    // A match run rewrites the rules from the profiles in force: the camera's are still there.
    ASSERT_TRUE(signalAndWait(vornel, SIGUSR1));
    EXPECT_TRUE(cameraRuled()) << ns.output("iptables -S VORNEL");
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
}

TEST_F(BadFilesTest, BlankProfilesFileAtSighupKeepsTheProfilesInForceAndAtStartUpIsNone) {
    const auto cameraRuled = [&] {
        return ns.output("iptables -S VORNEL").find(std::string("--mac-source ") + kCameraMac) !=
               std::string::npos;
    };
    // The profile's IPv4 set with the cached cloud address (the camera's MAC address is in a
    // set of its own, or in its rule where the kernel has no hash:mac).
    const auto cloudInSet = [&] {
        return ns.output("ipset list").find("203.0.113.10") != std::string::npos;
    };
    const std::string profiles = dir.file("DeviceProfiles.json");
    const std::string failed =
        "HostCache: failed to parse Device Profiles json data from " + profiles;
    struct Case {
        std::string name;
        std::string content;
    };
    const std::vector<Case> cases = {{"zero length", ""}, {"blanks only", " \n\t \r\n\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeGoodFiles();
        DaemonProcess vornel({"-n", "-c", writeConfig()}, {}, ns.name());
        ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
        ASSERT_TRUE(cameraRuled()) << ns.output("iptables -S VORNEL");
        ASSERT_TRUE(cloudInSet()) << ns.output("ipset list");
        EXPECT_EQ(vornel.stderrText().find(failed), std::string::npos);

        // Truncated in place, as an editor or a download that failed half way leaves it.
        dir.write("DeviceProfiles.json", c.content);
        ASSERT_TRUE(signalAndWait(vornel, SIGHUP));
        EXPECT_EQ(countOf(vornel.stderrText(), failed), 1u) << vornel.stderrText();
        // The next match run rewrites the rules from the profiles in force.
        ASSERT_TRUE(signalAndWait(vornel, SIGUSR1));
        EXPECT_TRUE(cameraRuled()) << ns.output("iptables -S VORNEL");
        EXPECT_TRUE(cloudInSet()) << ns.output("ipset list");
        vornel.signal(SIGTERM);
        EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();

        // Started with that file, the daemon has no profiles: no rule for the camera, whose
        // match is still in the matches file.
        ASSERT_EQ(ns.run("iptables -F VORNEL"), 0);
        DaemonProcess restarted({"-n", "-c", writeConfig()}, {}, ns.name());
        ASSERT_TRUE(restarted.waitForStderr(kLoopWaiting)) << restarted.stderrText();
        EXPECT_EQ(countOf(restarted.stderrText(), failed), 1u) << restarted.stderrText();
        ASSERT_TRUE(signalAndWait(restarted, SIGUSR1));
        EXPECT_FALSE(cameraRuled()) << ns.output("iptables -S VORNEL");
        restarted.signal(SIGTERM);
        EXPECT_EQ(restarted.waitForExit(), 0) << restarted.stderrText();
    }
}

}  // namespace
