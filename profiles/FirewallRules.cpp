#include "profiles/FirewallRules.h"

#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

extern char** environ;

namespace {

struct ProfileRuleParts {
    std::string MacSet;
    std::string Ipv4Set;
    std::string Ipv6Set;
    std::string Comment;
    std::string Target;
};

/// The three lines of one LAN interface; Source selects the profile's devices, either through
/// its MAC set or through one device's MAC address.
void appendLines(std::string& text, const std::string& lan, const std::string& source,
                 const ProfileRuleParts& parts) {
    const std::string comment = " -m comment --comment \"" + parts.Comment + "\"\n";
    text += "-A VORNEL -i " + lan + " --ipv4 " + source + " -m set --match-set " + parts.Ipv4Set +
            " dst -j ACCEPT" + comment;
    text += "-A VORNEL -i " + lan + " --ipv6 " + source + " -m set --match-set " + parts.Ipv6Set +
            " dst -j ACCEPT" + comment;
    text += "-A VORNEL -i " + lan + " " + source + " -j " + parts.Target + comment;
}

/// Runs one program to its end; its wait status, -1 when it could not be started, or the
/// status of an exit with 127 when the program could not be executed.
int runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int rc = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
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

}  // namespace

std::string FirewallRules::commentText(const std::string& Description) {
    std::string comment;
    for (const char c : Description) {
        if (c != '"' && c != '\\' && std::iscntrl(static_cast<unsigned char>(c)) == 0) {
            comment += c;
        }
    }
    return comment;
}

bool FirewallRules::isSafeSetName(const std::string& Name) {
    return std::all_of(Name.begin(), Name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
}

std::string FirewallRules::Text(const DeviceProfileMapType& Profiles,
                                const std::vector<std::string>& LanInterfaces, bool BlockTraffic,
                                bool Debug) {
    std::string text = "*filter\n:VORNEL - [0:0]\n";
    for (const auto& [uuid, profile] : Profiles) {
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
            getIpsetName(uuid, true, false), getIpsetName(uuid, false, true),
            getIpsetName(uuid, false, false), commentText(profile->Description),
            BlockTraffic ? "DROP" : kLogTarget};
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
        for (const auto& lan : LanInterfaces) {
            if (!profile->MacIpsetUnsupported) {
                appendLines(text, lan, "-m set --match-set " + parts.MacSet + " src", parts);
                continue;
            }
            for (const auto& mac : profile->Hosts) {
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
    struct Restore {
        const char* Program;
        int Result;
    };
    std::array<Restore, 2> restores = {{{"iptables-restore", 0}, {"ip6tables-restore", 0}}};
    for (auto& restore : restores) {
        restore.Result = runProgram({restore.Program, "-T", "filter", "-n", RulesFile});
    }
    const auto any = [&restores](auto test) {
        return std::any_of(restores.begin(), restores.end(),
                           [&test](const Restore& r) { return test(r.Result); });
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
    if (restores[0].Result != 0) {
        syslog(LOG_ERR, "HostCache: iptables-restore existing with code %d", restores[0].Result);
    }
    if (restores[1].Result != 0) {
        syslog(LOG_ERR, "HostCache: ip6tables-restore existing with code %d", restores[1].Result);
    }
}
