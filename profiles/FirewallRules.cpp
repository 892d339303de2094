#include "profiles/FirewallRules.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "base/DropCounters.h"
#include "profiles/Ipset.h"

// POSIX leaves this declaration to the program; runProgram passes it on when the caller gives no
// environment.
extern char** environ;

namespace {

struct ProfileRuleParts {
    std::string MacSet;
    std::string Ipv4Set;
    std::string Ipv6Set;
    std::string Comment;
    std::string Target;
    bool Block = false;  ///< Target drops
};

/// The lines of one LAN interface; Source selects the profile's devices, either through its
/// MAC set or through one device's MAC address. When the rest is dropped, the first line
/// accepts the packets of connections already let through (and what belongs to them, such as
/// ICMP errors): a connection opened to an allowed address lives on when the address leaves
/// the set because its DNS record aged out; only new connections are checked against the sets.
/// It names the profile's devices, so that other devices' traffic still meets the router's own
/// rules. When the rest is only logged it would cut nothing, and is left out: every packet to
/// another destination is logged and goes on to the router's rules, as before.
void appendLines(std::string& text, const std::string& lan, const std::string& source,
                 const ProfileRuleParts& parts) {
    const std::string comment = " -m comment --comment \"" + parts.Comment + "\"\n";
    if (parts.Block) {
        text += "-A VORNEL -i " + lan + " " + source +
                " -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT" + comment;
    }
    text += "-A VORNEL -i " + lan + " --ipv4 " + source + " -m set --match-set " + parts.Ipv4Set +
            " dst -j ACCEPT" + comment;
    text += "-A VORNEL -i " + lan + " --ipv6 " + source + " -m set --match-set " + parts.Ipv6Set +
            " dst -j ACCEPT" + comment;
    if (parts.Block) {
        text += "-A VORNEL -i " + lan + " " + source + " -j " + parts.Target + comment;
        return;
    }
    // Logging: a rule without a target counts every packet, the log rule only writes so many
    // lines of them.
    text += "-A VORNEL -i " + lan + " " + source + comment;
    text += "-A VORNEL -i " + lan + " " + source + " -m limit --limit " +
            std::to_string(FirewallRules::kLogPerMinute) + "/min --limit-burst " +
            std::to_string(FirewallRules::kLogBurst) + " -j " + parts.Target + comment;
}

/// Runs one program to its end; its wait status, -1 when it could not be started, or the
/// status of an exit with 127 when the program could not be executed. Without Environment the
/// program is looked for in $PATH and gets this process's environment; with it, the first
/// argument is the program's path and Environment its whole environment.
/// With Output, the program's standard output is read into it (its standard error goes to
/// /dev/null).
int runProgram(const std::vector<std::string>& arguments,
               const std::vector<std::string>* environment = nullptr,
               std::string* output = nullptr) {
    if (arguments.empty() || arguments[0].empty()) {
        return 127 << 8;
    }
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment != nullptr) {
        for (const auto& variable : *environment) {
            envp.push_back(const_cast<char*>(variable.c_str()));
        }
        envp.push_back(nullptr);
    }
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t child = -1;
    const int rc = environment != nullptr
                       ? posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data())
                       : posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        close(pipeFds[1]);
        if (rc == 0) {
            std::array<char, 4096> chunk{};
            for (;;) {
                const ssize_t got = read(pipeFds[0], chunk.data(), chunk.size());
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    break;
                }
                output->append(chunk.data(), static_cast<size_t>(got));
            }
        }
        close(pipeFds[0]);
    }
    if (rc == ENOENT || rc == EACCES || rc == ENOEXEC) {
        return 127 << 8;
    }
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

/// Logs what went wrong in the two restores (iptables-restore first, then ip6tables-restore),
/// each result a wait status as runProgram gives it; true when both succeeded.
bool reportRestores(const std::array<int, 2>& results) {
    const auto any = [&results](auto test) {
        return std::any_of(results.begin(), results.end(), test);
    };
    if (any([](int result) { return result == -1; })) {
        syslog(LOG_ERR, "HostCache: Could not create child process for 'system' call");
    }
    if (any([](int result) {
            return result != -1 && WIFEXITED(result) && WEXITSTATUS(result) == 127;
        })) {
        syslog(LOG_ERR,
               "HostCache: Shell could not be executed in child process for 'system' call");
    }
    if (results[0] != 0) {
        syslog(LOG_ERR, "HostCache: iptables-restore existing with code %d", results[0]);
    }
    if (results[1] != 0) {
        syslog(LOG_ERR, "HostCache: ip6tables-restore existing with code %d", results[1]);
    }
    return results[0] == 0 && results[1] == 0;
}

