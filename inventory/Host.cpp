#include "inventory/Host.h"

#include <syslog.h>
#include <tins/exceptions.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/AsciiCase.h"
#include "base/Clock.h"
#include "base/DropCounters.h"
#include "base/Eviction.h"
#include "dns/DnsText.h"
#include "sources/DiscoveryParsers.h"

/// Keeps a flow cache and the host's FlowOrder together as flows are filed, removed and
/// evicted.
template <typename Address>
struct FlowFiling {
    using Cache = std::map<Address, FlowEntryList>;
    static constexpr bool kIpv6 = std::is_same_v<Address, Tins::IPv6Address>;

    static Host::FlowSlot flowSlot(const Address& destination, const FlowKey& key,
                                   const FlowEntry& flow) {
        return {flow.getExpiration(), kIpv6, &destination, &key};
    }
    static Host::FlowSlot destinationSlot(const Address& destination, const FlowEntryList& list) {
        return {list.ReachedUntil, kIpv6, &destination, nullptr};
    }
    static bool less(const void* a, const void* b) {
        return *static_cast<const Address*>(a) < *static_cast<const Address*>(b);
    }

    /// Files a flow under its destination, or renews the expiry of the flow already there for
    /// the same ports and protocol: one lookup of the destination and one of the key, whatever
    /// the number of flows. True when the flow was added; StoredFlows grows by the flow and
    /// the destination when they are new. Family is "IPv4" or "IPv6" for the debug messages.
    static bool file(Host& host, Cache& cache, const Address& destination, const FlowKey& key,
                     const std::string& dstIp, uint32_t expiration, const char* family) {
        const auto [filed, newDestination] = cache.try_emplace(destination);
        FlowEntryList& list = filed->second;
        if (!newDestination && list.Flows.empty()) {
            host.FlowOrder.erase(destinationSlot(filed->first, list));
        }
        const auto [flow, added] = list.Flows.try_emplace(key);
        host.StoredFlows += (newDestination ? 1 : 0) + (added ? 1 : 0);
        FlowEntry& entry = flow->second;
        if (added) {
            entry.DstPort = key.DstPort;
            entry.SrcPort = key.SrcPort;
            entry.Protocol = key.Protocol;
        } else {
            host.FlowOrder.erase(flowSlot(filed->first, flow->first, entry));
        }
        list.ReachedUntil =
            std::max(list.ReachedUntil, entry.setExpiration(static_cast<long>(expiration)));
        host.FlowOrder.insert(flowSlot(filed->first, flow->first, entry));
        if (host.Debug) {
            if (!added) {
                syslog(LOG_DEBUG,
                       "Host: Updating expiration of existing FlowEntry in %s FlowCache for "
                       "destination %s",
                       family, dstIp.c_str());
            } else if (list.Flows.size() == 1) {
                syslog(LOG_DEBUG,
                       "Host: Adding to %s FlowCache with destination %s : %u Protocol %u", family,
                       dstIp.c_str(), static_cast<unsigned>(key.DstPort),
                       static_cast<unsigned>(key.Protocol));
            } else {
                syslog(LOG_DEBUG, "Host: Adding FlowEntry to %s FlowCache for destination %s",
                       family, dstIp.c_str());
            }
        }
        return added;
    }

    /// Removes the flow of key from under its destination, leaving the destination filed.
    static bool unfile(Host& host, Cache& cache, const Address& destination, const FlowKey& key) {
        const auto found = cache.find(destination);
        if (found == cache.end()) {
            return false;
        }
        auto& flows = found->second.Flows;
        const auto flow = flows.find(key);
        if (flow == flows.end()) {
            return false;
        }
        host.FlowOrder.erase(flowSlot(found->first, flow->first, flow->second));
        flows.erase(flow);
        if (flows.empty()) {
            host.FlowOrder.insert(destinationSlot(found->first, found->second));
        }
        return true;
    }

    /// Takes the entry of Slot (just taken out of FlowOrder) out of its cache: a flow, with
    /// its destination when that is left empty, or a destination without flows. Returns how
    /// many flows and destinations went.
    static size_t evict(Cache& cache, const Host::FlowSlot& slot) {
        const Address address = *static_cast<const Address*>(slot.Destination);
        const auto destination = cache.find(address);
        if (destination == cache.end()) {
            return 0;
        }
        size_t evicted = 0;
        if (slot.Key != nullptr) {
            const FlowKey key = *slot.Key;
            evicted += destination->second.Flows.erase(key);
        }
        // A destination the eviction emptied goes with its flows: under a flood of new
        // destinations, keeping each for its report interval would hold the table full.
        if (destination->second.Flows.empty()) {
            cache.erase(destination);
            ++evicted;
        }
        return evicted;
    }

    /// Enters every flow and every destination without flows of the cache into FlowOrder.
    static void order(Host& host, const Cache& cache) {
        for (const auto& [destination, list] : cache) {
            if (list.Flows.empty()) {
                host.FlowOrder.insert(destinationSlot(destination, list));
            }
            for (const auto& [key, flow] : list.Flows) {
                host.FlowOrder.insert(flowSlot(destination, key, flow));
            }
        }
    }
};

bool Host::FlowSlot::operator<(const FlowSlot& other) const {
    if (Age != other.Age || Ipv6 != other.Ipv6) {
        return std::tie(Age, Ipv6) < std::tie(other.Age, other.Ipv6);
    }
    if (Destination != other.Destination) {
        return Ipv6 ? FlowFiling<Tins::IPv6Address>::less(Destination, other.Destination)
                    : FlowFiling<Tins::IPv4Address>::less(Destination, other.Destination);
    }
    if (Key == nullptr || other.Key == nullptr) {
        return Key == nullptr && other.Key != nullptr;
    }
    return *Key < *other.Key;
}

