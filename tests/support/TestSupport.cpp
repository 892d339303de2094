/*
 * Gives tests that run the real daemon their surroundings: temporary state files, captured logs,
 * child processes, and small networks built from namespaces with the ip tool. Most helpers are
 * objects that acquire something in the constructor and release it in the destructor, so a failing
 * test still cleans up. The process classes poll against a steady-clock deadline and remember when
 * they have reaped their child, because a PID can be reaped only once and may be reused
 * afterwards. Output of the daemon arrives through pipes that are read only while a caller waits
 * or asks for text, whereas background programs write to a file.
 */
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/Clock.h"

extern char** environ;

namespace vornel::test {

TempDir::TempDir() {
    // mkdtemp() replaces the six X characters in place, so it needs a writable buffer; afterwards
    // pattern holds the name of the directory it made.
    std::string pattern = "/tmp/vornel-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    Path = pattern;
}

TempDir::~TempDir() {
    // The overload taking an error_code does not throw on file system errors; an exception leaving
    // a destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
}

std::string TempDir::file(const std::string& name) const {
    return Path + "/" + name;
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string full = file(name);
    std::ofstream out(full, std::ios::trunc);
    out << content;
    return full;
}

std::string aaaaQuery(uint16_t Id, const std::string& Name) {
    // The ID goes out high byte first, as DNS wants it: 0x1234 becomes the bytes 0x12 and 0x34.
    std::string query = {static_cast<char>(Id >> 8), static_cast<char>(Id & 0xff)};
    // The length is given explicitly because the bytes include zeros, at which a plain C string
    // would end.
    query += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    size_t start = 0;
    // Writes each label behind its length: "cloud.example" becomes 5 "cloud" 7 "example". After
    // the last label find() returns npos, which min() turns into the name's size; start then
    // passes the size and the loop ends.
    while (start <= Name.size()) {
        const size_t end = std::min(Name.find('.', start), Name.size());
        query += static_cast<char>(end - start);
        query += Name.substr(start, end - start);
        start = end + 1;
    }
    // The first zero byte is the empty label that ends the name, so the loop above does not write
    // one.
    query += std::string("\x00\x00\x1c\x00\x01", 5);
    return query;
}

// The three files depend on each other: the match refers to the profile by the same UUID, so a
// change to it must be made in both places.
void writeKnownCamera(const TempDir& dir, const std::vector<std::string>& Endpoints,
                      const std::string& CloudAddress) {
    dir.write(
        "DeviceProfiles.json",
        nlohmann::json::array({{{"DeviceProfileUuid", "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6"},
                                {"DeviceProfileVersion", 1},
                                {"Manufacturer", "Vistacam"},
                                {"Model", " HD"},
                                {"Identifiers", {{{"MustMatch", {{"DhcpHostname", "ipcam-*"}}}}}},
                                {"AllowedEndpoints", Endpoints}}})
            .dump(4));
    dir.write("DeviceMatches.json", R"([{
            "DeviceProfileUuid": "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6",
            "Ipv4Address": "192.168.50.10", "Ipv6Address": "",
            "MacAddress": "02:00:00:00:00:10", "SsdpManufacturer": "", "SsdpModelName": "" }])");
    // Counted from the system's time, not from Clock: 86400 seconds ahead is one day.
    const long expiry = static_cast<long>(time(nullptr)) + 86400;
    dir.write(
        "DnsCache.json",
        nlohmann::json{{"AddressRecords", {{"cloud.vistacam.example", {{CloudAddress, expiry}}}}},
                       {"CnameRecords", nlohmann::json::object()}}
            .dump(4));
}

// The text ends with a newline, so a caller can append further settings directly.
std::string stateFilesConfig(const TempDir& dir) {
    return "PidFile: " + dir.file("vornel.pid") +
           "\nDeviceProfilesFile: " + dir.file("DeviceProfiles.json") +
           "\nMatchFile: " + dir.file("DeviceMatches.json") +
           "\nDumpFile: " + dir.file("DeviceDump.json") +
           "\nDnsCacheFile: " + dir.file("DnsCache.json") +
           "\nFirewallRulesFile: " + dir.file("iptables.rules") +
           "\nControlSocket: " + dir.file("control.sock") + "\n";
}

// A file that cannot be opened reads as empty text; use fileExists() where the difference matters.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool fileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

