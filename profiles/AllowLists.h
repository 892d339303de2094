#pragma once

#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/DnsCnameCache.h"
#include "dns/DnsIpCache.h"
#include "dns/KeptNames.h"
#include "profiles/DeviceProfile.h"
#include "profiles/Enforcer.h"

/// The allow-lists that DNS feeds: which FQDNs each loaded profile allows, directly or through
/// the CNAMEs the answers gave, and the addresses the answers resolved them to. The one owner of
/// the FQDN-to-profiles index: every DNS record the caches store passes through here, and
/// becomes an allowed address of the profiles its name leads to. The DNS caches stay plain
/// storage. Runs on the loop's thread only.
class AllowLists : public KeptNames {
public:
    /// Lower-case FQDN to the profiles that allow it. Read it freely; its entries are made by
    /// refresh and cnameStored and go through forget and keepOnly.
    FqdnProfileMap Index;
    bool Debug = false;
    /// The kernel's side; not owned. Null: the profiles learn as data only, and nothing is
    /// enforced.
    Enforcer* Backend = nullptr;

    /// An address record the cache stored for Fqdn (any case): hands Address to the profiles
    /// of Fqdn with the record's remaining lifetime, counted from the expiry the cache keeps
    /// (Expiration, or 14400 seconds from now if later).
    void addressStored(const std::string& Fqdn, const Tins::IPv4Address& Address,
                       time_t Expiration);
    void addressStored(const std::string& Fqdn, const Tins::IPv6Address& Address,
                       time_t Expiration);
    /// A CNAME record the cache stores, expiring at Expiration (or 14400 seconds from now if
    /// later): the canonical name becomes allowed by the profiles of Fqdn as well, for as
    /// long as the record lives.
    void cnameStored(const std::string& Fqdn, const std::string& Cname, time_t Expiration);
    /// The names a trusted answer's CNAME chain led Question (any case) to, in chain order:
    /// each becomes allowed by the profiles of Question until Expiration (or 14400 seconds
    /// from now if later), so that a later answer for it feeds them. Names met in the chain
    /// of a question no profile allows gain nothing.
    void aliasesStored(const std::string& Question, std::span<const std::string_view> Aliases,
                       time_t Expiration);
    /// Takes the aliases whose chain has expired out of the index, but for the profiles that
    /// allow such a name themselves.
    void expireAliases();
    /// Aliases held at most: a full table first gives up a batch of those that expire first
    /// ("allow-lists.aliases-evicted"), which only narrows what the profiles allow.
    static constexpr size_t kMaxAliases = 4096;
    /// An alias a profile gained from a chain: until when, and the profile.
    struct AliasLife {
        time_t Until = 0;
        std::shared_ptr<DeviceProfile> Profile;
    };
    using AliasKey = std::pair<std::string, const DeviceProfile*>;
    using AliasMap = std::map<AliasKey, AliasLife>;
    /// Each alias a profile gained from a chain, by name and profile. Read-only outside: its
    /// entries are indexed in AliasOrder by addAlias and dropAlias.
    AliasMap Aliases;

    /// Enters the allowed FQDNs of every valid profile, and the CNAME each has in the cache,
    /// into the index, opens the profile's kernel sets and hands it the addresses the caches
    /// hold for those names, each with its record's remaining lifetime.
    void refresh(const DeviceProfileMapType& Profiles, const DnsIpCache<Tins::IPv4Address>& Ipv4,
                 const DnsIpCache<Tins::IPv6Address>& Ipv6, const DnsCnameCache& Cnames);
    /// Drops Names, left without DNS records, from the index, but those a profile of Profiles
    /// allows and live aliases: the next answer for such a name reaches its profile at once.
    void forget(const std::set<std::string>& Names, const DeviceProfileMapType& Profiles);
    /// Keeps only the profile objects of Profiles in the index: replaced and dropped ones
    /// receive no more answers.
    void keepOnly(const DeviceProfileMapType& Profiles);