namespace {

/// Removes the expired flows (all with force) of one flow cache, and every destination left
/// without flows whose ReachedUntil has passed (every one with force); adds what went to the
/// two counters.
template <typename Address>
void pruneFlowCache(std::map<Address, FlowEntryList>& cache, bool force, time_t now,
                    const char* family, bool debug, uint32_t& removedEntries,
                    uint32_t& removedDestinations) {
    for (auto destination = cache.begin(); destination != cache.end();) {
        FlowEntryList& list = destination->second;
        for (auto entry = list.Flows.begin(); entry != list.Flows.end();) {
            if (!force && !entry->second.isExpired()) {
                ++entry;
                continue;
            }
            if (debug) {
                syslog(LOG_DEBUG,
                       "Host: Pruning %s FlowEntry to %s for DstPort %u with expiration %ld while "
                       "now is %ld",
                       family, destination->first.to_string().c_str(),
                       static_cast<unsigned>(entry->first.DstPort),
                       static_cast<long>(entry->second.getExpiration()), static_cast<long>(now));
            }
            entry = list.Flows.erase(entry);
            ++removedEntries;
        }
        if (!list.Flows.empty() || (!force && now < list.ReachedUntil)) {
            ++destination;
            continue;
        }
        if (debug) {
            syslog(LOG_DEBUG, "Host: Pruning FlowEntryList for %s as it is now empty",
                   destination->first.to_string().c_str());
        }
        destination = cache.erase(destination);
        ++removedDestinations;
    }
}

/// The destination of a flow: Visit(cache, address) with the IPv4 or the IPv6 cache. Throws
/// Tins::invalid_address when the text is neither.
template <typename Visitor>
auto withFlowCache(Host& host, const std::string& dstIp, Visitor visit) {
    // An IPv4 text never holds a colon; checking for one first keeps every IPv6 text (the
    // IPv4-mapped ones included) out of the IPv4 cache whatever the IPv4 parser accepts.
    if (dstIp.find(':') == std::string::npos) {
        try {
            const Tins::IPv4Address destination(dstIp);
            return visit(host.FlowCacheIpv4, destination, "IPv4");
        } catch (const Tins::invalid_address&) {
            // Not IPv4: try IPv6 below.
        }
    }
    const Tins::IPv6Address destination(dstIp);
    return visit(host.FlowCacheIpv6, destination, "IPv6");
}

}  // namespace

Host::Host(MacAddress mac, std::string uuid, bool debug)
    : LastSeen(Clock::now()),
      LastModified(LastSeen),
      Mac(std::move(mac)),
      Dhcp(kLifetime),
      Uuid(std::move(uuid)),
      Debug(debug) {
    // Most questions bring a new name: in a bucket left empty, it is known new at once,
    // without a walk to cold nodes.
    DnsQueryIndex.max_load_factor(0.5F);
}

Host::Host(MacAddress mac, bool debug) : Host(std::move(mac), std::string(), debug) {}

Host::~Host() {
    if (Debug) {
        syslog(LOG_DEBUG, "Destroying Host instance: %s", Ipv4Address.c_str());
    }
}

time_t Host::setExpiration(long seconds) {
    // Expires is kept for the interface's sake; the host's own expiry follows LastSeen.
    Expires = Clock::now() + seconds;
    return getExpiration();
}

time_t Host::getExpiration() const {
    return LastSeen + kLifetime;
}

bool Host::isExpired() const {
    return Clock::now() >= LastSeen + kLifetime;
}

uint32_t Host::Prune(bool force) {
    if (Debug) {
        syslog(LOG_DEBUG, "Host: Pruning host %s", Mac.str().c_str());
    }
    // Names are kept as long as the host itself, so matching and the reports still see every
    // query they look back for.
    pruneDnsQueryList(kLifetime, force);

    const time_t now = Clock::now();
    uint32_t removedEntries = 0;
    uint32_t removedDestinations = 0;
    FlowOrder.clear();  // refers to what the prune removes; countFlows orders the rest anew
    pruneFlowCache(FlowCacheIpv4, force, now, "IPv4", Debug, removedEntries, removedDestinations);
    pruneFlowCache(FlowCacheIpv6, force, now, "IPv6", Debug, removedEntries, removedDestinations);
    countFlows();
    if (Debug) {
        syslog(LOG_DEBUG, "Host: Pruned %u Flow Entries and %u flows", removedEntries,
               removedDestinations);
    }
    return removedEntries > 0 || removedDestinations > 0 ? 1 : 0;
}

bool Host::setDhcp(const std::string& ipAddress, const MacAddress& mac, const std::string& hostname,
                   const std::string& vendor) {
    if (!mac.isValid()) {
        return false;
    }
    Dhcp.Mac = Mac;
    if (!ipAddress.empty() && ipAddress != "0.0.0.0") {
        Dhcp.IpAddress = ipAddress;
    }
    if (!hostname.empty()) {
        Dhcp.DhcpHostname = hostname;
    }
    if (!vendor.empty()) {
        Dhcp.DhcpVendor = vendor;
    }
    seen(Clock::now());
    LastModified = LastSeen;
    Dhcp.setExpiration(kLifetime);
    if (Debug) {
        syslog(LOG_DEBUG,
               "Host: Creating DHCP data for %s with expiration %lu with ipaddress %s, hostname "
               "%s, vendor %s ",
               Dhcp.Mac.str().c_str(), static_cast<unsigned long>(Dhcp.Expires),
               Dhcp.IpAddress.c_str(), Dhcp.DhcpHostname.c_str(), Dhcp.DhcpVendor.c_str());
    }
    return true;
}

