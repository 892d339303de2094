#pragma once

#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Eviction.h"
#include "dns/DnsCnameCache.h"
#include "dns/DnsIpCache.h"
#include "inventory/DhcpRequest.h"
#include "inventory/FlowEntry.h"
#include "inventory/MacAddress.h"
#include "inventory/iCache.h"
#include "profiles/DeviceProfile.h"
#include "sources/MdnsHost.h"
#include "sources/SsdpHost.h"
#include "sources/WsDiscoveryHost.h"

struct SsdpDescription;

/// The flows of a host to one destination address, filed by ports and protocol, so that an
/// event finds its flow in logarithmic time however many there are. A flow leaves when
/// conntrack reports it destroyed or when it expires; the destination itself stays filed (and
/// reported) until ReachedUntil, the latest expiry any of its flows was given, so that a flow
/// closed early does not change what the traffic report says about its interval.
struct FlowEntryList {
    std::map<FlowKey, FlowEntry> Flows;
    time_t ReachedUntil = 0;

    /// The flow of these ports and protocol, or nullptr.
    const FlowEntry* find(uint16_t SrcPort, uint16_t DstPort, uint8_t Protocol) const {
        const auto found = Flows.find(FlowKey{DstPort, SrcPort, Protocol});
        return found == Flows.end() ? nullptr : &found->second;
    }
};

/// Everything known about one device on the LAN, keyed by its MAC address: DHCP data,
/// discovery announcements, the DNS names it asked for, its flows and its matched profile.
/// Owned by the HostCache through std::shared_ptr. Expires 604800 seconds after LastSeen.
class Host : public iCache {
public:
    /// How long a host is kept after it was last seen, and how long DHCP data and DNS query
    /// names are kept (seconds).
    static constexpr long kLifetime = 604800;
    /// Names DnsQueryList holds at most by default: a device can ask for as many as it likes.
    static constexpr size_t kDefaultMaxDnsQueries = 256;
    /// Flows and destinations the two flow caches hold together at most by default.
    static constexpr size_t kDefaultMaxFlows = 512;
    /// IPv6 addresses kept per host: a device has a few (link-local, stable, temporary ones
    /// that change daily), and one that makes up more must not grow the host.
    static constexpr size_t kMaxIpv6Addresses = 8;

    time_t LastSeen;      ///< last report from any source
    time_t LastModified;  ///< last change of its DHCP or discovery data or a new flow
    /// Lower-cased FQDN to time of last query. Read it freely; add and remove names through
    /// addorupdateDnsQueryList and pruneDnsQueryList only: a hashed index and the eviction
    /// order refer to its entries (one added or removed directly is noticed while the count
    /// differs from the index's, but an erase and an insert together are not).
    std::map<std::string, time_t> DnsQueryList;
    std::map<Tins::IPv4Address, FlowEntryList> FlowCacheIpv4;
    std::map<Tins::IPv6Address, FlowEntryList> FlowCacheIpv6;
    /// The IPv4 address the host was first found through; "0.0.0.0" (or "") until one came.
    std::string Ipv4Address;
    /// Of Ipv6Addresses, the global address seen most recently, else the link-local one seen
    /// most recently; "" while there is none.
    std::string Ipv6Address;
    /// Every IPv6 address the host was seen with, the one seen least recently first; at most
    /// kMaxIpv6Addresses (a new one beyond it pushes out the first, counted as
    /// "host.ipv6-addresses-evicted"). Changed through addIpv6Address only.
    std::vector<Tins::IPv6Address> Ipv6Addresses;
    MacAddress Mac;
    DhcpRequest Dhcp;
    SsdpHost Ssdp;
    std::string WsDiscoveryIpAddress;
    std::string WsDiscoveryTypes;
    std::string WsDiscoveryXaddrs;
    std::string MdnsHostname;
    std::string MdnsIpAddress;
    std::string MdnsOs;
    std::string MdnsHw;
    std::string MdnsDeviceUrl;
    std::string MdnsManufacturer;
    std::string MdnsModelName;
    std::string Uuid;         ///< matched device profile; "" while unmatched
    time_t MatchTime = 0;     ///< time of the match that set Uuid
    bool UploadStats = true;  ///< the matched profile's UploadStats setting
    bool Debug;
    /// Cap of DnsQueryList (0: none). A new name beyond it evicts the names asked for least
    /// recently, those in KeptQueryNames only when no other is left.
    size_t MaxDnsQueries = kDefaultMaxDnsQueries;
    /// The names the profiles' identifiers look for, shared by all hosts; may be null. Each
    /// name is marked against it as it enters DnsQueryList; setKeptQueryNames marks them all
    /// anew (a set assigned here directly is noticed at the next eviction).
    std::shared_ptr<const std::unordered_set<std::string>> KeptQueryNames;
    /// Cap of the flows plus destinations of both flow caches (0: none). A new flow beyond it
    /// evicts the flows that expire first (with their destination when it is left empty) and
    /// the empty destinations reached longest ago.
    size_t MaxFlows = kDefaultMaxFlows;

