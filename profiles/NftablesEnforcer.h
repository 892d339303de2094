#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "profiles/Enforcer.h"

struct nft_ctx;

/// The allow-lists in one nftables table of family inet that belongs to the daemon (default
/// "inet vornel"); nothing else in the ruleset is read or changed, so it lives beside OpenWrt's
/// "inet fw4" or a hand-written ruleset. Per profile the table holds three sets with per
/// element time-outs: "src-<uuid tail>" (ether_addr, the hosts), "ds4-<uuid tail>" (ipv4_addr)
/// and "ds6-<uuid tail>" (ipv6_addr), the allowed destinations. Its base chain "forward",
/// hooked on forward at priority -10 (before the router's filter chains) with policy accept,
/// holds per profile and LAN interface: accept to the allowed destinations, then log or drop
/// the rest of the profile's hosts' traffic. When dropping, its first rule accepts established
/// and related traffic: a connection let through outlives its address in the set.
///
/// Every change goes through libnftables as nft commands in one buffer, which the kernel
/// applies as one transaction. Nothing read from the profiles file enters a command but
/// validated set names, MAC addresses, interface names and the sanitised description in a
/// quoted comment. An allow() of an element this object already sent with an expiry at most a
/// tenth of the time-out before the one asked for (or after it) is left out of the next flush:
/// a refresh of unchanged profiles costs no transaction, and a shorter time-out does not
/// shorten what the kernel holds. A set or table made anew (someone flushed the ruleset) is
/// noticed by its kernel handle in prepareProfile and damaged(), and everything is sent to it
/// again: the first prepareProfile after a flush (the end of a refresh) or replaceRules lists
/// the table (without elements) once for all the profiles of the refresh, and only sets
/// missing from that listing are created. damaged() also counts the base chain's rules, so
/// that rules flushed from outside are sent again though unchanged. The netlink socket is opened at
/// construction, in the network namespace of the constructing thread. The table outlives the
/// object, as ipsets outlive the daemon.
class NftablesEnforcer : public Enforcer {
public:
    /// Longest element time-out nft takes as a number of seconds (seconds; longer ones are
    /// clamped). Time-outs below 1 s become 1 s: an element without time-out would never expire.
    static constexpr long kMaxTimeout = 99999999;
    /// Most elements a set holds (its "size"); like the ipsets' maxelem.
    static constexpr size_t kSetSize = 65536;
    /// Most changes queued per set between two flushes; more are dropped and counted as
    /// "nftables.queue-full".
    static constexpr size_t kMaxQueuedPerSet = 2 * kSetSize;
    /// Longest rule comment nft takes (bytes).
    static constexpr size_t kMaxCommentLength = 128;
    /// Longest set name this backend makes; far below nft's 255.
    static constexpr size_t kMaxSetNameLength = 64;

    explicit NftablesEnforcer(std::string Table = "vornel", bool Debug = false);
    ~NftablesEnforcer() override;
    NftablesEnforcer(const NftablesEnforcer&) = delete;
    NftablesEnforcer& operator=(const NftablesEnforcer&) = delete;

    const char* name() const override { return "nftables"; }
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
    /// Lists the table without elements: a table, base chain or set that is gone or was made
    /// anew, or a base chain with another number of rules than the last replacement left,
    /// is damage. After noteOutsideDeletion() every prepared profile counts as damaged and
    /// everything is sent again.
    std::set<std::string> damaged(const std::vector<const DeviceProfile*>& Profiles) override;
    void resendAll() override;
    /// One listing of the forward chain, in a libnftables context of the reader's own; every
    /// rule carries a counter.
    CounterReader counterReader() const override;
    /// Someone else deleted something of the table (rules, elements, a set, the table): the
    /// next damaged() has everything sent again. Told by the ruleset's notifications.
    void noteOutsideDeletion() { OutsideDeletion = true; }
    /// Whether Generation is one a transaction of this object committed (one of the last
    /// kOwnGenerations).
    bool isOwnGeneration(uint32_t Generation) const;
    /// The table's name, as the notifications name it.
    const std::string& table() const { return Table; }

    /// Deletes the whole table with its sets and rules (for tests and tools); true when it is
    /// gone (also when it was not there).
    bool removeTable();

    /// Whether this kernel renews an element's time-out when the element is added again
    /// (Linux 6.10 and later). On an older kernel probed with a scratch set when the table is
    /// first made; when it does not, a renewal is sent as add, delete and add of the element in
    /// one transaction.
    bool renewsOnAdd() const { return RenewsOnAdd; }
    /// Forces the renewal method (for tests of both on one kernel).
    void setRenewsOnAdd(bool Renews) {
        RenewsOnAdd = Renews;
        Probed = true;
    }
    /// Commands sent to the kernel so far (each one transaction), for tests and benchmarks.
    size_t transactions() const { return Transactions; }