namespace {

/// Takes a field a datagram carries; an empty one says nothing and leaves the stored value.
/// True when the stored value changed.
bool mergeField(std::string& stored, const std::string& announced) {
    if (announced.empty() || announced == stored) {
        return false;
    }
    stored = announced;
    return true;
}

}  // namespace

bool Host::setSsdpInfo(const std::shared_ptr<SsdpHost>& info) {
    seen(Clock::now());
    // An M-SEARCH carries a user agent only, a NOTIFY no user agent, and neither carries the
    // description: each fills in what it says, and what it does not say stays known.
    SsdpHost merged = Ssdp;
    mergeField(merged.IpAddress, info->IpAddress);
    mergeField(merged.FriendlyName, info->FriendlyName);
    mergeField(merged.Manufacturer, info->Manufacturer);
    mergeField(merged.ManufacturerUrl, info->ManufacturerUrl);
    mergeField(merged.ModelName, info->ModelName);
    mergeField(merged.ModelUrl, info->ModelUrl);
    mergeField(merged.DeviceType, info->DeviceType);
    mergeField(merged.SerialNumber, info->SerialNumber);
    mergeField(merged.UserAgent, info->UserAgent);
    mergeField(merged.Server, info->Server);
    mergeField(merged.Location, info->Location);
    // Records that differ only in the device type are the same record.
    if (merged == Ssdp) {
        if (Debug) {
            syslog(LOG_DEBUG, "Host: not setting Ssdp info as same info is already known");
        }
        return false;
    }
    LastModified = LastSeen;
    Ssdp = std::move(merged);
    if (Debug) {
        syslog(LOG_DEBUG, "Host: SSDP info has been set");
    }
    return true;
}

bool Host::setSsdpDescription(const std::string& location, const SsdpDescription& description) {
    if (location != Ssdp.Location) {
        return false;  // the host has announced another document since
    }
    SsdpHost described = Ssdp;
    description.applyTo(described);
    if (described == Ssdp && described.DeviceType == Ssdp.DeviceType) {
        return false;
    }
    LastModified = Clock::now();
    Ssdp = std::move(described);
    if (Debug) {
        syslog(LOG_DEBUG, "Host: SSDP description has been set");
    }
    return true;
}

bool Host::setMdnsInfo(const std::shared_ptr<MdnsHost>& info) {
    seen(Clock::now());
    // An answer with address records only names no host name, OS or model: nothing of what is
    // known goes.
    bool changed = mergeField(MdnsHostname, info->Hostname);
    changed = mergeField(MdnsIpAddress, info->IpAddress) || changed;
    changed = mergeField(MdnsOs, info->Os) || changed;
    changed = mergeField(MdnsHw, info->Hw) || changed;
    changed = mergeField(MdnsDeviceUrl, info->DeviceUrl) || changed;
    changed = mergeField(MdnsManufacturer, info->Manufacturer) || changed;
    changed = mergeField(MdnsModelName, info->ModelName) || changed;
    if (!changed) {
        if (Debug) {
            syslog(LOG_DEBUG, "Host: not setting mDNS info as same info is already known");
        }
        return false;
    }
    LastModified = LastSeen;
    if (Debug) {
        syslog(LOG_DEBUG, "Host: mDNS info has been set");
    }
    return true;
}

bool Host::setWsDiscoveryInfo(const std::shared_ptr<WsDiscoveryHost>& info) {
    seen(Clock::now());
    bool changed = mergeField(WsDiscoveryIpAddress, info->IpAddress);
    changed = mergeField(WsDiscoveryTypes, info->Types) || changed;
    changed = mergeField(WsDiscoveryXaddrs, info->XAddrs) || changed;
    if (!changed) {
        if (Debug) {
            syslog(LOG_DEBUG, "Host: not setting WS-Discovery info as same info is already known");
        }
        return false;
    }
    LastModified = LastSeen;
    if (Debug) {
        syslog(LOG_DEBUG, "Host: WS-Discovery info has been set");
    }
    return true;
}

bool Host::setFlowEntry(uint16_t srcPort, const std::string& dstIp, uint16_t dstPort,
                        uint8_t protocol, uint32_t expiration) {
    const time_t now = Clock::now();
    seen(now);
    if (dstIp == "239.255.255.250") {
        if (Debug) {
            syslog(LOG_DEBUG, "Host: Ignoring flow to 239.255.255.0");
        }
        return false;
    }
    if (Debug) {
        syslog(LOG_DEBUG,
               "Host: Creating new Flow Entry for src port %u, dest ip %s, dest port %u, "
               "protocol %u",
               static_cast<unsigned>(srcPort), dstIp.c_str(), static_cast<unsigned>(dstPort),
               static_cast<unsigned>(protocol));
    }
    LastModified = now;
    const FlowKey key{dstPort, srcPort, protocol};
    const bool added =
        withFlowCache(*this, dstIp, [&](auto& cache, const auto& destination, const char* family) {
            using Filing = FlowFiling<std::decay_t<decltype(destination)>>;
            return Filing::file(*this, cache, destination, key, dstIp, expiration, family);
        });
    if (added && MaxFlows != 0 && StoredFlows > MaxFlows) {
        evictFlows();
    }
    return added;
}

