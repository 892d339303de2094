#pragma once

#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Eviction.h"
#include "daemon/Config.h"
#include "daemon/InterfaceMap.h"
#include "dns/DnsCnameCache.h"
#include "dns/DnsIpCache.h"
#include "inventory/Host.h"
#include "inventory/MacAddress.h"
#include "inventory/NeighbourLookup.h"
#include "profiles/AllowLists.h"
#include "profiles/DeviceProfile.h"
#include "sources/DnsSnoop.h"
#include "sources/MdnsHost.h"
#include "sources/SsdpHost.h"
#include "sources/WsDiscoveryHost.h"

/// The one central store: every host keyed by MAC address, the IP-to-MAC map learnt from the
/// kernel's neighbour table (and its ARP ioctl), the DNS caches, the queries sent upstream that
/// await their answer, the whitelist, the loaded device profiles and which FQDNs they allow.
/// Every event source reports here; the loop drives its pruning. Runs on the loop's thread only.
class HostCache {
public:
    /// How long an answer to a query seen going upstream is accepted (seconds).
    static constexpr time_t kDnsQueryLifetime = 60;
    /// Queries awaiting their answer that DnsQueryCache holds at most: LAN devices can make
    /// the router send as many as they like.
    static constexpr size_t kMaxDnsQueries = 4096;
    /// How long an address the ARP table could not resolve is not probed again (seconds).
    static constexpr time_t kArpFailureLifetime = 60;
    /// Failed ARP lookups remembered at most; the oldest goes first.
    static constexpr size_t kMaxArpFailures = 1024;

    std::map<uint64_t, std::shared_ptr<Host>> HostMap;  ///< MAC value to host
    std::map<std::string, uint64_t> IpMacMap;  ///< address text to the MAC value found for it
    /// A query seen leaving on a WAN interface: when its answer is due by, and who sent it.
    struct PendingDnsQuery {
        time_t Due = 0;
        DnsQueryOrigin Origin = DnsQueryOrigin::Device;
    };
    /// Each query seen leaving on a WAN interface, awaiting its answer.
    std::map<DnsQueryKey, PendingDnsQuery> DnsQueryCache;
    /// Queries LAN devices sent to servers other than the router's own addresses, keyed
    /// withoutClient (NAT changes that end), to when they are forgotten: the same query
    /// leaving the WAN is the device's, not the router's. At most kMaxForwardedQueries.
    std::map<DnsQueryKey, time_t> ForwardedQueries;
    static constexpr size_t kMaxForwardedQueries = 1024;
    /// Servers (numeric text) whose answers are trusted whoever asked them, as the router's
    /// own resolver's are: for devices that insist on a public resolver.
    std::set<std::string> TrustedDnsServers;
    DnsIpCache<Tins::IPv4Address> DnsIpv4Cache;
    DnsIpCache<Tins::IPv6Address> DnsIpv6Cache;
    DnsCnameCache CnameCache;
    /// The FQDN-to-profiles index and what DNS feeds into the profiles' allow-lists.
    AllowLists Allow;
    FqdnProfileMap& FqdnDeviceProfileMap;       ///< Allow.Index: FQDN to the profiles allowing it
    DeviceProfileMapType DeviceProfileMap;      ///< profile UUID to profile
    InterfaceMap& Interfaces;                   ///< not owned; outlives the cache
    std::unordered_set<std::string> Whitelist;  ///< IPv4, IPv6 and MAC texts, all in one set
    bool Debug;
    std::set<std::string> LocalIpAddresses;  ///< the router's own addresses, numeric text
    /// DHCP servers on the LAN besides the router itself (numeric text): their ACKs move an
    /// address to its new owner, as the router's own do.
    std::set<std::string> DhcpServerAddresses;
    size_t MaxArpFailures = kMaxArpFailures;  ///< cap of the failed ARP lookups remembered

