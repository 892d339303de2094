#include "daemon/ProcessFrame.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/InputFile.h"
#include "base/StateFile.h"
#include "daemon/Config.h"

namespace {

[[noreturn]] void throwSystemError(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void printUsageAndExit() {
    std::printf("Vornel usage: -d/--debug -n/--nodaemon -c/--configfile <filename>\n");
    std::fflush(stdout);
    std::exit(EXIT_SUCCESS);
}

[[noreturn]] void printVersionAndExit() {
    std::printf("vornel %s\n", VORNEL_VERSION);
    std::fflush(stdout);
    std::exit(EXIT_SUCCESS);
}

/// The process id a pid file holds: its first word, when that is a plain decimal number of a
/// process that is not this one; 0 otherwise (the file names no process).
pid_t pidOf(const std::string& Text) {
    std::istringstream words(Text);
    std::string word;
    words >> word;
    if (word.empty() || word.size() > 10 ||
        word.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const unsigned long long value = std::stoull(word);
    if (value == 0 || value > static_cast<unsigned long long>(INT32_MAX) ||
        static_cast<pid_t>(value) == getpid()) {
        return 0;
    }
    return static_cast<pid_t>(value);
}

/// The target of a /proc/.../exe link; "" when it cannot be read. A program replaced on disk
/// since it started (an upgrade) still counts as itself.
std::string executableOf(const std::string& ProcPath) {
    std::array<char, 4096> target{};
    const ssize_t length = readlink(ProcPath.c_str(), target.data(), target.size() - 1);
    if (length <= 0) {
        return "";
    }
    std::string path(target.data(), static_cast<size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
    }
    return path;
}

/// The command name of a process (/proc/.../comm); "" when it cannot be read.
std::string commandNameOf(const std::string& ProcPath) {
    const InputFile file = InputFile::read(ProcPath, 64);
    if (!file.ok()) {
        return "";
    }
    const size_t end = file.Text.find('\n');
    return file.Text.substr(0, end);
}

/// A pid file naming a running copy of this program stops the start; any other pid file is
/// stale and goes: one that names no process, or a process id that a later process of
/// another program has taken over after a crash or a reboot.
void checkPidFile(const Config& config) {
    if (config.PidFile.empty()) {
        return;
    }
    // Not through a link: the daemon never writes one there.
    const InputFile file = InputFile::read(config.PidFile, InputFile::kPidFileLimit, false);
    if (file.State == InputFile::Status::Missing) {
        return;
    }
    const pid_t pid = file.ok() ? pidOf(file.Text) : 0;
    const std::string procPath = "/proc/" + std::to_string(pid) + "/stat";
    if (config.Debug) {
        std::fprintf(stderr, "Checking if pid file %s exists\n", procPath.c_str());
    }
    if (pid > 0 && pid_runs_this_program(pid)) {
        throw std::runtime_error("Pid file " + config.PidFile +
                                 " exists and contains PID of a running process ");
    }
    if (config.Debug) {
        std::fprintf(stderr, "Deleting stale pid file %s\n", config.PidFile.c_str());
    }
    unlink(config.PidFile.c_str());
}

/// Points the standard descriptors at /dev/null. Left closed, their numbers would be reused by
/// the next descriptors opened, and anything written to "standard error" (by a library or a
/// program the daemon runs) would land in a socket or a state file.
void detachStandardDescriptors() {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (null < 0) {
            close(fd);
        } else if (null != fd) {
            dup2(null, fd);
        }
    }
    if (null > STDERR_FILENO) {
        close(null);
    }
}

size_t accountBufferSize() {
    const long passwdMax = sysconf(_SC_GETPW_R_SIZE_MAX);
    const long groupMax = sysconf(_SC_GETGR_R_SIZE_MAX);
    return static_cast<size_t>(
        std::max(passwdMax == -1 ? 16384 : passwdMax, groupMax == -1 ? 16384 : groupMax));
}

/// Runs a getpwnam_r-style look-up of Name, doubling the buffer while the entry does not fit
/// (ERANGE), up to kMaxAccountBuffer. Returns the look-up's result (0 or an error number) and
/// hands the entry to Take while its strings are alive.
template <typename Entry, typename Lookup, typename Take>
int lookupGrowing(Lookup lookup, const std::string& Name, size_t InitialSize, Take take) {
    std::vector<char> buffer(std::clamp<size_t>(InitialSize, 1, kMaxAccountBuffer));
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int rc = lookup(Name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < kMaxAccountBuffer) {
            buffer.resize(std::min(buffer.size() * 2, kMaxAccountBuffer));
            continue;
        }
        if (rc == 0 && found == nullptr) {
            return ENOENT;
        }
        if (rc == 0) {
            take(*found);
        }
        return rc;
    }
}

// What the daemon still needs after the drop: adding ipset elements, running the
// iptables-restore programs and reopening conntrack (CAP_NET_ADMIN), and its packet sockets
// (CAP_NET_RAW).
constexpr std::array<cap_value_t, 2> kKeptCapabilities = {CAP_NET_ADMIN, CAP_NET_RAW};

bool isKeptCapability(cap_value_t cap) {
    return std::find(kKeptCapabilities.begin(), kKeptCapabilities.end(), cap) !=
           kKeptCapabilities.end();
}

[[noreturn]] void capabilityFailure(const char* step) {
    const int error = errno;
    syslog(LOG_CRIT, "Vornel: Can't keep network capabilities: %s failed", step);
    throwSystemError(error, step);
}

/// While still root: no program the daemon runs can gain any other capability, and the
/// permitted set survives the change of user.
void prepareCapabilitiesForUserChange() {
    for (cap_value_t cap = 0; cap <= CAP_LAST_CAP; ++cap) {
        if (!isKeptCapability(cap) && CAP_IS_SUPPORTED(cap) && cap_drop_bound(cap) != 0) {
            capabilityFailure("cap_drop_bound");
        }
    }
    if (prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) {
        capabilityFailure("prctl(PR_SET_KEEPCAPS)");
    }
}

/// After the change of user: exactly the kept capabilities, effective, and inheritable and
/// ambient so that the programs the daemon runs hold them too.
void keepOnlyNetworkCapabilities() {
    std::unique_ptr<std::remove_pointer_t<cap_t>, decltype(&cap_free)> caps(cap_init(), cap_free);
    if (!caps) {
        capabilityFailure("cap_init");
    }
    for (const cap_flag_t flag : {CAP_PERMITTED, CAP_EFFECTIVE, CAP_INHERITABLE}) {
        if (cap_set_flag(caps.get(), flag, kKeptCapabilities.size(), kKeptCapabilities.data(),
                         CAP_SET) != 0) {
            capabilityFailure("cap_set_flag");
        }
    }
    if (cap_set_proc(caps.get()) != 0) {
        capabilityFailure("cap_set_proc");
    }
    for (const cap_value_t cap : kKeptCapabilities) {
        if (cap_set_ambient(cap, CAP_SET) != 0) {
            capabilityFailure("cap_set_ambient");
        }
    }
}

}  // namespace