void Host::evictFlows() {
    // The oldest of either family go first, each flow with the destination it leaves empty.
    const size_t batch = Eviction::batchOf(MaxFlows);
    size_t evicted = 0;
    while (evicted < batch && !FlowOrder.empty()) {
        const FlowSlot slot = *FlowOrder.begin();
        FlowOrder.erase(FlowOrder.begin());
        evicted += slot.Ipv6 ? FlowFiling<Tins::IPv6Address>::evict(FlowCacheIpv6, slot)
                             : FlowFiling<Tins::IPv4Address>::evict(FlowCacheIpv4, slot);
    }
    StoredFlows -= std::min(StoredFlows, evicted);
    DropCounters::add("host.flows-evicted", evicted);
}

void Host::countFlows() {
    StoredFlows = 0;
    for (const auto& [destination, list] : FlowCacheIpv4) {
        StoredFlows += 1 + list.Flows.size();
    }
    for (const auto& [destination, list] : FlowCacheIpv6) {
        StoredFlows += 1 + list.Flows.size();
    }
    FlowOrder.clear();
    FlowFiling<Tins::IPv4Address>::order(*this, FlowCacheIpv4);
    FlowFiling<Tins::IPv6Address>::order(*this, FlowCacheIpv6);
}

bool Host::removeFlowEntry(uint16_t srcPort, const std::string& dstIp, uint16_t dstPort,
                           uint8_t protocol) {
    const FlowKey key{dstPort, srcPort, protocol};
    const bool removed =
        withFlowCache(*this, dstIp, [&](auto& cache, const auto& destination, const char*) {
            using Filing = FlowFiling<std::decay_t<decltype(destination)>>;
            return Filing::unfile(*this, cache, destination, key);
        });
    if (removed && StoredFlows > 0) {
        --StoredFlows;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "Host: Flow to %s : %u protocol %u closed%s", dstIp.c_str(),
               static_cast<unsigned>(dstPort), static_cast<unsigned>(protocol),
               removed ? "" : " (not known)");
    }
    return removed;
}

bool Host::addIpv6Address(const Tins::IPv6Address& address) {
    const auto known = std::find(Ipv6Addresses.begin(), Ipv6Addresses.end(), address);
    const bool added = known == Ipv6Addresses.end();
    if (!added) {
        if (known + 1 == Ipv6Addresses.end()) {
            return false;  // the one seen last already: nothing moves
        }
        Ipv6Addresses.erase(known);
    } else if (Ipv6Addresses.size() >= kMaxIpv6Addresses) {
        Ipv6Addresses.erase(Ipv6Addresses.begin());
        DropCounters::bump("host.ipv6-addresses-evicted");
    }
    Ipv6Addresses.push_back(address);
    // A global address names the device better than its link-local one, which only the
    // link sees.
    const auto isLinkLocal = [](const Tins::IPv6Address& candidate) {
        return candidate.begin()[0] == 0xFE && (candidate.begin()[1] & 0xC0) == 0x80;
    };
    const auto global = std::find_if_not(Ipv6Addresses.rbegin(), Ipv6Addresses.rend(), isLinkLocal);
    Ipv6Address = (global != Ipv6Addresses.rend() ? *global : Ipv6Addresses.back()).to_string();
    if (Debug && added) {
        syslog(LOG_DEBUG, "Host: %s seen with IPv6 address %s", Mac.str().c_str(),
               address.to_string().c_str());
    }
    return added;
}

size_t Host::CaseBlindHash::operator()(std::string_view name) const {
    // Eight octets at a time, their ASCII capitals turned small in the word itself: a
    // question is hashed as it came, and hashes as its lower-cased name does.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t hash = 0x9E3779B97F4A7C15ULL ^ name.size();
    const auto mix = [&hash](uint64_t word) {
        const uint64_t low = word & ~kHigh;
        const uint64_t fromA = low + kOnes * (0x80 - 'A');      // high bit set from 'A' up
        const uint64_t pastZ = low + kOnes * (0x80 - 'Z' - 1);  // high bit set past 'Z'
        word |= (fromA & ~pastZ & ~word & kHigh) >> 2;
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDULL;
        hash ^= hash >> 32;
    };
    const char* at = name.data();
    size_t left = name.size();
    for (; left >= 8; at += 8, left -= 8) {
        uint64_t word;
        std::memcpy(&word, at, 8);
        mix(word);
    }
    if (left > 0) {
        uint64_t word = 0;
        for (size_t i = 0; i < left; ++i) {
            word |= uint64_t{static_cast<uint8_t>(at[i])} << (8 * i);
        }
        mix(word);
    }
    return static_cast<size_t>(hash);
}

bool Host::CaseBlindEqual::operator()(std::string_view a, std::string_view b) const {
    // Most questions come in small letters, as the names are held.
    return a.size() == b.size() &&
           (std::memcmp(a.data(), b.data(), a.size()) == 0 || AsciiCase::equal(a, b));
}

void Host::seen(time_t now) {
    if (now < LastSeen) {
        ++LastSeenLowered;
    }
    LastSeen = now;
}

uint8_t Host::rankOf(const std::string& name) const {
    return KeptQueryNames && KeptQueryNames->count(name) != 0 ? 1 : 0;
}