    // Caps of the tables that outside input can grow (0: none). A new entry beyond a cap
    // evicts a batch of the oldest; "<table>-evicted" counters tell how many went.
    static constexpr size_t kDefaultMaxHosts = 512;
    static constexpr size_t kDefaultMaxIpMacEntries = 1024;
    /// Hosts: those seen longest ago go first; those known only from their own DHCP messages
    /// (no address) before those with an address. A matched host goes only when no other is
    /// left (which matchBound keeps from happening unless the caps were lowered), and then
    /// only its record: its match stays in KeptMatches.
    size_t MaxHosts = kDefaultMaxHosts;
    /// Matches held at most (0: none of its own): a match run refuses a new match beyond it
    /// ("matches-refused"), so that a flood of devices that make themselves look like a
    /// profile's cannot fill the table with hosts that are never evicted.
    size_t MaxMatchedHosts = ConfigValues::kDefaultMaxMatchedHosts;
    /// What a match whose host record went keeps: the host is fenced as long as it is, and a
    /// host created again for its MAC address takes it back at once.
    struct KeptMatch {
        std::string Uuid;
        std::string Ipv4Address;
        time_t LastSeen = 0;  ///< the host's; the match ages out as the host would have
        time_t MatchTime = 0;
        bool UploadStats = true;
    };
    /// MAC value to the match of a host evicted under pressure. Its MAC text stays in its
    /// profile's Hosts, so its kernel sets and rules stay; only the seven-day ageing ends it.
    std::map<uint64_t, KeptMatch> KeptMatches;
    /// How many matches (hosts with a UUID plus KeptMatches) a match run lets there be:
    /// MaxMatchedHosts, and at most MaxHosts less an eviction batch, so that a full table
    /// always has unmatched hosts to evict before a matched one.
    size_t matchBound() const;
    /// IpMacMap: addresses whose MAC address has no host go first, then those of the hosts
    /// seen longest ago.
    size_t MaxIpMacEntries = kDefaultMaxIpMacEntries;
    /// Given to every host (Host::MaxDnsQueries, Host::MaxFlows); setHostCaps applies new
    /// values to the hosts already known.
    size_t MaxDnsQueriesPerHost = Host::kDefaultMaxDnsQueries;
    size_t MaxFlowsPerHost = Host::kDefaultMaxFlows;
    void setHostCaps(size_t MaxDnsQueries, size_t MaxFlows);
    /// Given to every profile (DeviceProfile::MaxLearntAddresses) as it is loaded.
    size_t MaxLearntAddresses = DeviceProfile::kDefaultMaxLearntAddresses;
    uint32_t FlowExpiration;  ///< lifetime of a flow entry after its last report (seconds)
    bool FirewallBlockTraffic;
    std::string FirewallRulesFile;  ///< "" disables the firewall rules

    /// IPv4 networks of the LAN interfaces (address and mask, host byte order): only
    /// addresses inside them can be in a LAN interface's ARP table.
    struct Ipv4Subnet {
        uint32_t Network;
        uint32_t Mask;
        unsigned IfIndex;  ///< the LAN interface that has it
    };
    std::vector<Ipv4Subnet> LanIpv4Subnets;
    /// IPv6 prefixes of the LAN interfaces (network octets and prefix length), and fe80::/10 for
    /// each LAN interface with an IPv6 address: only addresses inside them are looked up.
    struct Ipv6Prefix {
        std::array<uint8_t, 16> Network{};
        unsigned Length = 0;
        unsigned IfIndex = 0;  ///< the LAN interface that has it
    };
    std::vector<Ipv6Prefix> LanIpv6Prefixes;
    /// Where MAC addresses of LAN addresses are looked up first (the daemon's NeighbourTable);
    /// not owned. Unset, IPv4 addresses go to the ARP ioctl alone and IPv6 addresses resolve to
    /// nothing.
    NeighbourLookup* Neighbours = nullptr;

