#include "inventory/Host.h"

#include <syslog.h>
#include <tins/exceptions.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/AsciiCase.h"
#include "daemon/Clock.h"
#include "daemon/DropCounters.h"
#include "daemon/Eviction.h"
#include "dns/DnsText.h"
#include "sources/DiscoveryParsers.h"

namespace {

/// Files a flow under its destination in one of the two flow caches, or renews the expiry of
/// the flow already there for the same ports and protocol: one lookup of the destination and
/// one of the key, whatever the number of flows. True when the flow was added; stored grows
/// by the flow and the destination when they are new. Family is "IPv4" or "IPv6" for the
/// debug messages.
template <typename Address>
bool fileFlowEntry(std::map<Address, FlowEntryList>& cache, const Address& destination,
                   const FlowKey& key, const std::string& dstIp, uint32_t expiration,
                   const char* family, bool debug, size_t& stored) {
    const auto [filed, newDestination] = cache.try_emplace(destination);
    FlowEntryList& list = filed->second;
    const auto [flow, added] = list.Flows.try_emplace(key);
    stored += (newDestination ? 1 : 0) + (added ? 1 : 0);
    FlowEntry& entry = flow->second;
    if (added) {
        entry.DstPort = key.DstPort;
        entry.SrcPort = key.SrcPort;
        entry.Protocol = key.Protocol;
    }
    list.ReachedUntil =
        std::max(list.ReachedUntil, entry.setExpiration(static_cast<long>(expiration)));
    if (debug) {
        if (!added) {
            syslog(LOG_DEBUG,
                   "Host: Updating expiration of existing FlowEntry in %s FlowCache for "
                   "destination %s",
                   family, dstIp.c_str());
        } else if (list.Flows.size() == 1) {
            syslog(LOG_DEBUG, "Host: Adding to %s FlowCache with destination %s : %u Protocol %u",
                   family, dstIp.c_str(), static_cast<unsigned>(key.DstPort),
                   static_cast<unsigned>(key.Protocol));
        } else {
            syslog(LOG_DEBUG, "Host: Adding FlowEntry to %s FlowCache for destination %s", family,
                   dstIp.c_str());
        }
    }
    return added;
}

/// Removes the flow of key from under its destination, leaving the destination filed.
template <typename Address>
bool unfileFlowEntry(std::map<Address, FlowEntryList>& cache, const Address& destination,
                     const FlowKey& key) {
    const auto found = cache.find(destination);
    return found != cache.end() && found->second.Flows.erase(key) > 0;
}

/// Adds the age of every flow of one cache (its expiry) and of every destination without
/// flows (its ReachedUntil) to ages.
template <typename Address>
void collectFlowAges(const std::map<Address, FlowEntryList>& cache, std::vector<time_t>& ages) {
    for (const auto& [destination, list] : cache) {
        if (list.Flows.empty()) {
            ages.push_back(list.ReachedUntil);
        }
        for (const auto& [key, flow] : list.Flows) {
            ages.push_back(flow.getExpiration());
        }
    }
}

/// Evicts from one cache, until budget entries went, the flows that expire by cutOff, the
/// destinations they leave empty and the empty destinations reached until cutOff. Returns how
/// many flows and destinations went.
template <typename Address>
size_t evictFlowsUpTo(std::map<Address, FlowEntryList>& cache, time_t cutOff, size_t budget) {
    size_t evicted = 0;
    for (auto destination = cache.begin(); destination != cache.end() && evicted < budget;) {
        auto& flows = destination->second.Flows;
        const bool wasEmpty = flows.empty();
        for (auto flow = flows.begin(); flow != flows.end() && evicted < budget;) {
            if (flow->second.getExpiration() <= cutOff) {
                flow = flows.erase(flow);
                ++evicted;
            } else {
                ++flow;
            }
        }
        // A destination the eviction emptied goes with its flows: under a flood of new
        // destinations, keeping each for its report interval would hold the table full.
        if (flows.empty() && (!wasEmpty || destination->second.ReachedUntil <= cutOff)) {
            destination = cache.erase(destination);
            ++evicted;
        } else {
            ++destination;
        }
    }
    return evicted;
}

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
      Debug(debug) {}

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
    LastSeen = LastModified = Clock::now();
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
    LastSeen = Clock::now();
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
    LastSeen = Clock::now();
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
    LastSeen = Clock::now();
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
    LastSeen = now;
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
            return fileFlowEntry(cache, destination, key, dstIp, expiration, family, Debug,
                                 StoredFlows);
        });
    if (added && MaxFlows != 0 && StoredFlows > MaxFlows) {
        evictFlows();
    }
    return added;
}