constexpr std::array<const char*, 2> kRestorePrograms = {"iptables-restore", "ip6tables-restore"};
constexpr std::array<const char*, 2> kListPrograms = {"iptables", "ip6tables"};

/// The whole environment of the programs run by absolute path.
std::vector<std::string> programEnvironment(const std::string& LockFile) {
    std::string path = "PATH=";
    for (const char* folder : FirewallRules::kProgramFolders) {
        path += path.size() > 5 ? ":" : "";
        path += folder;
    }
    std::vector<std::string> environment = {path, "LC_ALL=C"};
    if (!LockFile.empty()) {
        environment.push_back("XTABLES_LOCKFILE=" + LockFile);
    }
    return environment;
}

}  // namespace

// A description of TV "Den" comes out as TV Den. The cast is needed because std::iscntrl is
// undefined for negative char values, which bytes above 127 can be.
std::string FirewallRules::commentText(const std::string& Description) {
    std::string comment;
    for (const char c : Description) {
        if (c != '"' && c != '\\' && std::iscntrl(static_cast<unsigned char>(c)) == 0) {
            comment += c;
        }
    }
    return comment;
}

// A UUID of the usual 8-4-4-4-12 form loses its first group in getIpsetName, which leaves 24
// digits; with a prefix such as "Vorsrc-" the name has 31 characters.
bool FirewallRules::isSafeSetName(const std::string& Name) {
    return !Name.empty() && Name.size() <= Ipset::kMaxNameLength &&
           std::all_of(Name.begin(), Name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
           });
}

// Six pairs and five colons make 17 characters, with the colons at indexes 2, 5, 8, 11 and 14,
// where i % 3 is 2.
bool FirewallRules::isMacText(const std::string& Text) {
    if (Text.size() != 17) {
        return false;
    }
    for (size_t i = 0; i < Text.size(); ++i) {
        const bool separator = i % 3 == 2;
        if (separator ? Text[i] != ':' : std::isxdigit(static_cast<unsigned char>(Text[i])) == 0) {
            return false;
        }
    }
    return true;
}

std::string FirewallRules::Text(const std::vector<const DeviceProfile*>& Profiles,
                                const std::set<std::string>& PerHostProfiles,
                                const std::vector<std::string>& LanInterfaces, bool BlockTraffic,
                                bool Debug) {
    std::string text = "*filter\n:VORNEL - [0:0]\n";
    for (const DeviceProfile* profile : Profiles) {
        const std::string& uuid = profile->Uuid;
        if (Debug) {
            syslog(LOG_DEBUG,
                   "Iptables: Processing Device Profile %s with endpoints? %sand with hosts "
                   "associated? %s",
                   uuid.c_str(), profile->HasAllowedEndpoints ? "true" : "false",
                   profile->Hosts.empty() ? "false" : "true");
        }
        if (!profile->takesPart()) {
            continue;
        }
        const ProfileRuleParts parts{
            getIpsetName(uuid, true, false),    getIpsetName(uuid, false, true),
            getIpsetName(uuid, false, false),   commentText(profile->Description),
            BlockTraffic ? "DROP" : kLogTarget, BlockTraffic};
        if (!isSafeSetName(parts.MacSet) || !isSafeSetName(parts.Ipv4Set) ||
            !isSafeSetName(parts.Ipv6Set)) {
            syslog(LOG_ERR,
                   "Iptables: Device Profile %s gets no rules: its UUID makes unsafe set names",
                   commentText(uuid).c_str());
            continue;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "Iptables: Device Profile has endpoints");
        }
        const bool perHost = PerHostProfiles.count(uuid) != 0;
        for (const auto& lan : LanInterfaces) {
            if (!perHost) {
                appendLines(text, lan, "-m set --match-set " + parts.MacSet + " src", parts);
                continue;
            }
            for (const auto& mac : profile->Hosts) {
                if (!isMacText(mac)) {
                    DropCounters::bump("rules.bad-mac");
                    continue;
                }
                appendLines(text, lan, "-m mac --mac-source " + mac, parts);
            }
        }
    }
    for (size_t i = 0; i < LanInterfaces.size(); ++i) {
        text += "-A VORNEL -j RETURN\n";
    }
    text += "COMMIT\n";
    return text;
}