    HostCache(InterfaceMap& Interfaces, std::string DnsCacheFile, uint32_t FlowExpiration,
              std::string FirewallRulesFile, bool FirewallBlockTraffic, bool Debug);
    ~HostCache();
    HostCache(const HostCache&) = delete;
    HostCache& operator=(const HostCache&) = delete;

    /// Reads the router's own addresses and the LAN interfaces' IPv4 subnets and IPv6 prefixes
    /// from the kernel, replacing what was read before (it is called again when interfaces
    /// change), and tells Neighbours. An IPv6 link-local address is kept both with its "%"
    /// and interface name, as getnameinfo writes it, and without.
    void getInterfaceIpAddresses();
    /// The MAC address of IpAddress (IPv4 or IPv6) on a LAN interface: the zero address for the
    /// router's own addresses and for addresses outside the LAN subnets and prefixes, which
    /// are not looked up at all. Neighbours is asked first. An IPv6 address it does not hold
    /// has no MAC address ("neighbour.ipv6-unresolved"): the kernel's table fills itself from
    /// NDP. An IPv4 address goes on to the ARP table of each LAN interface (SIOCGARP, with a
    /// probe datagram); an address that failed there is not looked up again for
    /// kArpFailureLifetime seconds (counted as "arp.recently-failed"), so that a burst of events
    /// from an address nobody answers for costs one probe; each failed probe counts as
    /// "arp.unresolved".
    MacAddress MacLookup(const std::string& IpAddress);
    /// One SIOCGARP query on Interface; with Retry, a UDP ping and one more query on failure.
    MacAddress MacLookup(const std::string& IpAddress, const std::string& Interface, bool Retry);
    /// Sends a small datagram so that the kernel resolves the address's MAC address.
    bool sendUdpPing(const std::string& IpAddress, uint16_t Port);

    /// The host of Mac, created when new; no host for a whitelisted or invalid address. An IPv4
    /// IpAddress fills the host's Ipv4Address while that is "0.0.0.0" (a new host takes it
    /// whatever it is); an IPv6 one is recorded among the host's IPv6 addresses
    /// (Host::addIpv6Address) when it lies on a LAN prefix ("host.ipv6-outside-lan" counts the
    /// others) and the neighbour table does not bind it to another MAC address (a question's
    /// source is what its sender wrote, "host.ipv6-bound-elsewhere"), and a new host then gets
    /// "0.0.0.0" as Ipv4Address until an IPv4 address comes.
    std::shared_ptr<Host> FindOrCreateHostByMac(const MacAddress& Mac, const std::string& Uuid,
                                                const std::string& IpAddress);
    /// The host with MAC value Mac when FindOrCreateHostByMac with Source would do nothing but
    /// return it: Debug off, an empty whitelist, and a known host that has its IPv4 address
    /// (an IPv4 Source) or was seen last with Source (an IPv6 one). Null otherwise, and the
    /// caller goes the full way. Spares the capture building the MAC and address texts for
    /// every query of a device it knows.
    std::shared_ptr<Host> knownHostOf(uint64_t Mac, const IpAddressValue& Source) const;
    /// The host of the MAC address the ARP table gives for IpAddress; none when there is none.
    /// An IPv6 address goes to the MAC address the neighbour table binds it to now (first
    /// come, first served: NeighbourTable), IpMacMap following; one the table no longer holds
    /// stays with the MAC address IpMacMap remembers.
    std::shared_ptr<Host> FindOrCreateHostByIp(const std::string& IpAddress,
                                               const std::string& Uuid);

    /// What the capture saw of a DHCP message besides its content.
    struct DhcpOrigin {
        unsigned IfIndex = 0;       ///< interface it was captured on
        std::string SourceAddress;  ///< IP source address, numeric text
        uint16_t SourcePort = 0;
        bool Outgoing = false;  ///< the router itself sent it out of IfIndex
        uint8_t Type = 0;       ///< DHCP message type (option 53)
    };