void Host::linkQuery(QueryNode& node) {
    QueryOrder& order = QueryOrders[node.Rank];
    const time_t age = node.Entry->second;
    QueryNode* older = order.Newest;
    if (older != nullptr && age < order.NewestAge) {
        // The clock went back: younger names are held, and this one goes before them.
        while (older != nullptr && older->Entry->second > age) {
            older = older->Older;
        }
    } else {
        order.NewestAge = age;
    }
    QueryNode* newer = older != nullptr ? older->Newer : order.Oldest;
    node.Older = older;
    node.Newer = newer;
    (older != nullptr ? older->Newer : order.Oldest) = &node;
    (newer != nullptr ? newer->Older : order.Newest) = &node;
}

void Host::unlinkQuery(QueryNode& node) {
    QueryOrder& order = QueryOrders[node.Rank];
    (node.Older != nullptr ? node.Older->Newer : order.Oldest) = node.Newer;
    (node.Newer != nullptr ? node.Newer->Older : order.Newest) = node.Older;
    if (node.Newer == nullptr) {
        order.NewestAge = order.Newest != nullptr ? order.Newest->Entry->second : 0;
    }
    node.Older = node.Newer = nullptr;
}

void Host::indexDnsQueries() {
    DnsQueryIndex.clear();
    QueryOrders = {};
    RankedAgainst = KeptQueryNames.get();
    std::vector<QueryNode*> nodes;
    nodes.reserve(DnsQueryList.size());
    for (auto entry = DnsQueryList.begin(); entry != DnsQueryList.end(); ++entry) {
        QueryNode& node = DnsQueryIndex[std::string_view(entry->first)];
        node = QueryNode{entry, nullptr, nullptr, rankOf(entry->first)};
        nodes.push_back(&node);
    }
    // Oldest first, so that every link goes to the newest end.
    std::stable_sort(nodes.begin(), nodes.end(), [](const QueryNode* a, const QueryNode* b) {
        return a->Entry->second < b->Entry->second;
    });
    for (QueryNode* node : nodes) {
        linkQuery(*node);
    }
}

void Host::setKeptQueryNames(std::shared_ptr<const std::unordered_set<std::string>> names) {
    KeptQueryNames = std::move(names);
    indexDnsQueries();
}

bool Host::addorupdateDnsQueryList(std::string_view fqdn) {
    const time_t now = Clock::now();
    if (DnsQueryIndex.size() != DnsQueryList.size()) {
        // A name came or went past this class: index them anew rather than follow an
        // iterator to an entry that is gone.
        indexDnsQueries();
    }
    if (const auto found = DnsQueryIndex.find(fqdn); found != DnsQueryIndex.end()) {
        QueryNode& node = found->second;
        if (node.Entry->second == now) {
            return true;  // asked already this second: its age and its place stay
        }
        if (node.Newer == nullptr && now > node.Entry->second) {
            // The name asked last is asked again: it stays the newest.
            node.Entry->second = now;
            QueryOrders[node.Rank].NewestAge = now;
        } else {
            unlinkQuery(node);
            node.Entry->second = now;
            linkQuery(node);
        }
        return true;
    }
    if (Eviction::isFull(DnsQueryList.size(), MaxDnsQueries)) {
        evictDnsQueries();
    }
    QueryMap::iterator entry;
    QueryNode* node = nullptr;
    if (!SpareQueries.empty()) {
        SpareQuery spare = std::move(SpareQueries.back());
        SpareQueries.pop_back();
        std::string& name = spare.Entry.key();
        name.assign(fqdn);
        std::transform(name.begin(), name.end(), name.begin(), AsciiCase::lower);
        spare.Entry.mapped() = now;
        entry = DnsQueryList.insert(std::move(spare.Entry)).position;
        spare.Index.key() = std::string_view(entry->first);
        node = &DnsQueryIndex.insert(std::move(spare.Index)).position->second;
    } else {
        std::string name(fqdn);
        std::transform(name.begin(), name.end(), name.begin(), AsciiCase::lower);
        entry = DnsQueryList.emplace(std::move(name), now).first;
        node = &DnsQueryIndex[std::string_view(entry->first)];
    }
    *node = QueryNode{entry, nullptr, nullptr, rankOf(entry->first)};
    linkQuery(*node);
    return true;
}

void Host::evictDnsQueries() {
    if (RankedAgainst != KeptQueryNames.get()) {
        indexDnsQueries();  // a set assigned directly: the marks follow it first
    }
    const size_t batch = Eviction::batchOf(MaxDnsQueries);
    size_t evicted = 0;
    SpareQueries.clear();  // the spares of an earlier batch no name took
    SpareQueries.reserve(batch);
    for (QueryOrder& order : QueryOrders) {
        while (evicted < batch && order.Oldest != nullptr) {
            QueryNode& node = *order.Oldest;
            const QueryMap::iterator entry = node.Entry;
            unlinkQuery(node);
            SpareQuery spare;
            spare.Index = DnsQueryIndex.extract(std::string_view(entry->first));
            spare.Entry = DnsQueryList.extract(entry);
            SpareQueries.push_back(std::move(spare));
            ++evicted;
        }
    }
    DropCounters::add("host.dns-queries-evicted", evicted);
}

bool Host::inDnsQueryList(std::string_view fqdn) const {
    if (DnsQueryIndex.size() == DnsQueryList.size()) {
        return DnsQueryIndex.count(fqdn) != 0;
    }
    std::string name(fqdn);
    std::transform(name.begin(), name.end(), name.begin(), AsciiCase::lower);
    return DnsQueryList.count(name) != 0;
}

