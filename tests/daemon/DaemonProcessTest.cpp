// The daemon binary as a process: start-up, pid file, signals, privilege drop and failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/TestSupport.h"

using vornel::test::DaemonProcess;
using vornel::test::fileExists;
using vornel::test::readFile;
using vornel::test::TempDir;
using vornel::test::waitForProcessGone;

namespace {

constexpr const char* kLoopWaiting = "Vornel: Starting epoll event wait";

/// One "Name:\tvalue" line of /proc/PID/status.
std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
        }
    }
    return "";
}

/// Waits until the process blocks signal (its signal descriptor is set up).
bool waitForBlockedSignal(pid_t pid, int signal) {
    for (int i = 0; i < 500; ++i) {
        const std::string blocked = statusField(pid, "SigBlk");
        if (!blocked.empty() && ((std::stoull(blocked, nullptr, 16) >> (signal - 1)) & 1) != 0) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

class DaemonProcessTest : public testing::Test {
protected:
    void SetUp() override {
        // Daemon-mode starts fork twice; as subreaper the test can reap the detached daemon.
        prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
        // A LAN for the daemon's capture and multicast listeners.
        ASSERT_EQ(ns.run("ip link add lan0 type veth peer name lan0p"
                         " && ip addr add 192.168.50.1/24 dev lan0"
                         " && ip link set lan0 up && ip link set lan0p up"),
                  0);
    }

    /// A configuration that keeps every file inside the test's directory.
    std::string writeConfig(const std::string& extra = "") {
        return dir.write("vornel.yml",
                         "PidFile: " + pidFile() + "\nControlSocket: \"\"" +
                             "\nDeviceProfilesFile: " + dir.file("DeviceProfiles.json") +
                             "\nDnsCacheFile: \"\"\nFirewallRulesFile: \"\"\n"
                             "LanInterfaces: [lan0]\nDebugEvents: true\nMatchInterval: 60\n" +
                             extra);
    }
    std::string pidFile() const { return dir.file("vornel.pid"); }

    TempDir dir;
    vornel::test::NetworkNamespace ns;  // the daemon's sockets and conntrack stay in here
};

TEST_F(DaemonProcessTest, ForegroundRunsReloadsAndStopsCleanly) {
    const std::string config = writeConfig();
    // In the foreground the pid file is not checked, only written.
    dir.write("vornel.pid", std::to_string(getpid()));
    DaemonProcess vornel({"-n", "-c", config}, {}, ns.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    EXPECT_EQ(readFile(pidFile()), std::to_string(vornel.pid()));
    // Logged to standard error through syslog, with the program name and process id.
    EXPECT_NE(
        vornel.stderrText().find("[" + std::to_string(vornel.pid()) + "]: Vornel: Signal FD is: "),
        std::string::npos);

    // A reload with a broken file is logged and changes nothing else.
    dir.write("vornel.yml", "MatchInterval: [unclosed\n");
    vornel.signal(SIGHUP);
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Processing signal event SIGHUP"));
    ASSERT_TRUE(
        vornel.waitForStderr("Config: couldn't open, read or parse config file " + config + ": "))
        << vornel.stderrText();

    vornel.signal(SIGUSR1);
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Processing signal event SIGUSR1"));
    vornel.signal(SIGUSR2);
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Processing signal event SIGUSR2"));

    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    const std::string logged = vornel.stderrText();
    EXPECT_NE(logged.find("Vornel: Processing signal event SIGTERM"), std::string::npos);
    EXPECT_NE(logged.find("Vornel: Exiting"), std::string::npos);
    EXPECT_FALSE(fileExists(pidFile()));
}

TEST_F(DaemonProcessTest, SignalsArrivingTogetherAreAllHandled) {
    DaemonProcess vornel({"-n", "-c", writeConfig()}, {}, ns.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    // Both signals are pending before the loop looks: one readiness edge must bring both.
    vornel.signal(SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(vornel.pid(), &status, WUNTRACED), vornel.pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    vornel.signal(SIGHUP);
    vornel.signal(SIGTERM);
    vornel.signal(SIGCONT);
    EXPECT_EQ(vornel.waitForExit(std::chrono::seconds(10)), 0) << vornel.stderrText();
    const std::string logged = vornel.stderrText();
    const size_t reload = logged.find("Vornel: Processing signal event SIGHUP");
    const size_t stop = logged.find("Vornel: Processing signal event SIGTERM");
    ASSERT_NE(reload, std::string::npos) << logged;
    ASSERT_NE(stop, std::string::npos) << logged;
    EXPECT_LT(reload, stop);
}

TEST_F(DaemonProcessTest, DaemonModeHonoursALivePidFileAndReplacesAStaleOne) {
    // A process id that is certainly not running: a child that has already been reaped.
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    waitpid(gone, nullptr, 0);
    // A running copy of the daemon, in a network namespace and with files of its own.
    vornel::test::NetworkNamespace otherNs;
    ASSERT_EQ(otherNs.run("ip link add lan0 type veth peer name lan0p"
                          " && ip addr add 192.168.50.1/24 dev lan0"
                          " && ip link set lan0 up && ip link set lan0p up"),
              0);
    TempDir otherDir;
    const std::string otherConfig = otherDir.write(
        "vornel.yml", "PidFile: " + otherDir.file("vornel.pid") + "\nControlSocket: \"\"" +
                          "\nDeviceProfilesFile: \"\"\nMatchFile: \"\"\nDumpFile: \"\"\n"
                          "DnsCacheFile: \"\"\nFirewallRulesFile: \"\"\n"
                          "LanInterfaces: [lan0]\nDebugEvents: true\n");
    DaemonProcess running({"-n", "-c", otherConfig}, {}, otherNs.name());
    ASSERT_TRUE(running.waitForStderr(kLoopWaiting)) << running.stderrText();

    struct Case {
        std::string name;
        std::string pidContent;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"names a running copy of the daemon", std::to_string(running.pid()), true},
        // After a crash and a reboot the number may belong to any other program.
        {"names a running process of another program", std::to_string(getpid()), false},
        {"names a process that is gone", std::to_string(gone), false},
        {"is empty", "", false},
        {"holds only blanks", "  \n\t", false},
        {"holds no number", "12ab", false},
    };
    const std::string config = writeConfig();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("vornel.pid", c.pidContent);
        DaemonProcess starter({"-c", config}, {}, ns.name());
        if (c.refused) {
            EXPECT_EQ(starter.waitForExit(), 1);
            EXPECT_NE(starter.stderrText().find("Pid file " + pidFile() +
                                                " exists and contains PID of a running process \n"),
                      std::string::npos)
                << starter.stderrText();
            EXPECT_EQ(readFile(pidFile()), c.pidContent);
            continue;
        }
        EXPECT_EQ(starter.waitForExit(), 0) << starter.stderrText();
        // The detached daemon replaces the stale file with its own id.
        pid_t daemon = 0;
        for (int i = 0; i < 200 && daemon <= 0; ++i) {
            std::istringstream(readFile(pidFile())) >> daemon;
            // Until the detached daemon has written it, the file holds what the case put there.
            if (daemon <= 0 || std::to_string(daemon) == c.pidContent) {
                daemon = 0;
                usleep(20000);
            }
        }
        ASSERT_GT(daemon, 0);
        EXPECT_NE(daemon, starter.pid());
        // Its working folder is its root folder. Compared as files, since a path read from /proc
        // is relative to the reader's root, which differs when the test runs in a chroot.
        EXPECT_TRUE(std::filesystem::equivalent("/proc/" + std::to_string(daemon) + "/cwd",
                                                "/proc/" + std::to_string(daemon) + "/root"));
        // Signals are only taken once the loop's signal descriptor exists; before that SIGTERM
        // would simply kill it.
        ASSERT_TRUE(waitForBlockedSignal(daemon, SIGTERM));
        ASSERT_EQ(kill(daemon, SIGTERM), 0);
        EXPECT_TRUE(waitForProcessGone(daemon));
        EXPECT_FALSE(fileExists(pidFile()));
    }
}

TEST_F(DaemonProcessTest, UsageLineOnUnknownOption) {
    DaemonProcess vornel({"-x"}, {}, ns.name());
    EXPECT_EQ(vornel.waitForExit(), 0);
    EXPECT_EQ(vornel.stdoutText(),
              "Vornel usage: -d/--debug -n/--nodaemon -c/--configfile <filename>\n");
}

TEST_F(DaemonProcessTest, VersionOptionPrintsTheVersionAndExitsZero) {
    // Printed before any configuration is read: the file named here does not exist.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-V"}, {"--version"}, {"-n", "-c", "/nonexistent.yml", "-V"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        DaemonProcess vornel(args, {}, ns.name());
        EXPECT_EQ(vornel.waitForExit(), 0);
        EXPECT_EQ(vornel.stdoutText(), std::string("vornel ") + VORNEL_VERSION + "\n");
        EXPECT_EQ(vornel.stderrText(), "");
    }
}

TEST_F(DaemonProcessTest, MissingConfigurationExitsWithStatusOne) {
    const std::string missing = dir.file("absent.yml");
    DaemonProcess vornel({"-n", "-c", missing}, {}, ns.name());
    EXPECT_EQ(vornel.waitForExit(), 1);
    EXPECT_EQ(
        vornel.stdoutText().rfind("Couldn't open, read or parse config file " + missing + ": ", 0),
        0u)
        << vornel.stdoutText();
    EXPECT_NE(vornel.stderrText().find("Config: couldn't open, read or parse config file " +
                                       missing + ": "),
              std::string::npos)
        << vornel.stderrText();
    EXPECT_FALSE(fileExists(pidFile()));
}

TEST_F(DaemonProcessTest, PrivilegeDropKeepsOnlyTheNetworkCapabilities) {
    const std::string config = writeConfig("User: nobody\nGroup: nogroup\n");
    // A process that changed its user cannot be inspected by LeakSanitizer at exit.
    DaemonProcess vornel({"-n", "-c", config}, {"ASAN_OPTIONS=detect_leaks=0"}, ns.name());
    ASSERT_TRUE(
        vornel.waitForStderr("Vornel: Dropped process privileges to user nobody and group nogroup"))
        << vornel.stderrText();
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting));

    EXPECT_EQ(statusField(vornel.pid(), "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(statusField(vornel.pid(), "Gid"), "65534\t65534\t65534\t65534");
    // CAP_NET_ADMIN (12) and CAP_NET_RAW (13), also inheritable and ambient so that the
    // programs the daemon runs hold them, and nothing else even in the bounding set.
    for (const std::string set : {"CapPrm", "CapEff", "CapInh", "CapAmb", "CapBnd"}) {
        EXPECT_EQ(statusField(vornel.pid(), set), "0000000000003000") << set;
    }
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
}

}  // namespace