void LoggingTest::SetUp() {
    // LOG_PID puts "[pid]: " in front of the message, and logMessages() relies on it to find where
    // the message starts.
    openlog("vornel_tests", LOG_PID | LOG_PERROR, LOG_UUCP);
}

void LoggingTest::TearDown() {
    closelog();
}

void PinnedClockTest::SetUp() {
    LoggingTest::SetUp();
    Clock::pin(kStart);
}

void PinnedClockTest::TearDown() {
    // The pin does not belong to the fixture object, so without this call kStart would carry over
    // into the next test.
    Clock::pin(0);
    LoggingTest::TearDown();
}

LogCapture::LogCapture() {
    // GoogleTest allows one capture of standard error at a time, so two LogCapture objects must
    // not be capturing together.
    testing::internal::CaptureStderr();
}

LogCapture::~LogCapture() {
    // A capture that text() did not end is ended here, or the next one could not start.
    if (Capturing) {
        testing::internal::GetCapturedStderr();
    }
}

// Call this once per object: fetching the text also ends GoogleTest's capture, and the cleared
// flag tells the destructor so.
std::string LogCapture::text() {
    Capturing = false;
    return testing::internal::GetCapturedStderr();
}

std::vector<std::string> logMessages(const std::string& log) {
    std::vector<std::string> messages;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // Only the first "]: " counts as the header's end: "vornel_tests[42]: a [b]: c" gives "a
        // [b]: c". A line without one is kept whole.
        const size_t header = line.find("]: ");
        messages.push_back(header == std::string::npos ? line : line.substr(header + 3));
    }
    return messages;
}

DaemonProcess::DaemonProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& extraEnvironment,
                             const std::string& Netns) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe ends out of the daemon; the copies that dup2 makes as
    // descriptors 1 and 2 do not carry the flag and survive.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    // "ip netns exec" enters the namespace and then executes the daemon in its own process.
    std::vector<std::string> argStrings;
    if (!Netns.empty()) {
        argStrings = {"ip", "netns", "exec", Netns};
    }
    argStrings.push_back(VORNEL_BINARY);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // These pointers lead into argStrings, which must not change from here until the spawn. The
    // same holds for envp and envStrings below.
    std::vector<char*> argv;
    for (auto& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envStrings.emplace_back(*entry);
    }
    envStrings.insert(envStrings.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const int rc = posix_spawnp(&Pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends: while it held them, reading would never reach the
    // end of the pipes, even after the daemon exited.
    close(out[1]);
    close(err[1]);
    StdoutFd = out[0];
    StderrFd = err[0];
    if (rc != 0) {
        throw std::runtime_error("posix_spawn failed");
    }
}

DaemonProcess::~DaemonProcess() {
    // Once reaped, the PID may belong to another process, so it must not be signalled.
    if (!Reaped && Pid > 0) {
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
    }
    if (StdoutFd >= 0) {
        close(StdoutFd);
    }
    if (StderrFd >= 0) {
        close(StderrFd);
    }
}

void DaemonProcess::signal(int signal) const {
    kill(Pid, signal);
}

// Does one round: waits up to timeoutMs for either pipe, then takes at most one buffer from each
// that is ready. Callers loop for more.
void DaemonProcess::readAvailable(int timeoutMs) {
    // A pipe that reached its end is set to -1, which poll() skips.
    pollfd fds[2] = {{StdoutFd, POLLIN, 0}, {StderrFd, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) {
        return;
    }
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP matters as well: an empty pipe whose writers are gone may report only that, and
        // the read returning 0 is what gets the descriptor closed.
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        int& fd = i == 0 ? StdoutFd : StderrFd;
        const ssize_t length = read(fd, buffer, sizeof buffer);
        if (length > 0) {
            (i == 0 ? Stdout : Stderr).append(buffer, static_cast<size_t>(length));
        } else {
            close(fd);
            fd = -1;
        }
    }
}

bool DaemonProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Searches everything collected since the start, so text that came before this call counts at
    // once.
    while (Stderr.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        readAvailable(50);
        // The daemon may have written its last lines between the read above and its exit, so the
        // pipes are read again before the final answer.
        if (!Reaped && waitpid(Pid, nullptr, WNOHANG) == Pid) {
            Reaped = true;
            readAvailable(0);
            return Stderr.find(text) != std::string::npos;
        }
    }
    return true;
}

int DaemonProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(Pid, &status, WNOHANG) == Pid) {
            Reaped = true;
            // Output can still sit in the pipes after the exit, so both are read to their end. The
            // deadline still applies, as a surviving descendant of the daemon may hold them open.
            while ((StdoutFd >= 0 || StderrFd >= 0) && std::chrono::steady_clock::now() < end) {
                readAvailable(50);
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Reading while waiting also keeps the daemon from blocking on a full pipe, which would
        // stop it from ever exiting.
        readAvailable(50);
    }
    return -1;
}

void DaemonProcess::readAll() {
    // One read takes at most a buffer's worth: a chatty daemon leaves more in the pipes.
    for (;;) {
        // A round that adds nothing ends the loop: with 10000 bytes waiting in one pipe, rounds of
        // 4096, 4096 and 1808 bytes are followed by an empty one.
        const size_t before = Stdout.size() + Stderr.size();
        readAvailable(0);
        if (Stdout.size() + Stderr.size() == before) {
            return;
        }
    }
}

std::string DaemonProcess::stdoutText() {
    readAll();
    return Stdout;
}

std::string DaemonProcess::stderrText() {
    readAll();
    return Stderr;
}

int shell(const std::string& command) {
    // system() returns a wait status, not the exit code: "exit 3" comes out as 3, and a shell
    // killed by a signal as -1.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

NetworkNamespace::NetworkNamespace() {
    static int counter = 0;
    // The PID separates test processes running side by side, the counter the namespaces within
    // one: the second in process 4242 is "vornel-t-4242-2".
    Name = "vornel-t-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    if (shell("ip netns add " + Name) != 0) {
        throw std::runtime_error("ip netns add " + Name + " failed");
    }
    // Loopback starts out down in a new namespace, and addresses placed on it need it up.
    run("ip link set lo up");
}

NetworkNamespace::~NetworkNamespace() {
    shell("ip netns del " + Name + " 2>/dev/null");
}

int NetworkNamespace::run(const std::string& command) const {
    // The command is wrapped in single quotes, so it must not contain any itself. The quotes leave
    // "&&" and redirections to the shell inside the namespace.
    return shell("ip netns exec " + Name + " sh -c '" + command + "'");
}

std::string NetworkNamespace::output(const std::string& command) const {
    const std::string full = "ip netns exec " + Name + " sh -c '" + command + "'";
    // pclose() runs as the deleter and waits for the command to end; its exit status is dropped.
    // If popen() fails, the pointer is null, the loop is skipped and the result is empty.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(full.c_str(), "r"), pclose);
    std::string text;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        text += buffer;
    }
    return text;
}

int wireCameraNetwork(const NetworkNamespace& router, const NetworkNamespace& device,
                      const NetworkNamespace& internet, const std::string& Backend) {
    // The router goes first because it creates both veth pairs, putting eth0 and uplink0 into the
    // other two namespaces, where the later steps configure them.
    if (const int status =
            router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                       " && ip link add wan0 type veth peer name uplink0 netns " + internet.name() +
                       " && ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up"
                       " && ip addr add 198.51.100.2/24 dev wan0 && ip link set wan0 up"
                       " && ip route add 203.0.113.0/24 via 198.51.100.1"
                       " && sysctl -qw net.ipv4.ip_forward=1");
        status != 0) {
        return status;
    }
    // Each chain is created before the rule that jumps to it, since iptables rejects a jump to an
    // unknown chain. Other Backend values add nothing here.
    if (Backend == "iptables") {
        if (const int status =
                router.run("iptables -N VORNEL && iptables -A FORWARD -i lan0 -j VORNEL"
                           " && ip6tables -N VORNEL"
                           " && ip6tables -A FORWARD -i lan0 -j VORNEL");
            status != 0) {
            return status;
        }
    }
    if (const int status =
            device.run("ip link set eth0 address 02:00:00:00:00:10"
                       " && ip addr add 192.168.50.10/24 dev eth0 && ip link set eth0 up"
                       " && ip route add default via 192.168.50.1");
        status != 0) {
        return status;
    }
    return internet.run(std::string("ip addr add 198.51.100.1/24 dev uplink0") +
                        " && ip link set uplink0 up && ip addr add " + kCameraCloud +
                        "/32 dev lo && ip addr add " + kCameraElsewhere +
                        "/32 dev lo && ip route add 192.168.50.0/24 via 198.51.100.2");
}

