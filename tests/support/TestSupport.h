#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace vornel::test {

/// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return Path; }
    /// Full path of name inside the directory.
    std::string file(const std::string& name) const;
    /// Writes content to name inside the directory and returns its full path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string Path;
};

std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

/// Configuration lines that keep the daemon's pid, profiles, matches, dump, DNS cache and rules
/// files and its control socket in dir, under the names the tests use: vornel.pid,
/// DeviceProfiles.json, DeviceMatches.json, DeviceDump.json, DnsCache.json, iptables.rules and
/// control.sock.
std::string stateFilesConfig(const TempDir& dir);

/// A DNS query with Id for Name, type AAAA, as a stub resolver writes it (no EDNS).
std::string aaaaQuery(uint16_t Id, const std::string& Name);

/// Writes into dir what an earlier run left that knew the camera (02:00:00:00:00:10 at
/// 192.168.50.10): its profile, allowing Endpoints, its match, and a cached answer that gave
/// cloud.vistacam.example the address CloudAddress, a day from expiry.
void writeKnownCamera(const TempDir& dir, const std::vector<std::string>& Endpoints,
                      const std::string& CloudAddress);

/// Fixture base: syslog also writes to standard error, so that LogCapture sees what is logged.
class LoggingTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

/// Fixture base that also pins the clock at kStart, for exact expiry boundaries.
class PinnedClockTest : public LoggingTest {
protected:
    static constexpr time_t kStart = 1800000000;
    void SetUp() override;
    void TearDown() override;
};

/// Copies what syslog writes to standard error (LOG_PERROR) while it is alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    /// Everything logged so far; ends the capture.
    std::string text();

private:
    bool Capturing = true;
};

/// The messages of a log that syslog copied to standard error, one per line, without its
/// "name[pid]: " in front: for tests that check a message's whole text.
std::vector<std::string> logMessages(const std::string& log);

/// The daemon binary run as a child process with its standard output and error captured.
/// A process still running when the object goes is killed.
class DaemonProcess {
public:
    /// Runs the daemon with args; inside the network namespace named Netns unless "".
    explicit DaemonProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnvironment = {},
                           const std::string& Netns = "");
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return Pid; }
    void signal(int signal) const;

    /// Waits until standard error holds text; false on time-out or when the process ended
    /// without writing it.
    bool waitForStderr(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Waits for the process to end; its exit status, or -1 on time-out or death by signal.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /// Everything the process wrote so far.
    std::string stdoutText();
    std::string stderrText();

private:
    void readAvailable(int timeoutMs);
    /// Reads until the pipes hold nothing more.
    void readAll();

    pid_t Pid = -1;
    bool Reaped = false;
    int StdoutFd = -1;
    int StderrFd = -1;
    std::string Stdout;
    std::string Stderr;
};

/// A network namespace of the test's own ("ip netns add"), deleted with everything in it when
/// the object goes. Names start with "vornel-t-" so that the test command can sweep up what a
/// crashed test left behind.
class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return Name; }
    /// Runs a shell command inside the namespace; its exit status.
    int run(const std::string& command) const;
    /// Standard output of a shell command run inside the namespace.
    std::string output(const std::string& command) const;

private:
    std::string Name;
};

/// The servers on the internet wireCameraNetwork builds: the camera's cloud, learnt from its
/// name's record, and a server no profile allows.
inline constexpr const char* kCameraCloud = "203.0.113.11";
inline constexpr const char* kCameraElsewhere = "203.0.113.20";
/// Both ends of a long-lived, mostly idle TCP connection such as a camera's cloud channel.
inline const std::string kTricklePeer =
    std::string(VORNEL_SOURCE_DIR) + "/tests/support/trickle-peer.py";

/// Wires the camera's small network: router's lan0 (192.168.50.1/24) to device's eth0
/// (02:00:00:00:00:10 at 192.168.50.10, default route through the router) and router's wan0
/// (198.51.100.2/24, forwarding on) to internet's uplink0 (198.51.100.1/24), whose loopback holds
/// the servers kCameraCloud and kCameraElsewhere. With Backend "iptables" the VORNEL chains also
/// hang off FORWARD for traffic from lan0. 0 when every step succeeded.
int wireCameraNetwork(const NetworkNamespace& router, const NetworkNamespace& device,
                      const NetworkNamespace& internet, const std::string& Backend);

/// A socket descriptor, closed when the object goes.
class Socket {
public:
    explicit Socket(int fd = -1) : Fd(fd) {}
    Socket(Socket&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
    Socket& operator=(Socket&&) = delete;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();
    int fd() const { return Fd; }

private:
    int Fd;
};

/// How often part occurs in text.
size_t countOf(const std::string& text, const std::string& part);

/// Moves the calling thread into a network namespace while it lives, and back afterwards.
class EnterNamespace {
public:
    explicit EnterNamespace(const NetworkNamespace& ns);
    ~EnterNamespace();
    EnterNamespace(const EnterNamespace&) = delete;
    EnterNamespace& operator=(const EnterNamespace&) = delete;

private:
    int Original = -1;
};

/// A program run in the background inside a network namespace with its output in a file, ended
/// by its PID when the object goes (SIGTERM, then SIGKILL after 10 s). Should the test process
/// die first, the kernel ends it too.
class NamespaceProcess {
public:
    NamespaceProcess(const NetworkNamespace& ns, const std::vector<std::string>& args,
                     std::string outputFile);
    ~NamespaceProcess() { stop(); }
    NamespaceProcess(const NamespaceProcess&) = delete;
    NamespaceProcess& operator=(const NamespaceProcess&) = delete;

    /// Ends the process and reaps it.
    void stop();
    /// Whether the process has ended (and is reaped).
    bool reaped();
    /// Waits until the output holds text; false when the process ended or the time-out went by.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string output() const { return readFile(Output); }

private:
    std::string Output;
    pid_t Pid = -1;
    bool Reaped = false;
};

/// Runs a shell command on the host; its exit status.
int shell(const std::string& command);

/// Waits for any process (not only a child) to disappear; false on time-out.
/// The copies of device reports a daemon with debugging writes in Folder (its UploadCopyFolder,
/// by default /tmp): remembers those there already, so that a test can find its own among
/// those written since (other tests may write theirs meanwhile), and removes the ones it took
/// at the end.
class DeviceReportCopies {
public:
    explicit DeviceReportCopies(std::string Folder = "/tmp");
    ~DeviceReportCopies();
    DeviceReportCopies(const DeviceReportCopies&) = delete;
    DeviceReportCopies& operator=(const DeviceReportCopies&) = delete;

    /// The copies written since construction whose text holds Marker, in name order.
    std::vector<std::string> takeWith(const std::string& Marker);

private:
    std::vector<std::string> list() const;
    std::string Folder;
    std::vector<std::string> Before;
    std::vector<std::string> Taken;
};

bool waitForProcessGone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vornel::test