void FirewallRules::Load(const std::string& RulesFile) {
    std::array<int, 2> results{};
    for (size_t i = 0; i < kRestorePrograms.size(); ++i) {
        results[i] = runProgram({kRestorePrograms[i], "-T", "filter", "-n", RulesFile});
    }
    reportRestores(results);
}

bool FirewallRules::Restore(const std::string& RulesFile, const std::string& LockFile) {
    const std::vector<std::string> environment = programEnvironment(LockFile);
    std::array<int, 2> results{};
    for (size_t i = 0; i < kRestorePrograms.size(); ++i) {
        // A program found in none of the folders runs as "" and counts as not executable.
        results[i] = runProgram({findProgram(kRestorePrograms[i]), "-T", "filter", "-n", RulesFile},
                                &environment);
    }
    return reportRestores(results);
}

std::array<std::optional<std::string>, 2> FirewallRules::listChains(const std::string& LockFile) {
    const std::vector<std::string> environment = programEnvironment(LockFile);
    std::array<std::optional<std::string>, 2> listings;
    for (size_t i = 0; i < kListPrograms.size(); ++i) {
        std::string text;
        if (runProgram({findProgram(kListPrograms[i]), "-S", "VORNEL"}, &environment, &text) == 0) {
            listings[i] = std::move(text);
        }
    }
    return listings;
}

std::array<std::optional<std::string>, 2> FirewallRules::listChainCounters(
    const std::string& LockFile) {
    const std::vector<std::string> environment = programEnvironment(LockFile);
    std::array<std::optional<std::string>, 2> listings;
    for (size_t i = 0; i < kListPrograms.size(); ++i) {
        std::string text;
        if (runProgram({findProgram(kListPrograms[i]), "-v", "-S", "VORNEL"}, &environment,
                       &text) == 0) {
            listings[i] = std::move(text);
        }
    }
    return listings;
}

bool FirewallRules::runsOnNftables() {
    const std::vector<std::string> environment = programEnvironment("");
    for (const char* program : kListPrograms) {
        std::string version;
        if (runProgram({findProgram(program), "-V"}, &environment, &version) != 0 ||
            version.find("(nf_tables)") == std::string::npos) {
            return false;
        }
    }
    return true;
}

std::string FirewallRules::findProgram(const std::string& Program) {
    for (const char* folder : kProgramFolders) {
        const std::string path = std::string(folder) + "/" + Program;
        struct stat status {};
        // stat follows symbolic links, so a link to an executable file counts. The regular-file
        // test is needed because X_OK also succeeds on a folder that may be searched.
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

std::string FirewallRules::lockFileFor(const std::string& RulesFile) {
    // iptables-legacy opens the lock file with O_CREAT and fails when it cannot: the system's
    // one is taken when it can be opened, or created in its folder.
    const int fd = open(kSystemLockFile, O_RDONLY | O_CLOEXEC);
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    if (fd >= 0) {
        close(fd);
        return kSystemLockFile;
    }
    const std::string system = kSystemLockFile;
    const std::string systemFolder = system.substr(0, system.rfind('/'));
    // Folder rights help only when the file is missing. After another error, such as EACCES on an
    // existing file, being able to create files there would not open it.
    if (error == ENOENT && access(systemFolder.c_str(), W_OK | X_OK) == 0) {
        return kSystemLockFile;
    }
    // "/a/b/rules" gives "/a/b/xtables.lock"; a name without a slash gives a lock file relative to
    // the working directory.
    const size_t slash = RulesFile.rfind('/');
    if (slash == std::string::npos) {
        return "xtables.lock";
    }
    return RulesFile.substr(0, slash + 1) + "xtables.lock";
}