    // Reports from the event sources; false when no host took them.
    /// A lease known to be real (the state files, tools): the address moves to Mac.
    bool AddDhcpRequest(const std::string& IpAddress, const MacAddress& Mac,
                        const std::string& Hostname, const std::string& Vendor);
    /// A DHCP message the capture saw. Only a LAN interface's DHCP is learnt ("dhcp.not-from-lan"
    /// counts the rest: the router's own WAN lease and the ISP segment are no devices). Only
    /// an ACK of the LAN's server (isLanServerAck) moves IpAddress to Mac and gives the host
    /// its address; any other ACK is counted as "dhcp.untrusted-ack" and records nothing; a
    /// client's message gives its host name and vendor class to the host of Mac only.
    bool AddDhcpRequest(const std::string& IpAddress, const MacAddress& Mac,
                        const std::string& Hostname, const std::string& Vendor,
                        const DhcpOrigin& Origin);
    /// Whether a DHCP message is an ACK of the LAN's DHCP server for IpAddress: seen on a LAN
    /// interface, IpAddress inside that interface's subnet, sent from port 67 either by the
    /// router itself from one of its own addresses or from one of DhcpServerAddresses.
    bool isLanServerAck(const std::string& IpAddress, const DhcpOrigin& Origin) const;
    /// Stores the record (Host::setSsdpInfo) and, when it has a location, hands the sender
    /// and the location to RequestSsdpDescription, which decides whether to fetch.
    bool AddSsdpInfo(const std::shared_ptr<SsdpHost>& Info);
    /// Where AddSsdpInfo asks for a description document (sender address, location); the
    /// daemon's fetcher. Unset, nothing is fetched.
    std::function<void(const std::string& IpAddress, const std::string& Location)>
        RequestSsdpDescription;
    /// Gives a fetched description to the host known for IpAddress (no host is created);
    /// true when its record changed.
    bool applySsdpDescription(const std::string& IpAddress, const std::string& Location,
                              const SsdpDescription& Description);
    bool AddMdnsInfo(const std::shared_ptr<MdnsHost>& Info);
    bool AddWsDiscoveryInfo(const std::shared_ptr<WsDiscoveryHost>& Info);
    /// Expiration is not used: a flow always lives FlowExpiration seconds.
    bool AddFlow(const std::string& SrcIp, uint16_t SrcPort, const std::string& DstIp,
                 uint16_t DstPort, uint8_t Protocol, uint32_t Expiration);
    /// Removes a flow conntrack reported destroyed from the host known for SrcIp (never looked
    /// up or created for this); its destination stays reported for its interval. True when
    /// the flow was known.
    bool RemoveFlow(const std::string& SrcIp, uint16_t SrcPort, const std::string& DstIp,
                    uint16_t DstPort, uint8_t Protocol);

    /// Replaces the whitelist with the three sets; returns its size.
    uint32_t Whitelists_set(const std::unordered_set<std::string>& Ipv4,
                            const std::unordered_set<std::string>& Ipv6,
                            const std::unordered_set<std::string>& Mac);
    bool isWhitelisted(const std::string& Text) const;
    /// Whether the host's MAC text, Ipv4Address or any of its IPv6 addresses is whitelisted.
    bool isWhitelisted(const Host& host) const;