    Host(MacAddress Mac, std::string Uuid, bool Debug);
    Host(MacAddress Mac, bool Debug);
    ~Host() override;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    time_t setExpiration(long Seconds) override;
    time_t getExpiration() const override;  ///< LastSeen + 604800
    bool isExpired() const override;        ///< now >= LastSeen + 604800
    /// Prunes the DNS query list and the expired flows (all flows with Force); true when a
    /// flow entry or destination was removed.
    uint32_t Prune(bool Force) override;

    /// Stores DHCP data; an empty value never erases a known one. False for an invalid Mac.
    bool setDhcp(const std::string& IpAddress, const MacAddress& Mac, const std::string& Hostname,
                 const std::string& Vendor);
    /// Discovery records merge: each field the record carries replaces the stored one, and an
    /// empty field leaves it as it is, so a datagram that says less than what is known erases
    /// nothing. True, and LastModified set to now, when a stored field really changed;
    /// LastSeen is now in any case. SSDP records that differ only in DeviceType count as the
    /// same. Nothing is fetched here: the host cache asks for the description document.
    bool setSsdpInfo(const std::shared_ptr<SsdpHost>& Info);
    bool setMdnsInfo(const std::shared_ptr<MdnsHost>& Info);
    bool setWsDiscoveryInfo(const std::shared_ptr<WsDiscoveryHost>& Info);
    /// Takes the fields of a description document fetched from Location (those it has; the
    /// others stay), unless the host has announced another location since. True when a field
    /// changed.
    bool setSsdpDescription(const std::string& Location, const SsdpDescription& Description);
    /// Records a flow; true when a new entry was added. Throws when DstIp is neither an IPv4
    /// nor an IPv6 address. Expiration is the flow's lifetime in seconds.
    bool setFlowEntry(uint16_t SrcPort, const std::string& DstIp, uint16_t DstPort,
                      uint8_t Protocol, uint32_t Expiration);
    /// Removes the flow conntrack reported destroyed; its destination stays filed until its
    /// ReachedUntil. True when the flow was known. Throws like setFlowEntry.
    bool removeFlowEntry(uint16_t SrcPort, const std::string& DstIp, uint16_t DstPort,
                         uint8_t Protocol);

    /// Records that the host was seen with Address now: it moves to the end of Ipv6Addresses
    /// (entering it when new), and Ipv6Address follows. True when it was new.
    bool addIpv6Address(const Tins::IPv6Address& Address);

    /// Records that the host asked for Fqdn now (lower-cased). A name already held costs one
    /// hashed look-up, without a copy. True when the name is held afterwards: a full list
    /// makes room for it, so it is never refused and nothing is thrown for any name.
    bool addorupdateDnsQueryList(std::string_view Fqdn);
    bool inDnsQueryList(std::string_view Fqdn) const;
    /// Replaces KeptQueryNames and marks every held name against the new set, so that the
    /// names the profiles now look for are the last to be evicted.
    void setKeptQueryNames(std::shared_ptr<const std::unordered_set<std::string>> Names);
    /// Removes the names not asked for in the last Age seconds (all of them with Force);
    /// returns how many it removed.
    uint32_t pruneDnsQueryList(long Age, bool Force);

    bool UploadsEnabled() const { return UploadStats; }

    // Reports and the device files.
    /// Fills Entry with the host's device report members and returns true when the host is to
    /// be reported: unless Force, only unmatched hosts whose data changed in the last Period
    /// seconds are. IPv4 addresses in the SSDP location and the mDNS device URL are masked.
    bool DeviceStats(json& Entry, unsigned int Period, bool Force, bool OmitDnsQueries);
    /// Replaces Entry by the host's traffic report entry: its profile UUID and the endpoints it
    /// reached by a name it asked for (those names and the addresses they resolved to). False,
    /// leaving Entry as it was, for an unmatched host, one not seen in the last Window seconds
    /// or one with no such endpoint. Private IPv4 destinations count only with ReportRfc1918.
    bool TrafficStats(json& Entry, unsigned int Window, bool ReportRfc1918,
                      const DnsIpCache<Tins::IPv4Address>& Ipv4Cache,
                      const DnsIpCache<Tins::IPv6Address>& Ipv6Cache,
                      const DnsCnameCache& CnameCache);
    /// Appends the host's object of the device matches file to the array Out (a null Out
    /// becomes an array); with Detailed, the object also carries the device report members and
    /// "Ipv6Addresses", every IPv6 address of the host, the one seen most recently first.
    void ExportDeviceInfo(json& Out, bool Detailed);

    // Matching against the device profiles.
    /// Whether the host's text for the condition's key fits its pattern.
    bool Match(const MatchCondition& Condition) const;
    /// Whether every value is in the host's collection for the key.
    bool Match(const ContainCondition& Condition) const;
    /// The identifier's level when all its conditions hold, else 0.
    int Match(const Identifier& Condition) const;
    /// The host's level for the profile: the best of its identifiers.
    int Match(const DeviceProfile& Profile) const;
    /// Keeps a still valid match or finds the best profile of Profiles (profiles that are not
    /// Valid are passed over); true when the host is matched after the call.
    bool Match(const DeviceProfileMapType& Profiles);