void Host::evictFlows() {
    std::vector<time_t> ages;
    ages.reserve(StoredFlows);
    collectFlowAges(FlowCacheIpv4, ages);
    collectFlowAges(FlowCacheIpv6, ages);
    size_t batch = Eviction::batchOf(MaxFlows);
    const std::optional<time_t> cutOff = Eviction::cutOffOf(ages, batch);
    if (!cutOff) {
        return;
    }
    // The oldest of either family go: everything up to the batch's youngest age.
    size_t evicted = evictFlowsUpTo(FlowCacheIpv4, *cutOff, batch);
    if (evicted < batch) {
        evicted += evictFlowsUpTo(FlowCacheIpv6, *cutOff, batch - evicted);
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
}

bool Host::removeFlowEntry(uint16_t srcPort, const std::string& dstIp, uint16_t dstPort,
                           uint8_t protocol) {
    const FlowKey key{dstPort, srcPort, protocol};
    const bool removed =
        withFlowCache(*this, dstIp, [&](auto& cache, const auto& destination, const char*) {
            return unfileFlowEntry(cache, destination, key);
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

void Host::addorupdateDnsQueryList(const std::string& fqdn) {
    // A name asked for again is found through the index; it is copied only the first time
    // the host asks for it.
    std::string scratch;
    const std::string& name = DnsText::lowerCased(fqdn, scratch);
    const time_t now = Clock::now();
    if (DnsQueryIndex.size() != DnsQueryList.size()) {
        // A name came or went past this class: index them anew rather than follow an
        // iterator to an entry that is gone.
        DnsQueryIndex.clear();
        for (auto entry = DnsQueryList.begin(); entry != DnsQueryList.end(); ++entry) {
            DnsQueryIndex.emplace(std::string_view(entry->first), entry);
        }
    }
    if (const auto found = DnsQueryIndex.find(std::string_view(name));
        found != DnsQueryIndex.end()) {
        found->second->second = now;
        return;
    }
    if (Eviction::isFull(DnsQueryList.size(), MaxDnsQueries)) {
        evictDnsQueries();
    }
    const auto entry = DnsQueryList.emplace(name, now).first;
    DnsQueryIndex.emplace(std::string_view(entry->first), entry);
}

void Host::evictDnsQueries() {
    Eviction::evictBatch(
        DnsQueryList, MaxDnsQueries,
        [this](const auto& query) {
            const bool kept = KeptQueryNames && KeptQueryNames->count(query.first) != 0;
            return std::pair{kept ? 1 : 0, query.second};
        },
        [this](auto query) {
            DnsQueryIndex.erase(std::string_view(query->first));
            DnsQueryList.erase(query);
        },
        "host.dns-queries-evicted");
}

bool Host::inDnsQueryList(const std::string& fqdn) const {
    std::string scratch;
    return DnsQueryList.count(DnsText::lowerCased(fqdn, scratch)) > 0;
}

uint32_t Host::pruneDnsQueryList(long age, bool force) {
    const time_t now = Clock::now();
    uint32_t removed = 0;
    for (auto query = DnsQueryList.begin(); query != DnsQueryList.end();) {
        if (force || now - query->second > age) {
            DnsQueryIndex.erase(std::string_view(query->first));
            query = DnsQueryList.erase(query);
            ++removed;
        } else {
            ++query;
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
