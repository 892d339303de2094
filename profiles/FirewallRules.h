#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "profiles/DeviceProfile.h"

/// The firewall rules of the device profiles: the VORNEL chain's rules in iptables-restore
/// format, and their loading into the filter table of both address families. A device of a
/// profile that takes part may reach the profile's allowed addresses; its other traffic is
/// logged or dropped.
class FirewallRules {
public:
    /// Log prefix of traffic to destinations a profile does not allow.
    static constexpr const char* kLogTarget = "LOG --log-prefix Vornel-IPtables-LOG ";
    /// Lines logged per rule at most, per minute, after a first burst: a device of a profile
    /// in log mode that sends to a forbidden address all day cannot flood the log. Its packets
    /// are all counted all the same.
    static constexpr int kLogPerMinute = 10;
    static constexpr int kLogBurst = 5;

    /// Where Restore looks for the restore programs, in this order; $PATH is never used.
    static constexpr std::array<const char*, 4> kProgramFolders = {"/usr/sbin", "/sbin", "/usr/bin",
                                                                   "/bin"};
    /// The lock file iptables-legacy shares with every other program that changes the tables.
    static constexpr const char* kSystemLockFile = "/run/xtables.lock";

    /// The whole rules file. The chain is declared right after "*filter", so that a restore
    /// with -n replaces the chain in one transaction and a failed restore keeps the old rules.
    /// Profiles in their order; those that take part get three lines per LAN interface (accept
    /// to the allowed destinations of each family, log or drop the rest; when dropping, a line
    /// before them accepts established and related traffic), which select the profile's hosts
    /// through its MAC set, or, for the profiles whose Uuid is in PerHostProfiles (the kernel
    /// refused their MAC set), through each host's MAC address (a host whose text is no MAC address
    /// is left out and counted as "rules.bad-mac").
    static std::string Text(const std::vector<const DeviceProfile*>& Profiles,
                            const std::set<std::string>& PerHostProfiles,
                            const std::vector<std::string>& LanInterfaces, bool BlockTraffic,
                            bool Debug);

    /// Runs iptables-restore and ip6tables-restore on the file (as argument vectors, never
    /// through a shell) and logs what failed.
    static void Load(const std::string& RulesFile);

    /// Loads the file into the filter table of each family ("iptables-restore -T filter -n"
    /// and the same with ip6tables-restore; each family one transaction), logging what failed
    /// as Load does; true when both restores succeeded. The programs run by absolute path from
    /// kProgramFolders, with an environment of their own: PATH of those folders, LC_ALL=C and
    /// XTABLES_LOCKFILE=LockFile (left out when LockFile is empty).
    static bool Restore(const std::string& RulesFile, const std::string& LockFile);

    /// The VORNEL chain of each family (iptables, then ip6tables) as "-S VORNEL" shows it, the
    /// programs run as Restore runs them; nothing for a family whose listing failed (no such
    /// chain, no program). Text equal to an earlier listing means the same rules.
    static std::array<std::optional<std::string>, 2> listChains(const std::string& LockFile);
    /// The same listings with each rule's packet and byte counters ("-c P B"), one run of
    /// each program.
    static std::array<std::optional<std::string>, 2> listChainCounters(const std::string& LockFile);

    /// Whether both iptables and ip6tables are the nf_tables variant ("-V" says so), whose
    /// rules live in the nftables ruleset and so change its generation.
    static bool runsOnNftables();

    /// The path of Program in the first of kProgramFolders that holds it as an executable
    /// file; "" when none does.
    static std::string findProgram(const std::string& Program);

    /// The lock file for the restores of RulesFile: kSystemLockFile when this process may
    /// open or create it, so that the restores wait for other programs changing the tables;
    /// otherwise (after the privilege drop) "xtables.lock" in the rules file's folder, which
    /// the daemon's user may open, so that iptables-legacy does not refuse to run.
    static std::string lockFileFor(const std::string& RulesFile);

    /// The description as a rule comment: without double quotes, backslashes and control
    /// characters, so that it cannot end the comment or the line.
    static std::string commentText(const std::string& Description);
    /// Whether a set name can stand in a rule and reaches the kernel as it is: 1 to
    /// Ipset::kMaxNameLength letters, digits and '-'.
    static bool isSafeSetName(const std::string& Name);
    /// Whether the text is a MAC address as the daemon writes them: six pairs of hexadecimal
    /// digits joined by ':'. Only such text is named in a rule or put into a set: anything
    /// else could add options to a rule, or end a set's batch before the hosts after it.
    static bool isMacText(const std::string& Text);
};
