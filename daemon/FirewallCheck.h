#pragma once

#include <cstdint>
#include <string>

/// What a firewall backend needs of this system, looked at before the daemon starts it, so
/// that a backend that cannot work stops the start with a message naming what is missing
/// instead of failing later, or (libnftables, whose context ends the process with exit() when
/// it cannot open its netlink socket) without a word.
class FirewallCheck {
public:
    /// What is missing for Backend ("iptables" or "nftables"); "" when it can run. RulesFile
    /// is the iptables backend's rules file: with none, it runs no programs.
    static std::string missing(const std::string& Backend, const std::string& RulesFile);

    /// Whether the kernel serves Subsystem on netfilter's netlink socket, asked with a request
    /// of type Message that every kernel with it answers: "" when it does, otherwise why not,
    /// naming What.
    static std::string netfilterSubsystem(uint8_t Subsystem, uint8_t Message, const char* What);

    /// Whether an executable Program is found on PATH, as the shell finds it.
    static bool onPath(const std::string& Program);
};