uint32_t Host::pruneDnsQueryList(long age, bool force) {
    if (DnsQueryIndex.size() != DnsQueryList.size()) {
        indexDnsQueries();
    }
    // Each rank's list is by time of last query: the names to go are at its oldest end.
    const time_t now = Clock::now();
    uint32_t removed = 0;
    for (QueryOrder& order : QueryOrders) {
        while (order.Oldest != nullptr && (force || now - order.Oldest->Entry->second > age)) {
            QueryNode& node = *order.Oldest;
            const QueryMap::iterator entry = node.Entry;
            unlinkQuery(node);
            DnsQueryIndex.erase(std::string_view(entry->first));
            DnsQueryList.erase(entry);
            ++removed;
        }
    }
    return removed;
}

namespace {

bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

/// The host text a match condition names; the empty text for a key that names none.
std::string_view matchText(const Host& host, MatchCondition::Attribute attribute) {
    using A = MatchCondition::Attribute;
    switch (attribute) {
        case A::MacOid:
            // The manufacturer's three octets with their colons.
            return std::string_view(host.Mac.str()).substr(0, 8);
        case A::DhcpVendor:
            return host.Dhcp.DhcpVendor;
        case A::DhcpHostname:
            return host.Dhcp.DhcpHostname;
        case A::SsdpFriendlyName:
            return host.Ssdp.FriendlyName;
        case A::SsdpManufacturer:
            return host.Ssdp.Manufacturer;
        case A::SsdpDeviceType:
            return host.Ssdp.DeviceType;
        case A::SsdpManufacturerUrl:
            return host.Ssdp.ManufacturerUrl;
        case A::SsdpModelName:
            return host.Ssdp.ModelName;
        case A::SsdpModelUrl:
            return host.Ssdp.ModelUrl;
        case A::SsdpSerialNumber:
            return host.Ssdp.SerialNumber;
        case A::SsdpUserAgent:
            return host.Ssdp.UserAgent;
        case A::SsdpServer:
            return host.Ssdp.Server;
        case A::SsdpLocation:
            return host.Ssdp.Location;
        case A::WsDiscoveryXAddrs:
            return host.WsDiscoveryXaddrs;
        case A::WsDiscoveryTypes:
            return host.WsDiscoveryTypes;
        case A::MdnsHostname:
            return host.MdnsHostname;
        case A::MdnsOs:
            return host.MdnsOs;
        case A::MdnsHw:
            return host.MdnsHw;
        case A::MdnsDeviceUrl:
            return host.MdnsDeviceUrl;
        case A::MdnsManufacturer:
            return host.MdnsManufacturer;
        case A::MdnsModelName:
            return host.MdnsModelName;
        case A::Nothing:
            break;
    }
    return {};
}

}  // namespace

bool Host::Match(const MatchCondition& Condition) const {
    // Neither the host text nor the pattern is copied: this runs for every condition of every
    // profile against every host that is evaluated.
    const std::string_view text = matchText(*this, Condition.Text);
    const std::string_view pattern = Condition.Pattern;
    const char* mac = Mac.str().c_str();
    if (Debug && isBlank(text)) {
        syslog(LOG_DEBUG, "Host: Host %s has no value for MustMatch condition %s", mac,
               Condition.Key.c_str());
    }
    if (text.size() < pattern.size()) {
        return false;
    }
    const size_t start = Condition.Suffix ? text.size() - pattern.size() : 0;
    const auto textLength = static_cast<int>(text.size());
    const auto patternLength = static_cast<int>(pattern.size());
    if (Debug) {
        syslog(LOG_DEBUG, "Host: comparing %.*s with %.*s, start position %zu, length %zu",
               textLength, text.data(), patternLength, pattern.data(), start, pattern.size());
    }
    const bool holds = text.compare(start, pattern.size(), pattern) == 0;
    if (Debug) {
        if (holds) {
            syslog(LOG_DEBUG, "Host: Host %s matched MustMatch condition", mac);
        } else {
            syslog(LOG_DEBUG,
                   "Host: Host %.*s did not match condition %s with value %.*s from "
                   "position %zu",
                   textLength, text.data(), Condition.Key.c_str(), patternLength, pattern.data(),
                   start);
        }
    }
    return holds;
}

bool Host::Match(const ContainCondition& Condition) const {
    const char* mac = Mac.str().c_str();
    if (Condition.Key != "DnsQueries") {
        if (Debug) {
            syslog(LOG_DEBUG, "Host: Unsupported MustContain key %s", Condition.Key.c_str());
        }
        return false;
    }
    for (const auto& name : Condition.Values) {
        if (DnsQueryList.count(name) == 0) {
            if (Debug) {
                syslog(LOG_DEBUG, "Host: Didn't find DnsQuery for %s from host %s", name.c_str(),
                       mac);
            }
            return false;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "Host: Found DnsQuery for %s from host %s", name.c_str(), mac);
        }
    }
    if (Debug) {
        syslog(LOG_DEBUG, "Host: Host %s matched MustContain condition", mac);
    }
    return true;
}

int Host::Match(const Identifier& Condition) const {
    const char* mac = Mac.str().c_str();
    if (Condition.LostCondition) {
        return ConfidenceLevel::None;
    }
    for (const auto& match : Condition.MatchConditions) {
        if (Debug) {
            syslog(LOG_DEBUG, "Host: Testing match condition %s", match->Key.c_str());
        }
        if (!Match(*match)) {
            if (Debug) {
                syslog(LOG_DEBUG, "Host: Host %s did not match condition %s", mac,
                       match->Key.c_str());
            }
            return ConfidenceLevel::None;
        }
    }
    for (const auto& contain : Condition.ContainConditions) {
        if (Debug) {
            syslog(LOG_DEBUG, "Host: Testing contain condition %s", contain->Key.c_str());
        }
        if (!Match(*contain)) {
            if (Debug) {
                syslog(LOG_DEBUG, "Host: Host %s did not contain condition %s", mac,
                       contain->Key.c_str());
            }
            return ConfidenceLevel::None;
        }
    }
    if (Debug) {
        syslog(LOG_DEBUG, "Host: Host %s matched MustMatch and/or MustContain conditions", mac);
    }
    return Condition.IdentifyConfidenceLevel;
}

