#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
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

/// The daemon binary run as a child process with its standard output and error captured.
/// A process still running when the object goes is killed.
class DaemonProcess {
public:
    explicit DaemonProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnvironment = {});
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

    std::string stdoutText();
    std::string stderrText();

private:
    void readAvailable(int timeoutMs);

    pid_t Pid = -1;
    bool Reaped = false;
    int StdoutFd = -1;
    int StderrFd = -1;
    std::string Stdout;
    std::string Stderr;
};

/// Waits for any process (not only a child) to disappear; false on time-out.
bool waitForProcessGone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vornel::test
