#pragma once

#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class DeviceProfile;

/// The kernel's side of the allow-lists. Per profile it holds a set of its hosts' MAC
/// addresses and a set of destinations per address family, and rules that let those hosts,
/// behind a LAN interface, reach only those destinations (their other traffic is logged or
/// dropped). Two backends: IpsetEnforcer (ipset sets, iptables and ip6tables rules in the
/// VORNEL chain) and NftablesEnforcer (one inet table of the daemon's own).
///
/// Set updates are queued and reach the kernel in flush(), one batch per set, never one
/// kernel round trip per element. A profile is known to a backend by its Uuid; its sets'
/// names derive from it. Runs on the loop's thread only.
class Enforcer {
public:
    /// Time-out of the fixed endpoints of the profiles file and of the hosts' MAC addresses
    /// (seconds; the kernel clamps it to its maximum).
    static constexpr long kFixedTimeout = 31449600;
    static constexpr long kHostTimeout = 604800;

    /// What the rules of one profile counted since they were loaded, over all LAN interfaces:
    /// traffic accepted to its allowed destinations, and the rest (dropped or logged).
    struct RuleCounters {
        uint64_t AllowedPackets = 0;
        uint64_t AllowedBytes = 0;
        uint64_t BlockedPackets = 0;
        uint64_t BlockedBytes = 0;
        /// Of the blocked packets, those the log rule wrote a line for (log mode only): at
        /// most its rate limit's worth.
        uint64_t LoggedPackets = 0;
    };

    virtual ~Enforcer() = default;

    /// "iptables" or "nftables", for the log.
    virtual const char* name() const = 0;

    /// Makes the profile's sets exist (an existing set keeps its elements) and queues its
    /// fixed endpoints (AllowedIpv4Addresses, AllowedIpv6Addresses) with kFixedTimeout and its
    /// Hosts with kHostTimeout. False, logged once, when the sets cannot be made (a name the
    /// kernel would not take, a refused set type): the profile is then left out of the rules.
    virtual bool prepareProfile(const DeviceProfile& Profile) = 0;

    /// Queues Address for the profile's destination set with Timeout (remaining seconds of the
    /// DNS record that gave it). The profile must have been prepared.
    virtual void allow(const DeviceProfile& Profile, const Tins::IPv4Address& Address,
                       long Timeout) = 0;
    virtual void allow(const DeviceProfile& Profile, const Tins::IPv6Address& Address,
                       long Timeout) = 0;

    /// Queues the removal of an address learnt from DNS that the profile gave up before its
    /// time-out (a full allow-list evicting its oldest), so that the kernel set never fills.
    virtual void disallow(const DeviceProfile& Profile, const Tins::IPv4Address& Address) = 0;
    virtual void disallow(const DeviceProfile& Profile, const Tins::IPv6Address& Address) = 0;

    /// Queues the removal of a host (MAC text) from the profile's host set: it moved to
    /// another profile or was pruned.
    virtual void removeHost(const DeviceProfile& Profile, const std::string& Mac) = 0;

    /// Deletes the sets of a profile that left the profiles file (by Uuid) and forgets what
    /// was queued for it. Called once rules that do not name them are in force.
    virtual void forgetProfile(const std::string& Uuid) = 0;

    /// Sends everything queued to the kernel, one batch per set. A failed batch is logged;
    /// the next refresh queues its elements again.
    virtual void flush() = 0;

    /// Replaces the rules of all profiles by those of Profiles (each prepared and taking
    /// part) in one transaction, for every LAN interface; BlockTraffic drops, otherwise logs,
    /// a host's traffic to destinations its profile does not allow. False, logged, when the
    /// replacement failed: the previous rules stay in force.
    virtual bool replaceRules(const std::vector<const DeviceProfile*>& Profiles,
                              const std::vector<std::string>& LanInterfaces, bool BlockTraffic) = 0;

    /// Looks whether what was sent for Profiles (each prepared and taking part) is still in
    /// the kernel, cheaply: no element is listed. Someone else may have flushed or deleted the
    /// chain, its rules, the sets or the table (a firewall reload does). Returns the UUIDs of
    /// the profiles whose sets are gone or lost elements: they are to be prepared and filled
    /// again from their data. Rules no longer in force are loaded again by the next
    /// replaceRules, changed or not. Each damage is logged once, until a check finds it
    /// repaired.
    virtual std::set<std::string> damaged(const std::vector<const DeviceProfile*>& Profiles) = 0;

    /// Reads the rules' counters from the kernel in one go, by profile UUID (asked for by the
    /// control socket, never per packet). A reader works on its own copies of what it needs
    /// and its own kernel session, so that it can run on a worker thread while the loop goes
    /// on: a listing of a few hundred rules takes tens of milliseconds. A backend that cannot
    /// tell gives an empty reader.
    using CounterReader = std::function<std::map<std::string, RuleCounters>()>;
    virtual CounterReader counterReader() const { return {}; }
    /// counterReader() run at once.
    std::map<std::string, RuleCounters> ruleCounters() const {
        const CounterReader reader = counterReader();
        return reader ? reader() : std::map<std::string, RuleCounters>{};
    }

    /// Forgets what was sent, so that the next updates and rules reach the kernel also where
    /// they equal what it was sent before.
    virtual void resendAll() = 0;
};