    /// Remembers a query seen going upstream, sent by Origin, for kDnsQueryLifetime seconds
    /// (a repeated one again from now). A full table (kMaxDnsQueries) first gives up the query
    /// that is due soonest ("dns.queries-evicted"), so that answers lost in a burst cost only
    /// their own queries. True.
    bool addorupdateDnsQueryCache(const DnsQueryKey& Key, DnsQueryOrigin Origin);
    /// Whether an answer with Key is still expected (up to and including second 60); Found,
    /// when given, gets the query's entry. With Consume, a query found is forgotten: it
    /// takes one answer only.
    bool inDnsQueryCache(const DnsQueryKey& Key, bool Consume = false,
                         PendingDnsQuery* Found = nullptr);
    /// Prunes DnsQueryCache and ForwardedQueries; returns how many queries went from the
    /// first.
    uint32_t pruneDnsQueryCache(bool Force);
    /// Remembers a LAN device's query to a server that is not the router, for
    /// kDnsQueryLifetime seconds; a full table first evicts a batch of the oldest
    /// ("dns.forwarded-evicted").
    void rememberForwardedQuery(const DnsQueryKey& Key);
    /// Whether a LAN device sent a query with Key's id, question and server lately.
    bool isForwardedQuery(const DnsQueryKey& Key) const;
    /// Whether Address is one of the router's own (LocalIpAddresses).
    bool isLocalAddress(const IpAddressValue& Address) const;
    /// Replaces TrustedDnsServers with the addresses of Texts in their numeric text form; a
    /// text that is no address is left out with a warning.
    void setTrustedDnsServers(const std::unordered_set<std::string>& Texts);
    /// Whether Server is one of TrustedDnsServers.
    bool isTrustedDnsServer(const IpAddressValue& Server) const;

    /// Hands an answer's record to the allow-lists and stores it; false when the cache cannot
    /// hold its name.
    bool addorupdateDnsIpCache(const std::string& Fqdn, const Tins::IPv4Address& Address,
                               time_t Expiration);
    bool addorupdateDnsIpCache(const std::string& Fqdn, const Tins::IPv6Address& Address,
                               time_t Expiration);
    bool addorupdateDnsCnameCache(const std::string& Fqdn, const std::string& Cname,
                                  time_t Expiration);
    /// The CNAME chain a trusted answer gave its Question, in chain order: the question's own
    /// CNAME goes into the CNAME cache, and every name of the chain becomes an alias of the
    /// question for the allow-lists, for as long as the chain lives. False when the CNAME
    /// cache cannot hold the question's CNAME.
    bool addorupdateDnsAliases(const std::string& Question,
                               std::span<const std::string_view> Aliases, time_t Expiration);
    /// Prunes both address caches and drops the FQDNs left without records from
    /// FqdnDeviceProfileMap; returns how many FQDNs went.
    uint32_t pruneDnsIpCache(bool Force);

    /// Matches every host against the profiles, keeps each profile's Hosts in step with the
    /// matches, then refreshes the allow-lists and rewrites the firewall rules. Returns the
    /// number of matched hosts.
    int Match();
    /// (Re)loads the profiles file; returns the number of distinct profile UUIDs read, 0 when
    /// the file cannot be read or parsed, whatever the reason (the loaded profiles then stay).
    /// An empty or blank file counts as one that does not parse. The new profile objects get the
    /// hosts matched to their UUIDs; replaced and dropped ones leave FqdnDeviceProfileMap. Never
    /// throws for the file.
    size_t loadDeviceProfiles(const std::string& FileName);
    /// Refreshes every taking-part profile's kernel sets and its FQDN entries from the DNS
    /// caches.
    void updateDeviceProfileMatchesDnsData();
    /// Replaces the rules of the profiles in force through the firewall backend (by default
    /// the rules file loaded into the VORNEL chain of both families).
    void writeIptables();
    /// Checks that the allow-lists' sets and rules are still in the kernel and sends again
    /// what someone else flushed or deleted: sets first, then the rules.
    void repairEnforcement();
    /// Hands the kernel's side of the allow-lists to Backend (an ipset/iptables or an
    /// nftables Enforcer); the cache starts with an IpsetEnforcer of its FirewallRulesFile.
    void setFirewall(std::unique_ptr<Enforcer> Backend);
    Enforcer* firewall() const { return Firewall.get(); }