    /// Takes a host (MAC text) out of the profile's Hosts and its kernel host set: it moved to
    /// another profile or went.
    void removeHost(DeviceProfile& Profile, const std::string& Mac);
    /// Has the Backend delete the sets of the profiles it made that are no longer among
    /// Profiles; to be called once rules without them are in force.
    void forgetDropped(const DeviceProfileMapType& Profiles);
    /// Sends the queued set updates to the kernel (with a Backend; nothing otherwise).
    void flush();
    /// The profiles of Profiles whose rules are to be in force: they take part, and the
    /// Backend made their sets at the last refresh.
    std::vector<const DeviceProfile*> enforced(const DeviceProfileMapType& Profiles) const;

    /// Has the Backend look whether the sets and rules in force are still in the kernel, and
    /// makes and fills again, from the profiles' own data (fixed endpoints, learnt addresses
    /// with what is left of their lifetimes, hosts), the sets of the profiles it finds
    /// damaged. The rules follow with the next HostCache::writeIptables. True when a profile's
    /// sets were filled again.
    bool repair(const DeviceProfileMapType& Profiles);
    /// Makes the next refresh and rules send everything again, unchanged or not (SIGHUP), and
    /// queues the learnt addresses of the profiles of Profiles in force.
    void resendAll(const DeviceProfileMapType& Profiles);

    /// The names of the index, whose records a full DNS cache keeps longest.
    void visitKeptNames(const std::function<void(std::string_view)>& Each) const override;

private:
    template <typename Address>
    void handToProfiles(const std::string& Fqdn, const Address& Address_, time_t Expiration);
    /// Allows Address for the profile for Timeout seconds: in its data, and in the kernel
    /// while it takes part.
    template <typename Address>
    void allow(DeviceProfile& Profile, const Address& Address_, long Timeout);
    /// Has the Backend make the profile's sets while it takes part.
    void prepare(DeviceProfile& Profile);
    /// Whether Name reaches Profile only through a chain that has expired.
    bool isLapsedAlias(const std::string& Name, const DeviceProfile& Profile) const;
    /// Enters the alias Name into the index for Profile until Until, making room first when full.
    void addAlias(const std::string& Name, const std::shared_ptr<DeviceProfile>& Profile,
                  time_t Until);
    /// The index entry of Name, made now if there is none (which the DNS caches then learn).
    std::set<std::shared_ptr<DeviceProfile>>& indexed(const std::string& Name);
    /// Takes the alias entry out, and its profile out of the name's index entry (a profile
    /// has no alias entry for a name it allows itself).
    void dropAlias(AliasMap::iterator Entry);
    /// The alias that goes first (expires first, the lowest key among equals); Aliases.end()
    /// when there is none.
    AliasMap::iterator firstAlias();
    template <typename Cache>
    void addCachedAddresses(const Cache& Records, const std::string& Fqdn, DeviceProfile& Profile);

    /// How often an unchanged profile's sets are renewed all the same (seconds).
    static constexpr time_t kRenewal = 86400;
    /// A profile as its last refresh with a Backend saw it.
    struct RefreshedProfile {
        const DeviceProfile* Object = nullptr;
        std::set<std::string> Hosts;
        time_t When = 0;
    };
    /// Whether the profile is as its last refresh saw it, less than kRenewal ago.
    bool isUnchanged(const DeviceProfile& Profile) const;
    void remember(const DeviceProfile& Profile);
    /// Prepares the profile again and queues its learnt addresses that have not lapsed.
    void refill(DeviceProfile& Profile);
    /// Queues the profile's learnt addresses that have not lapsed, each with what is left of
    /// its lifetime.
    void sendLearnt(const DeviceProfile& Profile);

    /// Aliases by Until, then key: a full table gives up its front, and the expired lead.
    using AliasPlace = std::pair<time_t, AliasMap::iterator>;
    struct AliasOrderLess {
        bool operator()(const AliasPlace& a, const AliasPlace& b) const {
            return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
        }
    };
    std::set<AliasPlace, AliasOrderLess> AliasOrder;
    std::set<std::string> Prepared;  ///< UUIDs whose sets the Backend made at the last refresh
    std::map<std::string, RefreshedProfile> Refreshed;  ///< by UUID
};
