#pragma once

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

    /// The whole rules file. The chain is declared right after "*filter", so that a restore
    /// with -n replaces the chain in one transaction and a failed restore keeps the old rules.
    static std::string Text(const DeviceProfileMapType& Profiles,
                            const std::vector<std::string>& LanInterfaces, bool BlockTraffic,
                            bool Debug);

    /// Runs iptables-restore and ip6tables-restore on the file (as argument vectors, never
    /// through a shell) and logs what failed.
    static void Load(const std::string& RulesFile);

    /// The description as a rule comment: without double quotes, backslashes and control
    /// characters, so that it cannot end the comment or the line.
    static std::string commentText(const std::string& Description);
    /// Whether a set name can stand in a rule: letters, digits and '-' only.
    static bool isSafeSetName(const std::string& Name);
};