    /// The set name for a profile's UUID: Prefix ("src-", "ds4-", "ds6-") and the UUID's
    /// fields after the first, joined; "" when that would hold anything but [A-Za-z0-9_-],
    /// be empty after the prefix or longer than kMaxSetNameLength.
    static std::string setName(const std::string& Prefix, const std::string& Uuid);
    /// A MAC text "xx:xx:xx:xx:xx:xx" (hex digits of either case) in lower case; "" otherwise.
    static std::string normalisedMac(const std::string& Mac);
    /// Whether Name can be a LAN interface in a rule: 1 to 15 of [A-Za-z0-9_.-], not "." or "..".
    static bool isSafeInterfaceName(const std::string& Name);
    /// The description as it stands in a quoted rule comment: without double quotes,
    /// backslashes and control characters, cut to kMaxCommentLength bytes on a UTF-8 character
    /// boundary.
    static std::string commentText(const std::string& Description);

private:
    /// How long unchanged rules are taken to be in force without being sent again (seconds).
    static constexpr time_t kRulesRenewal = 3600;
    std::string AppliedRules;  ///< the commands of the last replacement that succeeded
    /// What those commands were made of (see replaceRules); compared while AppliedRules holds
    /// them, so that clearing AppliedRules has the rules sent again.
    std::string AppliedFrom;
    time_t AppliedAt = 0;         ///< when it succeeded
    size_t AppliedRuleCount = 0;  ///< the rules it put into the base chain
    /// The ruleset's generation after this object's last transaction or check: while it
    /// stands, nothing changed and damaged() lists nothing. (A transaction of another process
    /// right between one of ours and the reading of the generation goes unseen by the check;
    /// the notifications tell of it.)
    std::optional<uint32_t> KnownGeneration;
    /// The generations of this object's last committed transactions, oldest first.
    static constexpr size_t kOwnGenerations = 64;
    std::deque<uint32_t> OwnGenerations;
    /// Reads the generation after a transaction of this object; Committed: it succeeded.
    void afterTransaction(bool Committed);
    bool OutsideDeletion = false;  ///< see noteOutsideDeletion()
    /// Damages logged and not yet repaired (set names, "rules"): a repair that fails is not
    /// told again at every check.
    std::set<std::string> DamageLogged;
    /// Logs, once until Key is found intact again, that What was found damaged.
    void noteDamage(const std::string& Key, const std::string& What);

    /// One profile's set names.
    struct ProfileSets {
        std::string Mac;
        std::string Ipv4;
        std::string Ipv6;
    };
    /// What was last sent for one element of a set: its expiry (steady clock seconds).
    using SentMap = std::unordered_map<std::string, long>;
    /// A set's pending changes: element text to its time-out, or kRemove.
    using PendingMap = std::unordered_map<std::string, long>;
    static constexpr long kRemove = -1;

    /// Runs one buffer of commands as one transaction; false with nft's error text logged.
    bool run(const std::string& Commands, const char* What);
    /// Runs a listing and returns its output ("" on failure).
    std::string listing(const std::string& Command, unsigned Flags);
    /// The table and its base chain, as commands that create them when missing.
    std::string tableCommands() const;
    /// Learns whether re-adding renews time-outs, once.
    void probeRenewal();
    /// The kernel handles of the table ("table"), its base chain ("chain forward") and its
    /// sets (by name), from a listing without elements; empty when the table is gone.
    /// With Rules, the number of rules in the base chain is counted as well.
    std::unordered_map<std::string, std::string> listHandles(size_t* Rules = nullptr);
    /// After a failed transaction: makes the prepared profiles' sets that are gone again, with
    /// the elements sent to them that have not expired (their time-outs what is left). False
    /// when none was gone or they could not be made.
    bool restoreMissingSets();
    /// Reads the kernel handles of the table, its base chain and its sets, and forgets what
    /// was sent to every set whose handle changed or which is gone (all of them when the
    /// table's changed). Returns the keys of Handles that changed or went (all of them when
    /// the table did); Rules as for listHandles.
    std::set<std::string> readHandles(size_t* Rules = nullptr);
    const ProfileSets* setsOf(const DeviceProfile& Profile);
    void queue(const std::string& Set, std::string Element, long Timeout);
    /// The commands of one set's pending changes appended to Commands.
    void appendSetCommands(std::string& Commands, const std::string& Set,
                           const PendingMap& Pending) const;
    /// Records what a successful transaction of the set's changes left in the kernel; takes
    /// the changes out of Pending.
    void recordSent(const std::string& Set, PendingMap& Pending, long Now);
    /// Last resort for a set whose batch failed: each removal alone, then the additions.
    void retrySet(const std::string& Set, const PendingMap& Pending, long Now);
    static long now();

    std::string Table;
    bool Debug;
    std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> Context;
    bool Probed = false;
    bool RenewsOnAdd = true;
    size_t Transactions = 0;
    std::unordered_map<std::string, ProfileSets> Profiles;  ///< by UUID
    /// Handles by set name, and of the table and chain; as last listed.
    std::unordered_map<std::string, std::string> Handles;
    bool HandlesFresh = false;  ///< no flush, rule replacement or removal since the listing
    long HandlesReadAt = 0;     ///< steady clock seconds
    std::unordered_map<std::string, PendingMap> Pending;  ///< by set name
    std::unordered_map<std::string, SentMap> Sent;        ///< by set name
    std::set<std::string> LoggedBadProfiles;              ///< UUIDs whose bad names were logged
    std::set<std::string> LoggedBadInterfaces;
};