int Host::Match(const DeviceProfile& Profile) const {
    const char* mac = Mac.str().c_str();
    int level = ConfidenceLevel::None;
    // The profile's own list, not a copy: matching changes no profile, and the caller holds
    // the profile for the whole evaluation.
    for (const auto& identifier : Profile.Identifiers) {
        if (Debug) {
            syslog(LOG_DEBUG, "Host: Testing identifier");
        }
        const int result = Match(*identifier);
        if (result > 8) {
            if (Debug) {
                syslog(LOG_DEBUG, "Host: Host %s matched with high confidence", mac);
            }
            return result;
        }
        level = std::max(level, result);
    }
    if (Debug) {
        syslog(LOG_DEBUG, "Host: Host %s match level %d", mac, level);
    }
    return level;
}

bool Host::Match(const DeviceProfileMapType& Profiles) {
    const char* mac = Mac.str().c_str();
    // A match stays until its profile changes: a profile's Version is the time of its last
    // change, and a host matched after that time has been evaluated against the current one.
    // Both are read as signed 32-bit seconds since the epoch.
    if (!Uuid.empty()) {
        const auto current = Profiles.find(Uuid);
        if (current != Profiles.end() && current->second->Valid &&
            static_cast<int32_t>(MatchTime) > static_cast<int32_t>(current->second->Version)) {
            return true;
        }
    }

    int best = ConfidenceLevel::None;
    const std::string* candidateUuid = nullptr;
    bool candidateUploadStats = UploadStats;
    for (const auto& [uuid, profile] : Profiles) {
        // A profile that was not read completely is never matched: what it lacks could make
        // it match every host.
        if (!profile->Valid) {
            continue;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "Host: Evaluating host %s against device profile %s", mac,
                   uuid.c_str());
        }
        const int level = Match(*profile);
        if (level > best) {  // a tie keeps the profile whose UUID sorts first
            best = level;
            candidateUuid = &uuid;
            candidateUploadStats = profile->UploadStats;
        }
    }
    // Below Low the host keeps whatever match it had.
    if (best < ConfidenceLevel::Low || candidateUuid == nullptr) {
        return false;
    }
    Uuid = *candidateUuid;
    MatchTime = Clock::now();
    UploadStats = candidateUploadStats;
    if (Debug) {
        syslog(LOG_DEBUG, "Host: Host %s matched %s", mac, Uuid.c_str());
    }
    return true;
}

namespace {

/// The length of "http://" or "https://" (any case) followed by four dot-separated runs of
/// digits at Offset of Text, or 0; Scheme is set to the length of the scheme part.
size_t urlAddressAt(std::string_view text, size_t offset, size_t& scheme) {
    using AsciiCase::lower;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t at = offset;
    for (const char expected : std::string_view("http")) {
        if (at >= text.size() || lower(text[at]) != expected) {
            return 0;
        }
        ++at;
    }
    if (at < text.size() && lower(text[at]) == 's') {
        ++at;
    }
    if (text.substr(at, 3) != "://") {
        return 0;
    }
    at += 3;
    scheme = at - offset;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') {
                return 0;
            }
            ++at;
        }
        const size_t start = at;
        while (at < text.size() && isDigit(text[at])) {
            ++at;
        }
        if (at == start) {
            return 0;
        }
    }
    return at - offset;
}

}  // namespace

std::string maskUrlAddress(const std::string& url) {
    const size_t lineEnd = url.find_last_of("\r\n");
    const size_t first = lineEnd == std::string::npos ? 0 : lineEnd + 1;
    for (size_t offset = first; offset < url.size(); ++offset) {
        size_t scheme = 0;
        const size_t length = urlAddressAt(url, offset, scheme);
        if (length != 0) {
            return url.substr(offset, scheme) + "a.b.c.d" + url.substr(offset + length);
        }
    }
    return url;
}

namespace {

/// The FQDNs that resolved to an IPv6 address, in name order, read from the cache's reverse
/// map in the way DnsIpCache::getAllFqdns reads it for IPv4.
std::vector<std::string> allIpv6Fqdns(const DnsIpCache<Tins::IPv6Address>& cache,
                                      const Tins::IPv6Address& address) {
    std::vector<std::string> fqdns;
    if (cache.AddressFqdns.count(address) == 0) {
        if (cache.Debug) {
            syslog(LOG_DEBUG, "DnsIpCache: couldn't find DNS mappings for %s",
                   address.to_string().c_str());
        }
        return fqdns;
    }
    for (const auto& record : cache.AddressFqdns.at(address)) {
        if (cache.Debug) {
            syslog(LOG_DEBUG, "DnsIpCache: AllFqdns adding %s", record.first.c_str());
        }
        fqdns.push_back(record.first);
    }
    return fqdns;
}

}  // namespace

