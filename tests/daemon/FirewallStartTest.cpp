// A firewall backend that cannot work here stops the start with a message that names the
// backend and what is missing, removes the pid file and exits with status 1: never the silent
// exit(3) that libnftables makes when its netlink socket does not open, and never a daemon that
// runs on and fails at every rules load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

using vornel::test::fileExists;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::stateFilesConfig;
using vornel::test::TempDir;

namespace {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;  // the filter below is written for these two
#endif

/// Makes socket(AF_NETLINK, ..., NETLINK_NETFILTER) fail with EPROTONOSUPPORT, as on a kernel
/// without nfnetlink; every other call goes through. Inherited by what the process executes.
bool refuseNetfilterSockets() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_NETFILTER, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPROTONOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

std::string ipCommand() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "ip";
}

struct Outcome {
    int Status = -1;  ///< exit status; -1 when it did not end by itself within the time
    std::string Log;
};

/// Runs the daemon in the foreground inside Netns with PATH set to Path, its standard error in
/// LogFile, through the seccomp filter when Refuse is set; ends it after Limit.
Outcome runDaemon(const NetworkNamespace& Netns, const std::string& Config,
                  const std::string& LogFile, const std::string& Path, bool Refuse,
                  std::chrono::seconds Limit) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int log = open(LogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0 || dup2(log, STDERR_FILENO) < 0 || dup2(log, STDOUT_FILENO) < 0 ||
            (Refuse && !refuseNetfilterSockets())) {
            _exit(120);
        }
        const std::string ip = ipCommand();
        const std::string pathEntry = "PATH=" + Path;
        std::vector<const char*> argv = {ip.c_str(),    "netns", "exec", Netns.name().c_str(),
                                         VORNEL_BINARY, "-n",    "-c",   Config.c_str(),
                                         nullptr};
        const char* envp[] = {pathEntry.c_str(), nullptr};
        execve(ip.c_str(), const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp));
        _exit(121);
    }
    Outcome outcome;
    const auto end = std::chrono::steady_clock::now() + Limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            outcome.Log = readFile(LogFile);
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    outcome.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.Log = readFile(LogFile);
    return outcome;
}

TEST(FirewallStartTest, AMissingNeedOfTheChosenBackendStopsTheStartSayingWhat) {
    if (kAuditArch == 0) {
        GTEST_SKIP() << "no seccomp filter for this architecture";
    }
    struct Case {
        const char* backend;
        bool refuseNetfilter;
        const char* path;
        const char* missing;
    };
    const std::vector<Case> cases = {
        // What a kernel without nfnetlink, or a service manager that allows no such socket,
        // does: libnftables would call exit(3) in its context's constructor.
        {"nftables", true, "/usr/sbin:/usr/bin:/sbin:/bin",
         "the netfilter netlink socket cannot be opened (Protocol not supported)"},
        {"iptables", true, "/usr/sbin:/usr/bin:/sbin:/bin",
         "the netfilter netlink socket cannot be opened (Protocol not supported)"},
        // The iptables programs are not installed (an OpenWrt image with fw4 only).
        {"iptables", false, "/nonexistent", "iptables is not found on PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.backend) + ": " + c.missing);
        NetworkNamespace ns;
        TempDir dir;
        const std::string config =
            dir.write("vornel.yml", stateFilesConfig(dir) + "FirewallBackend: " + c.backend +
                                        "\nMatchInterval: 600\nDeviceReportInterval: 0\n"
                                        "TrafficReportInterval: 0\nDebugEvents: true\n");
        const Outcome outcome = runDaemon(ns, config, dir.file("stderr.log"), c.path,
                                          c.refuseNetfilter, std::chrono::seconds(10));
        EXPECT_EQ(outcome.Status, 1) << outcome.Log;
        EXPECT_NE(outcome.Log.find(std::string("Vornel: Stopping on error: FirewallBackend ") +
                                   c.backend + " cannot enforce here: " + c.missing),
                  std::string::npos)
            << outcome.Log;
        EXPECT_FALSE(fileExists(dir.file("vornel.pid")));
    }
}

}  // namespace
