#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "profiles/Enforcer.h"

/// The allow-lists in ipsets and the rules in the VORNEL chain of the iptables and ip6tables
/// filter tables. Per profile three sets named by getIpsetName: "hash:mac" for its hosts (on a
/// kernel without that type the rules name each host's MAC address instead) and "hash:ip" for
/// its IPv4 and its IPv6 destinations. The sets outlive the process; the daemon never destroys
/// or flushes one.
///
/// Element updates wait in a queue per set, where the last update of an element wins, and
/// reach the kernel in flush() as one libipset session per set (dels, then adds, each kind
/// aggregated as "ipset -exist restore" does). A queue holds at most 2 * kMaxPending updates;
/// when it reaches that, repeated updates of an element are folded into the last, and when
/// kMaxPending distinct elements remain, further updates are dropped until the flush and
/// counted ("enforcer.queue-full").
///
/// The rules go to RulesFile (through a temporary file in its folder and a rename) and from
/// there into both filter tables; an empty RulesFile turns the rules off. Rules equal to those
/// of the last successful load are not loaded again.
class IpsetEnforcer : public Enforcer {
public:
    /// The most elements a set's queue holds between two flushes: as many as the kernel's
    /// default set takes.
    static constexpr size_t kMaxPending = 65536;

    IpsetEnforcer(std::string RulesFile, bool Debug);

    const char* name() const override { return "iptables"; }
    bool prepareProfile(const DeviceProfile& Profile) override;
    void allow(const DeviceProfile& Profile, const Tins::IPv4Address& Address,
               long Timeout) override;
    void allow(const DeviceProfile& Profile, const Tins::IPv6Address& Address,
               long Timeout) override;
    void disallow(const DeviceProfile& Profile, const Tins::IPv4Address& Address) override;
    void disallow(const DeviceProfile& Profile, const Tins::IPv6Address& Address) override;
    void removeHost(const DeviceProfile& Profile, const std::string& Mac) override;
    void forgetProfile(const std::string& Uuid) override;
    void flush() override;
    bool replaceRules(const std::vector<const DeviceProfile*>& Profiles,
                      const std::vector<std::string>& LanInterfaces, bool BlockTraffic) override;
    /// One dump of the kernel's set headers and a listing of each family's VORNEL chain: a
    /// profile's set that is gone or holds fewer elements than the profile's data has live
    /// ones (its hosts, fixed endpoints, learnt addresses not about to lapse) makes the
    /// profile damaged; a chain that differs from its listing after the last load is loaded
    /// again at the next replaceRules.
    std::set<std::string> damaged(const std::vector<const DeviceProfile*>& Profiles) override;
    void resendAll() override;
    /// One listing of each family's chain with its counters (iptables -v -S, ip6tables -v -S).
    CounterReader counterReader() const override;

    /// Whether the kernel refused the profile's MAC set, so that its rules name each host.
    bool namesHostsOneByOne(const std::string& Uuid) const;
    /// Elements waiting for the next flush, over all sets.
    size_t pending() const;

private:
    /// A queued update of one element: an add with the time-out handed to the kernel
    /// (Ipset::kernelTimeout), or a del. Kept flat (12 octets for an IPv4 address), as a
    /// refresh queues every address of every profile before the flush.
    template <typename Key>
    struct Update {
        Key Element;
        uint32_t Timeout;
        bool Add;
    };
    /// Updates in the order queued; an element may appear more than once until compact().
    template <typename Key>
    struct Queue {
        std::vector<Update<Key>> Updates;
        bool Full = false;  ///< kMaxPending distinct elements: updates are dropped

        bool empty() const { return Updates.empty(); }
    };
    using Ipv6Key = std::array<uint8_t, 16>;

    /// What this backend knows of one profile, by Uuid.
    struct ProfileSets {
        std::string MacSet;
        std::string Ipv4Set;
        std::string Ipv6Set;
        bool Prepared = false;       ///< the last prepareProfile made the sets
        bool MacSetRefused = false;  ///< the kernel has no "hash:mac": the rules name hosts
        /// Per set (IPv4, IPv6, MAC): its last batch failed and was logged; failures are not
        /// logged again until a batch on the set works.
        std::array<bool, 3> Failing{};
        Queue<uint32_t> Ipv4;  ///< in network byte order, as Tins::IPv4Address gives it
        Queue<Ipv6Key> Ipv6;
        Queue<std::string> Macs;

        bool idle() const { return Ipv4.empty() && Ipv6.empty() && Macs.empty(); }
    };

    /// The profile's entry, made when missing; null for a profile whose set names the kernel
    /// would not take as they are (logged once per profile).
    ProfileSets* sets(const DeviceProfile& Profile);
    /// Queues the update unless the queue is full (counted). Timeout in seconds, as given.
    template <typename Key>
    void queue(Queue<Key>& Pending, const Key& Element, bool Add, long Timeout);
    /// Leaves the last update of each element only (in no particular order).
    template <typename Key>
    static void compact(std::vector<Update<Key>>& Updates);
    /// Sends one set's queue in one batch and empties it; Send hands one element to the batch.
    /// A failure is logged unless Failing says it was logged already.
    template <typename Key, typename Send>
    void flushSet(const std::string& Set, bool Prepared, bool& Failing, Queue<Key>& Pending,
                  Send send);
    /// Writes Text to RulesFile through a temporary file and a rename; false, logged, when
    /// that failed.
    bool writeRules(const std::string& Text) const;

    std::string RulesFile;
    bool Debug;
    std::map<std::string, ProfileSets> Known;
    /// MAC text to profile UUID, of the hosts that the last rules named one by one.
    std::map<std::string, std::string> RuleHosts;
    /// Something was queued since the last flush: the loop flushes after every round, and a
    /// round without answers must not walk every profile's queues.
    bool AnyQueued = false;
    /// UUIDs whose set names were refused and logged; not logged again while they are here.
    /// At most kMaxRefused; beyond that a refusal goes unlogged.
    static constexpr size_t kMaxRefused = 1024;
    std::set<std::string> Refused;
    /// The elements the profile's data says one of its sets holds (Which: 0 IPv4, 1 IPv6,
    /// 2 MAC).
    static size_t expectedElements(const DeviceProfile& Profile, int Which);
    /// Whether the chains still hold the rules of the last load; logs a loss once.
    bool rulesInForce();
    /// Logs, once until Key is found intact again, that What was found damaged.
    void noteDamage(const std::string& Key, const std::string& What);

    /// Each family's chain as listed right after the last successful load; ListedAfterLoad
    /// is false when that listing failed, and the rules are then not checked.
    std::array<std::string, 2> LoadedListing;
    bool ListedAfterLoad = false;
    /// With the nf_tables variant of iptables: the ruleset's generation when the chains were
    /// last listed and found as loaded. While it stands the chains are not listed again.
    std::optional<uint32_t> RulesGeneration;
    std::optional<bool> OnNftables;  ///< FirewallRules::runsOnNftables, asked once
    /// Damages logged and not yet repaired (set names, "iptables", "ip6tables"): a repair
    /// that fails is not told again at every check.
    std::set<std::string> DamageLogged;
    /// The rules text of the last successful load; Loaded is false until one succeeded and
    /// after a failed one, so that equal text is loaded again.
    std::string LoadedText;
    bool Loaded = false;
};