    // The state files, written through a temporary file that is renamed over the old one.
    /// Writes every host that is not whitelisted, in MAC order, to the device matches file
    /// (with Detailed, the device dump file, mode 0600); null for no such host. True when it
    /// was written, or when FileName is empty (the file is turned off: nothing is written).
    bool ExportDeviceProfileMatches(std::string FileName, bool Detailed);
    /// Reads the device matches file (none for an empty name), then refreshes the allow-lists
    /// and rewrites the firewall rules (also when nothing was read). Returns the number of
    /// hosts entered into a profile. A file that cannot be read is logged, never thrown.
    uint32_t ImportDeviceProfileMatches(std::string FileName);
    /// Imports one object of the device matches file: creates its host with the file's UUID
    /// when new and enters it into that profile's Hosts. True when it was entered.
    bool ImportDeviceInfo(const json& Object);
    /// Writes the DNS address and CNAME records; false on success (or for an empty name, which
    /// turns the file off), true when the file could not be written.
    bool exportDnsCache(std::string FileName);
    /// Reads the DNS cache file; false when it was read (whatever its content), true when it
    /// could not be read or the name is empty. A file that cannot be read is logged, never
    /// thrown.
    bool importDnsCache(std::string FileName);

    /// Prunes every host, removes the expired ones, then prunes the queries awaiting an answer and
    /// the DNS caches. Returns the number of hosts removed.
    uint32_t Prune(bool Force);

    /// Folder of the debug copies of the uploaded bodies (the configuration's UploadCopyFolder).
    std::string UploadCopyFolder = "/tmp";

    /// Starts RestApiCall (with the cache's Debug flag and UploadCopyFolder) through std::async
    /// with the default launch policy and appends its future, which yields the HTTP status, to
    /// Futures. The task works on its own copies of the arguments.
    void RestApiCall_async(std::vector<std::future<unsigned int>>& Futures, std::string Path,
                           json Body, std::string CertFile, std::string KeyFile, bool Upload);

    /// Builds the device report of the unmatched, not whitelisted hosts whose data changed in
    /// the last 604800 seconds and, when it has entries, uploads it to "v1/uploaddevices"
    /// (Upload false: the call is made but contacts no server).
    void UploadDeviceStats(std::vector<std::future<unsigned int>>& Futures, std::string CertFile,
                           std::string KeyFile, bool Upload);
    /// Builds the traffic report of the matched, not whitelisted hosts seen in the last Window
    /// seconds whose profile lets them upload statistics and, when it has entries, uploads it
    /// to "v1/uploadstats".
    void UploadTrafficStats(std::vector<std::future<unsigned int>>& Futures, long Window,
                            bool ReportRfc1918, std::string CertFile, std::string KeyFile,
                            bool Upload);

private:
    /// Whether Address lies in a LAN interface's IPv4 subnet or IPv6 prefix.
    bool isOnLanSubnet(const IpAddressValue& Address) const;
    /// FindOrCreateHostByMac; with Bound, IpAddress is known to be Mac's (the host was found
    /// through it) and its binding is not looked up again.
    std::shared_ptr<Host> findOrCreateHost(const MacAddress& Mac, const std::string& Uuid,
                                           const std::string& IpAddress, bool Bound);
    /// Records an IPv6 address the host was seen with, when it lies on a LAN prefix and,
    /// unless Bound, the neighbour table does not bind it to another MAC address
    /// ("host.ipv6-bound-elsewhere").
    void recordIpv6Address(Host& host, const IpAddressValue& Address, bool Bound = false);
    /// Removes the host from HostMap and from its profile's Hosts.
    std::map<uint64_t, std::shared_ptr<Host>>::iterator removeHost(
        std::map<uint64_t, std::shared_ptr<Host>>::iterator Entry);
    /// Makes room for one more host / IpMacMap entry: evicts a batch of the oldest.
    void evictHosts();
    void evictIpMacEntries();