bool Host::DeviceStats(json& Entry, unsigned int Period, bool Force, bool OmitDnsQueries) {
    if (!Force) {
        if (!Uuid.empty()) {
            return false;
        }
        if (LastModified < Clock::now() - static_cast<time_t>(Period)) {
            return false;
        }
    }
    Entry["MacOid"] = Mac.str().substr(0, 8);
    Entry["DhcpVendor"] = Dhcp.DhcpVendor;
    Entry["DhcpHostname"] = Dhcp.DhcpHostname;
    Entry["SsdpFriendlyName"] = Ssdp.FriendlyName;
    Entry["SsdpManufacturer"] = Ssdp.Manufacturer;
    Entry["SsdpManufacturerUrl"] = Ssdp.ManufacturerUrl;
    Entry["SsdpModelName"] = Ssdp.ModelName;
    Entry["SsdpModelUrl"] = Ssdp.ModelUrl;
    Entry["SsdpDeviceType"] = Ssdp.DeviceType;
    Entry["SsdpSerialNumber"] = Ssdp.SerialNumber;
    Entry["SsdpUserAgent"] = Ssdp.UserAgent;
    Entry["SsdpServer"] = Ssdp.Server;
    Entry["WsDiscoveryXaddrs"] = WsDiscoveryXaddrs;
    Entry["WsDiscoveryTypes"] = WsDiscoveryTypes;
    Entry["MdnsHostname"] = MdnsHostname;
    Entry["MdnsOs"] = MdnsOs;
    Entry["MdnsHw"] = MdnsHw;
    Entry["MdnsDeviceUrl"] = MdnsDeviceUrl;
    Entry["MdnsManufacturer"] = MdnsManufacturer;
    Entry["MdnsModelName"] = MdnsModelName;

    if (!Ssdp.Location.empty() || !MdnsDeviceUrl.empty()) {
        Entry["SsdpLocation"] =
            Ssdp.Location.empty() ? std::string() : maskUrlAddress(Ssdp.Location);
        Entry["MdnsDeviceUrl"] =
            MdnsDeviceUrl.empty() ? std::string() : maskUrlAddress(MdnsDeviceUrl);
    }

    if (!OmitDnsQueries) {
        if (Debug) {
            syslog(LOG_DEBUG, "Host: Adding items from DnsQueryList to list of fqdns");
        }
        std::string queries;
        for (const auto& [fqdn, when] : DnsQueryList) {
            if (Debug) {
                syslog(LOG_DEBUG, "Host: Adding FQDN %s from DnsQueryList to list of fqdns",
                       fqdn.c_str());
            }
            queries += fqdn;
            queries += ' ';
        }
        if (!queries.empty()) {
            Entry["DnsQueries"] = queries;
        }
    }
    return true;
}

bool Host::TrafficStats(json& Entry, unsigned int Window, bool ReportRfc1918,
                        const DnsIpCache<Tins::IPv4Address>& Ipv4Cache,
                        const DnsIpCache<Tins::IPv6Address>& Ipv6Cache,
                        const DnsCnameCache& CnameCache) {
    if (Uuid.empty() || LastSeen < Clock::now() - static_cast<time_t>(Window)) {
        return false;
    }
    std::set<std::string> endpoints;
    // A destination is reported under the names the host itself asked for: a name reached
    // through a CNAME is traced back to the start of its chain, and the address goes in only
    // when at least one of its names does.
    const auto addEndpoints = [&](const std::string& address,
                                  const std::vector<std::string>& fqdns) {
        bool added = false;
        for (const auto& fqdn : fqdns) {
            const std::string name = CnameCache.getFqdn(fqdn, 0);
            if (Debug) {
                syslog(LOG_DEBUG, "Host: Reverse resolved %s to %s, might have CNAME %s",
                       address.c_str(), fqdn.c_str(), name.c_str());
            }
            if (inDnsQueryList(name)) {
                endpoints.insert(name);
                added = true;
            }
        }
        if (added) {
            endpoints.insert(address);
        }
    };
    for (const auto& [destination, flows] : FlowCacheIpv4) {
        if (!ReportRfc1918 && destination.is_private()) {
            continue;
        }
        const std::string address = destination.to_string();
        if (Debug) {
            syslog(LOG_DEBUG, "Host: Getting all DNS lookups for %s", address.c_str());
        }
        addEndpoints(address, Ipv4Cache.getAllFqdns(destination));
    }
    for (const auto& [destination, flows] : FlowCacheIpv6) {
        const std::string address = destination.to_string();
        if (Debug) {
            syslog(LOG_DEBUG, "Host: Getting all DNS lookups for %s", address.c_str());
        }
        addEndpoints(address, allIpv6Fqdns(Ipv6Cache, destination));
    }
    if (endpoints.empty()) {
        return false;
    }
    Entry = json{{"DeviceProfileUuid", Uuid}, {"TrafficStats", endpoints}};
    return true;
}

void Host::ExportDeviceInfo(json& Out, bool Detailed) {
    json object = {{"DeviceProfileUuid", Uuid},
                   {"Ipv4Address", Ipv4Address},
                   {"Ipv6Address", Ipv6Address},
                   {"MacAddress", Mac.str()},
                   {"SsdpManufacturer", Ssdp.Manufacturer},
                   {"SsdpModelName", Ssdp.ModelName}};
    if (Detailed) {
        DeviceStats(object, static_cast<unsigned int>(kLifetime), true, false);
        json addresses = json::array();
        for (auto address = Ipv6Addresses.rbegin(); address != Ipv6Addresses.rend(); ++address) {
            addresses.push_back(address->to_string());
        }
        object["Ipv6Addresses"] = std::move(addresses);
    }
    // push_back turns a null value into an array.
    Out.push_back(std::move(object));
}