Socket::~Socket() {
    // A moved-from Socket holds -1, so a descriptor is closed by its last owner only.
    if (Fd >= 0) {
        close(Fd);
    }
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

EnterNamespace::EnterNamespace(const NetworkNamespace& ns) {
    // A network namespace is joined per thread, hence thread-self. This must be opened before
    // setns(), after which the same path would lead to the new namespace.
    Original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (Original < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
        throw std::runtime_error("cannot enter network namespace " + ns.name());
    }
    // The thread's membership keeps the namespace in use, so the descriptor is no longer needed.
    close(target);
}

EnterNamespace::~EnterNamespace() {
    // setns() moves the calling thread, so the object must be destroyed on the thread that created
    // it.
    setns(Original, CLONE_NEWNET);
    close(Original);
}

NamespaceProcess::NamespaceProcess(const NetworkNamespace& ns, const std::vector<std::string>& args,
                                   std::string outputFile)
    : Output(std::move(outputFile)) {
    std::vector<std::string> command = {"ip", "netns", "exec", ns.name()};
    command.insert(command.end(), args.begin(), args.end());
    // The argument list is built before fork(): in a child of a multi-threaded process, allocating
    // memory could hang on a lock that another thread held.
    std::vector<char*> argv;
    for (auto& arg : command) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    Pid = fork();
    if (Pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (Pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl(). If it died before that,
        // the child already has another parent and leaves by itself.
        if (getppid() != parent) {
            _exit(127);
        }
        const int out = open(Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        // "ip netns exec" enters the namespace and execs the program: the PID stays.
        execvp(argv[0], argv.data());
        // Reached only when execvp() fails. _exit() skips the exit handlers and buffered output
        // that the child copied from the test runner.
        _exit(127);
    }
}

bool NamespaceProcess::reaped() {
    // waitpid() reports the end of a child only once, so the result is kept in Reaped for later
    // calls.
    if (!Reaped && Pid > 0 && waitpid(Pid, nullptr, WNOHANG) == Pid) {
        Reaped = true;
    }
    return Reaped;
}

void NamespaceProcess::stop() {
    // Makes a repeated stop() harmless: the destructor calls it again after a test already has.
    if (Pid <= 0 || reaped()) {
        return;
    }
    kill(Pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reaped() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught or ignored, so a process that outlasted the 10 seconds ends now and
    // the blocking wait can return.
    if (!Reaped) {
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
        Reaped = true;
    }
}

bool NamespaceProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (output().find(text) != std::string::npos) {
            return true;
        }
        if (reaped()) {
            // Looks once more, because the text may have been written after the check above and
            // before the process ended.
            return output().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool waitForProcessGone(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // Reap it if it is ours (the test runner may be its subreaper).
        waitpid(pid, nullptr, WNOHANG);
        // Signal 0 only tests for existence. Other errors, such as EPERM, mean that the process is
        // still there, so only ESRCH counts as gone.
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

DeviceReportCopies::DeviceReportCopies(std::string folder)
    : Folder(std::move(folder)), Before(list()) {}

DeviceReportCopies::~DeviceReportCopies() {
    // Copies that takeWith() did not return are left alone, as they may belong to other tests.
    for (const auto& name : Taken) {
        std::filesystem::remove(name);
    }
}

std::vector<std::string> DeviceReportCopies::list() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(Folder)) {
        if (entry.path().filename().string().rfind("v1-uploaddevices-", 0) == 0) {
            found.push_back(entry.path());
        }
    }
    // Directory iteration has no set order, while set_difference() in takeWith() needs both lists
    // sorted.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> DeviceReportCopies::takeWith(const std::string& Marker) {
    const std::vector<std::string> after = list();
    std::vector<std::string> added;
    // With a and b there before and a, b, c and d now, this leaves c and d; if only d holds
    // Marker, d alone is returned. Before stays unchanged, so a later call can return d again.
    std::set_difference(after.begin(), after.end(), Before.begin(), Before.end(),
                        std::back_inserter(added));
    std::vector<std::string> taken;
    std::copy_if(
        added.begin(), added.end(), std::back_inserter(taken),
        [&](const std::string& name) { return readFile(name).find(Marker) != std::string::npos; });
    Taken.insert(Taken.end(), taken.begin(), taken.end());
    return taken;
}

}  // namespace vornel::test