    // The eviction orders of the hosts and of IpMacMap, kept beside the tables so that a full
    // table takes its victims from the front. A host's {rank, LastSeen} and an address's age
    // (its host's LastSeen) only grow as reports come, so both orders may hold a key older
    // than the entry's: the front is checked against the entry, and one that grew is moved
    // to its place before anything is taken. What makes a key smaller is followed where it
    // happens (a host that goes, an address that moves to another MAC address), or, for a
    // LastSeen the clock moved back and for entries put into or taken out of HostMap or
    // IpMacMap directly, noticed by a counter and the table sizes and answered by rebuilding
    // the orders. The victims are then always those the table's rule picks when it looks at
    // every entry. (An address given another MAC value directly in IpMacMap is noticed only
    // when it reaches the front.)
    Eviction::Queue<uint64_t> HostOrder;  ///< MAC values by {rank, LastSeen}
    /// Epochs are unique across caches: a Host::Placed of another epoch is no place here.
    inline static uint64_t EpochsGiven = 0;
    uint64_t HostOrderEpoch = ++EpochsGiven;
    uint64_t LoweredSeen = 0;  ///< Host::lastSeenLowered() when last rebuilt
    /// IpMacMap's addresses by their age, and the place of each address by its MAC value and
    /// text, so that a MAC's addresses are a range and one address is a single look-up.
    Eviction::Queue<std::string> IpMacOrder;
    std::map<std::pair<uint64_t, std::string>, Eviction::Queue<std::string>::Handle> IpMacOwners;
    void placeHost(Host& host);
    void unplaceHost(Host& host);
    /// Rebuilds both orders when HostMap changed behind the cache's back or a LastSeen went
    /// back; rebuilds the order of IpMacMap when its size disagrees with its order's.
    void keepOrdersInStep();
    void rebuildHostOrder();
    void rebuildIpMacOrder();
    /// The age an IpMacMap entry of Mac has: its host's LastSeen, 0 with no host.
    time_t ipMacAge(uint64_t Mac) const;
    /// Moves the order's entry of IpAddress from the addresses of From to those of To.
    void refileIpMac(const std::string& IpAddress, uint64_t From, uint64_t To);
    /// The addresses of a host that goes are the first to go now (age 0).
    void ipMacHostGone(uint64_t Mac);
    /// ForwardedQueries by when they are forgotten (the keys are the map's).
    std::set<std::pair<time_t, const DnsQueryKey*>> ForwardedOrder;
    void pruneForwardedQueries(bool Force, time_t Now);
    /// Takes an evicted host out of HostMap; a matched one leaves its match in KeptMatches.
    void evictHost(std::map<uint64_t, std::shared_ptr<Host>>::iterator Entry);
    /// Gives a new host the match kept for its MAC address, if any, and forgets the record.
    void restoreMatch(Host& host);
    /// Ends the kept matches of hosts unseen for Host::kLifetime seconds.
    void pruneKeptMatches();
    /// Stores IpAddress -> Mac in IpMacMap, evicting first when it is full.
    void rememberIpMac(const std::string& IpAddress, uint64_t Mac);
    /// The lower-cased names the "DnsQueries" conditions of the loaded profiles look for:
    /// every host keeps them longest.
    std::shared_ptr<const std::unordered_set<std::string>> KeptQueryNames;
    /// Whether a live failed lookup of Address (host order) is remembered; drops the expired.
    bool recentArpFailure(uint32_t Address);
    void rememberArpFailure(uint32_t Address);

    /// Failed ARP lookups: address (host order) to when it failed, and the same in the order
    /// they failed, oldest first. Both hold the same entries.
    std::map<uint32_t, time_t> ArpFailures;
    std::deque<std::pair<uint32_t, time_t>> ArpFailureOrder;

    /// DnsQueryCache's entries by when they are due, soonest first (the keys are the map's).
    std::set<std::pair<time_t, const DnsQueryKey*>> DnsQueryOrder;
    /// Takes the query out of DnsQueryCache and DnsQueryOrder.
    void forgetDnsQuery(std::map<DnsQueryKey, PendingDnsQuery>::iterator Entry);
    std::unique_ptr<Enforcer> Firewall;
};