void parse_commandline(int argc, char** argv, bool& debug, std::string& configfile, bool& daemon) {
    static const option longOptions[] = {
        {"debug", no_argument, nullptr, 'd'},
        {"nodaemon", no_argument, nullptr, 'n'},
        {"configfile", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'H'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    bool debugOption = debug;
    bool daemonOption = daemon;
    optind = 0;  // rescan from the start, also when called more than once
    int option;
    while ((option = getopt_long(argc, argv, "dnpfhVc:", longOptions, nullptr)) != -1) {
        switch (option) {
            case 'd':
                debugOption = true;
                break;
            case 'n':
                daemonOption = false;
                break;
            case 'c':
                configfile = optarg;
                break;
            case 'H':
                break;
            case 'V':
                printVersionAndExit();
            default:
                printUsageAndExit();
        }
    }
    debug = debugOption;
    daemon = daemonOption;
}

bool daemonize(Config& config) {
    checkPidFile(config);

    const pid_t pid = fork();
    if (pid < 0) {
        throwSystemError(errno, "fork");
    }
    if (pid > 0) {
        std::exit(EXIT_SUCCESS);
    }

    umask(022);
    syslog(LOG_INFO, "Vornel: Successfully started vornel client");
    if (setsid() < 0) {
        const int error = errno;
        syslog(LOG_ERR, "Vornel: Could not generate session ID for child process");
        throwSystemError(error, "setsid");
    }
    if (chdir("/") < 0) {
        const int error = errno;
        syslog(LOG_ERR, "Vornel: Could not change working directory to /");
        throwSystemError(error, "chdir");
    }
    detachStandardDescriptors();
    return true;
}

void write_pidfile(const std::string& path) {
    // Never through what is at the path: a link planted there by the daemon's user would
    // otherwise have root write the pid into the link's target.
    const StateFile::Result result = StateFile::writeText(path, std::to_string(getpid()));
    if (result == StateFile::Result::OpenFailed || result == StateFile::Result::WriteFailed) {
        const int error = errno;
        syslog(LOG_ERR, "Vornel: Error creating PID file %s", path.c_str());
        // Why, in a message of its own (a failed write has told already).
        if (result == StateFile::Result::OpenFailed) {
            syslog(LOG_ERR, "Vornel: %s: %s", path.c_str(), std::strerror(error));
        }
    }
}

bool pid_runs_this_program(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat info {};
    if (stat((proc + "/stat").c_str(), &info) != 0) {
        return false;  // no such process
    }
    const std::string own = executableOf("/proc/self/exe");
    const std::string other = executableOf(proc + "/exe");
    if (!own.empty() && !other.empty()) {
        return own == other;
    }
    // The link of a process of another user cannot be read without CAP_SYS_PTRACE (after the
    // daemon dropped to its user, say): its command name tells then.
    const std::string ownName = commandNameOf("/proc/self/comm");
    return !ownName.empty() && commandNameOf(proc + "/comm") == ownName;
}

void remove_leftover_temporaries(const Config& config) {
    for (const std::string* path : {&config.PidFile, &config.FirewallRulesFile, &config.MatchFile,
                                    &config.DumpFile, &config.DnsCacheFile}) {
        StateFile::removeLeftovers(*path);
    }
}

AccountIds lookup_account(const std::string& User, const std::string& Group, size_t InitialSize) {
    AccountIds ids;
    int rc = lookupGrowing<passwd>(getpwnam_r, User, InitialSize,
                                   [&](const passwd& entry) { ids.Uid = entry.pw_uid; });
    if (rc != 0) {
        syslog(LOG_CRIT, "Vornel: getpwnam_r");
        throwSystemError(rc, "getpwnam_r");
    }
    rc = lookupGrowing<group>(getgrnam_r, Group, InitialSize,
                              [&](const group& entry) { ids.Gid = entry.gr_gid; });
    if (rc != 0) {
        syslog(LOG_CRIT, "getgrnam_r");
        throwSystemError(rc, "getgrnam_r");
    }
    return ids;
}

bool drop_process_privileges(Config& config) {
    if (getuid() != 0) {
        syslog(LOG_ERR,
               "Vornel: Can't change user to %s as root privileges were previously dropped",
               config.User.c_str());
        throw std::runtime_error("Can't change user as no root privileges");
    }
    const AccountIds ids = lookup_account(config.User, config.Group, accountBufferSize());
    const uid_t uid = ids.Uid;
    const gid_t gid = ids.Gid;

    prepareCapabilitiesForUserChange();
    if (initgroups(config.User.c_str(), gid) != 0) {
        const int error = errno;
        syslog(LOG_CRIT, "Vornel: initgroups for user %s to %d failed", config.User.c_str(),
               static_cast<int>(gid));
        throwSystemError(error, "initgroups");
    }
    if (setgid(gid) != 0) {
        const int error = errno;
        syslog(LOG_CRIT, "Vornel: dropping privileges to %d failed", static_cast<int>(gid));
        throwSystemError(error, "setgid");
    }
    if (setuid(uid) != 0) {
        const int error = errno;
        syslog(LOG_CRIT, "Vornel: dropping privileges to %d failed", static_cast<int>(uid));
        throwSystemError(error, "setuid");
    }
    keepOnlyNetworkCapabilities();
    if (setuid(0) == 0) {
        syslog(LOG_CRIT, "Vornel: Managed to regain root privileges?");
        throwSystemError(EPERM, "setuid(0) succeeded");
    }
    syslog(LOG_NOTICE, "Vornel: Dropped process privileges to user %s and group %s",
           config.User.c_str(), config.Group.c_str());
    return true;
}

int setup_signal_fd(int fd) {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
        sigaddset(&signals, signal);
    }
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        throwSystemError(errno, "sigprocmask");
    }
    // Non-blocking, so that the loop can read every pending signal on one readiness edge.
    return signalfd(fd, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
}

bool add_epoll_filehandle(int epfd, std::map<int, iDeviceInfoSource*>& map,
                          iDeviceInfoSource& source) {
    const int fd = source.getFileHandle();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = fd;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event) != 0) {
        const int error = errno;
        syslog(LOG_ERR, "Vornel: Can't add file handle to epoll");
        throwSystemError(error, "epoll_ctl");
    }
    map[fd] = &source;
    return true;
}

void close_failed_filehandle(iDeviceInfoSource* source, int fd) {
    syslog(LOG_ERR, "Vornel: Closing file description without re-opening it %d", fd);
    if (source != nullptr) {
        source->releaseFileHandle();
    } else {
        close(fd);
    }
}