    /// Flows plus destinations the flow caches hold, as counted when they were filed (counted
    /// anew at every prune).
    size_t storedFlows() const { return StoredFlows; }

    /// Where the host cache keeps this host in its eviction order; Epoch tells a place given
    /// before the order was last rebuilt (which is no place any more). The cache's alone.
    struct EvictionPlace {
        Eviction::Queue<uint64_t>::Handle Slot;
        uint64_t Epoch = 0;
    };
    std::optional<EvictionPlace> Placed;

    /// How many times a host's LastSeen moved backwards (the clock was stepped back): the
    /// host cache's eviction orders assume it only moves forward and rebuild when this moved.
    static uint64_t lastSeenLowered() { return LastSeenLowered; }

private:
    using QueryMap = std::map<std::string, time_t>;
    /// A name of DnsQueryList as the index holds it: its entry, and its place in the list of
    /// its rank, least recently asked first.
    struct QueryNode {
        QueryMap::iterator Entry;
        QueryNode* Older = nullptr;
        QueryNode* Newer = nullptr;
        uint8_t Rank = 0;  ///< 1 for a name in KeptQueryNames: evicted only when no other is left
    };
    /// Hashing and equality of names with ASCII letters case-blind, so that a question is
    /// looked up as it came, without a lower-cased copy.
    struct CaseBlindHash {
        size_t operator()(std::string_view Name) const;
    };
    struct CaseBlindEqual {
        bool operator()(std::string_view A, std::string_view B) const;
    };
    /// DnsQueryList's entries by name, hashed: a name asked for again is found without a walk
    /// down the tree of names. Its keys view the keys of DnsQueryList, which stay in place as
    /// long as their entry exists: every entry leaves both at once. Nodes stay in place too,
    /// which the order lists rely on.
    using QueryIndex =
        std::unordered_map<std::string_view, QueryNode, CaseBlindHash, CaseBlindEqual>;
    QueryIndex DnsQueryIndex;
    /// The entries of the last names evicted, taken out whole: a new name reuses one (its
    /// allocations and the key's buffer) in place of a fresh one. At most one batch.
    struct SpareQuery {
        QueryMap::node_type Entry;
        QueryIndex::node_type Index;
    };
    std::vector<SpareQuery> SpareQueries;
    /// Per rank, the ends of the list of its names by time of last query: the eviction takes
    /// the oldest of rank 0, then of rank 1, without looking at any other name.
    struct QueryOrder {
        QueryNode* Oldest = nullptr;
        QueryNode* Newest = nullptr;
        time_t NewestAge = 0;  ///< of Newest, so that a name asked now is linked without a look
    };
    std::array<QueryOrder, 2> QueryOrders{};
    /// The KeptQueryNames the ranks were marked against.
    const std::unordered_set<std::string>* RankedAgainst = nullptr;

    /// The flows and the destinations without flows of both caches by age (a flow's expiry,
    /// a destination's ReachedUntil), oldest first, ties in the caches' order (IPv4 first):
    /// what evictFlows takes, without walking the caches. Key is null for a destination.
    struct FlowSlot {
        time_t Age;
        bool Ipv6;
        const void* Destination;  ///< the key of the destination's entry in its cache
        const FlowKey* Key;
        bool operator<(const FlowSlot& Other) const;
    };
    std::set<FlowSlot> FlowOrder;
    size_t StoredFlows = 0;

    inline static uint64_t LastSeenLowered = 0;
    /// LastSeen = Now, counting a step backwards.
    void seen(time_t Now);

    /// Makes room for one more name: evicts a batch of the least recently asked.
    void evictDnsQueries();
    /// 1 for a name the profiles look for (KeptQueryNames), else 0.
    uint8_t rankOf(const std::string& Name) const;
    /// Links Node into the list of its rank at the place of its age (the newest end, unless
    /// the clock went back), or takes it out.
    void linkQuery(QueryNode& Node);
    void unlinkQuery(QueryNode& Node);
    /// Builds the index and the order lists anew from DnsQueryList, marking every name.
    void indexDnsQueries();
    /// Makes room for one more flow and destination: evicts a batch of the oldest.
    void evictFlows();
    /// Counts StoredFlows anew from the caches and rebuilds FlowOrder.
    void countFlows();

    template <typename Address>
    friend struct FlowFiling;
};

/// The URL with the IPv4 address of its host part replaced by "a.b.c.d", so that reports do not
/// carry LAN addresses; anything before the scheme goes. A URL without one stays as it is.
/// This is what a case-insensitive search for "(https?://)\d+\.\d+\.\d+\.\d+(.*)$" keeps
/// (groups 1 and 2 around the mask), "." matching any octet but CR and LF: the leftmost such
/// address with no CR or LF after it. One pass from the last CR or LF, no recursion.
std::string maskUrlAddress(const std::string& Url);
