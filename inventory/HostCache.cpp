#include "inventory/HostCache.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "base/Eviction.h"
#include "base/InputFile.h"
#include "base/ScopedFd.h"
#include "base/StateFile.h"
#include "dns/DnsText.h"
#ifdef VORNEL_IPTABLES
#include "profiles/IpsetEnforcer.h"
#endif
#include "base/WireOctets.h"
#include "reporting/RestApiCall.h"

namespace {

const char* familyName(int family) {
    switch (family) {
        case AF_PACKET:
            return "AF_PACKET";
        case AF_INET:
            return "AF_INET";
        case AF_INET6:
            return "AF_INET6";
        default:
            return "???";
    }
}

bool isUnsetAddress(const std::string& address) {
    return address.empty() || address == "0.0.0.0";
}

/// Whether a file read holds nothing but blanks.
bool isBlank(const std::string& Text) {
    return Text.find_first_not_of(" \t\r\n") == std::string::npos;
}

/// Logs that FileName could not be opened, in the one text that log monitors match ("…
/// Couldn't open <name>", with " for reading" for the DNS cache), then why.
void logNotOpened(const std::string& FileName, const std::string& Reason, bool ForReading = false) {
    syslog(LOG_WARNING,
           ForReading ? "HostCache: Couldn't open %s for reading" : "HostCache: Couldn't open %s",
           FileName.c_str());
    syslog(LOG_WARNING, "HostCache: %s: %s", FileName.c_str(), Reason.c_str());
}

/// The JSON document in FileName, read through InputFile (at most Limit bytes, links followed
/// only with FollowLinks), or nothing when the file cannot be read: missing, or refused (no
/// regular file, too large), which is logged as a file that could not be opened. A blank file
/// gives Blank, one that does not parse a discarded value.
std::optional<json> readJsonDocument(const std::string& FileName, size_t Limit, bool FollowLinks,
                                     const json& Blank, bool ForReading = false) {
    const InputFile file = InputFile::read(FileName, Limit, FollowLinks);
    if (!file.ok()) {
        logNotOpened(FileName, file.Reason, ForReading);
        return std::nullopt;
    }
    if (isBlank(file.Text)) {
        return Blank;
    }
    try {
        return json::parse(file.Text);
    } catch (const json::exception&) {
        return json(json::value_t::discarded);
    }
}

/// The address of an IPv6 text; nothing for any other text. Cheap for IPv4 texts, which
/// have no colon.
std::optional<IpAddressValue> ipv6ValueOf(const std::string& text) {
    IpAddressValue value;
    value.Ipv6 = true;
    if (text.find(':') == std::string::npos ||
        inet_pton(AF_INET6, text.c_str(), value.Octets.data()) != 1) {
        return std::nullopt;
    }
    return value;
}

/// The address of an IPv4 or IPv6 text; nothing for any other text.
std::optional<IpAddressValue> addressValueOf(const std::string& text) {
    IpAddressValue value;
    if (inet_pton(AF_INET, text.c_str(), value.Octets.data()) == 1) {
        return value;
    }
    return ipv6ValueOf(text);
}

/// The number of leading one bits of a netmask.
unsigned prefixLengthOf(const std::array<uint8_t, 16>& mask) {
    unsigned length = 0;
    for (const uint8_t octet : mask) {
        for (int bit = 7; bit >= 0 && (octet >> bit & 1) != 0; --bit) {
            ++length;
        }
        if (octet != 0xFF) {
            break;
        }
    }
    return length;
}

/// Whether the first Length bits of a and b agree.
bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                unsigned length) {
    const unsigned whole = std::min(length, 128u) / 8;
    if (std::memcmp(a.data(), b.data(), whole) != 0) {
        return false;
    }
    const unsigned rest = std::min(length, 128u) % 8;
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool isLinkLocal(const std::array<uint8_t, 16>& octets) {
    return octets[0] == 0xFE && (octets[1] & 0xC0) == 0x80;
}

}  // namespace

HostCache::HostCache(InterfaceMap& interfaces, std::string dnsCacheFile, uint32_t flowExpiration,
                     std::string firewallRulesFile, bool firewallBlockTraffic, bool debug)
    : FqdnDeviceProfileMap(Allow.Index),
      Interfaces(interfaces),
      Debug(debug),
      FlowExpiration(flowExpiration),
      FirewallBlockTraffic(firewallBlockTraffic),
      FirewallRulesFile(std::move(firewallRulesFile)) {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: constructing instance");
    }
    getInterfaceIpAddresses();
    DnsIpv4Cache.Debug = Debug;
    DnsIpv6Cache.Debug = Debug;
    CnameCache.Debug = Debug;
    // A full DNS cache gives up the records that feed allow-lists last.
    Allow.Debug = Debug;
    // The ipsets and the iptables rules until the daemon names another backend; a build
    // without that backend enforces nothing until then.
#ifdef VORNEL_IPTABLES
    setFirewall(std::make_unique<IpsetEnforcer>(FirewallRulesFile, Debug));
#endif
    DnsIpv4Cache.AllowListNames = &Allow;
    DnsIpv6Cache.AllowListNames = &Allow;
    CnameCache.AllowListNames = &Allow;
    if (!dnsCacheFile.empty()) {
        importDnsCache(dnsCacheFile);
    }
}

HostCache::~HostCache() {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: destructing instance");
    }
}

void HostCache::getInterfaceIpAddresses() {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: discovering IP addresses of network interfaces");
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        syslog(LOG_ERR, "HostCache: Can't loop through local interfaces: getifaddrs");
        return;
    }
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    const std::vector<std::string> lanNames = Interfaces.getLanInterfaces();

    // Read afresh and put in place at the end: the interfaces may have changed since the last
    // call.
    std::set<std::string> local;
    std::vector<Ipv4Subnet> subnets;
    std::vector<Ipv6Prefix> prefixes;
    std::set<unsigned> linkLocalDone;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: Interface %-8s %s (%d)", entry->ifa_name,
                   familyName(family), family);
        }
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        char text[255];
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        const int rc =
            getnameinfo(entry->ifa_addr, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            syslog(LOG_ERR, "HostCache: getnameinfo() failed: %s\n", gai_strerror(rc));
            break;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: Interface %s with IP address: %s", entry->ifa_name, text);
        }
        local.insert(text);

        const bool onLan =
            std::find(lanNames.begin(), lanNames.end(), entry->ifa_name) != lanNames.end();
        // Conntrack and the captures give link-local addresses without their interface.
        if (family == AF_INET6 && std::strchr(text, '%') != nullptr) {
            local.insert(std::string(text, std::strcspn(text, "%")));
        }
        if (!onLan || entry->ifa_netmask == nullptr) {
            continue;
        }
        const unsigned index = if_nametoindex(entry->ifa_name);
        if (family == AF_INET) {
            sockaddr_in address{};
            sockaddr_in mask{};
            std::memcpy(&address, entry->ifa_addr, sizeof address);
            std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
            const uint32_t maskValue = ntohl(mask.sin_addr.s_addr);
            subnets.push_back({ntohl(address.sin_addr.s_addr) & maskValue, maskValue, index});
            continue;
        }
        sockaddr_in6 address{};
        sockaddr_in6 mask{};
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
        Ipv6Prefix prefix;
        std::memcpy(prefix.Network.data(), &address.sin6_addr, 16);
        if (isLinkLocal(prefix.Network)) {
            // Every device on the link has one, whatever prefix the interface's own has.
            if (linkLocalDone.insert(index).second) {
                Ipv6Prefix linkLocal;
                linkLocal.Network[0] = 0xFE;
                linkLocal.Network[1] = 0x80;
                linkLocal.Length = 10;
                linkLocal.IfIndex = index;
                prefixes.push_back(linkLocal);
            }
            continue;
        }
        std::array<uint8_t, 16> maskOctets{};
        std::memcpy(maskOctets.data(), &mask.sin6_addr, 16);
        prefix.Length = prefixLengthOf(maskOctets);
        for (size_t i = 0; i < 16; ++i) {
            prefix.Network[i] &= maskOctets[i];
        }
        prefix.IfIndex = index;
        prefixes.push_back(prefix);
    }
    LocalIpAddresses = std::move(local);
    LanIpv4Subnets = std::move(subnets);
    LanIpv6Prefixes = std::move(prefixes);
    if (Neighbours != nullptr) {
        Neighbours->lanInterfacesChanged();
    }
}

bool HostCache::isOnLanSubnet(const IpAddressValue& Address) const {
    if (Address.Ipv6) {
        return std::any_of(LanIpv6Prefixes.begin(), LanIpv6Prefixes.end(),
                           [&](const Ipv6Prefix& prefix) {
                               return samePrefix(Address.Octets, prefix.Network, prefix.Length);
                           });
    }
    const uint32_t value = WireOctets::readBe32(Address.Octets.data());
    return std::any_of(LanIpv4Subnets.begin(), LanIpv4Subnets.end(), [value](const auto& subnet) {
        return (value & subnet.Mask) == subnet.Network;
    });
}

MacAddress HostCache::MacLookup(const std::string& IpAddress) {
    if (LocalIpAddresses.count(IpAddress) != 0) {
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: Skipping MacLookup of local IP address %s",
                   IpAddress.c_str());
        }
        return MacAddress(uint64_t{0});
    }
    // Only a LAN interface's own subnets and prefixes can be in its neighbour table. Anything
    // else (a host on the internet that opened a forwarded connection) gets neither a lookup
    // nor the probe datagram.
    const std::optional<IpAddressValue> value = addressValueOf(IpAddress);
    if (!value || !isOnLanSubnet(*value)) {
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: Skipping MacLookup of %s outside the LAN subnets",
                   IpAddress.c_str());
        }
        return MacAddress(uint64_t{0});
    }
    if (Neighbours != nullptr) {
        const MacAddress mac = Neighbours->lookup(*value);
        if (mac.isValid()) {
            if (Debug) {
                syslog(LOG_DEBUG, "HostCache: Found neighbour entry %s for %s", mac.str().c_str(),
                       IpAddress.c_str());
            }
            return mac;
        }
    }
    if (value->Ipv6) {
        // No ARP for IPv6, and no need to probe: the kernel learns its neighbours from NDP,
        // which every device speaks before it sends.
        DropCounters::bump("neighbour.ipv6-unresolved");
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: No neighbour entry for %s", IpAddress.c_str());
        }
        return MacAddress(uint64_t{0});
    }
    const uint32_t address = WireOctets::readBe32(value->Octets.data());
    if (recentArpFailure(address)) {
        DropCounters::bump("arp.recently-failed");
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: Skipping MacLookup of %s, it failed in the last %lds",
                   IpAddress.c_str(), static_cast<long>(kArpFailureLifetime));
        }
        return MacAddress(uint64_t{0});
    }
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: MacLookup of %s", IpAddress.c_str());
    }
    for (const auto& name : Interfaces.getLanInterfaces()) {
        const MacAddress mac = MacLookup(IpAddress, name, true);
        if (mac.isValid()) {
            if (Debug) {
                syslog(LOG_DEBUG, "HostCache: Found MAC entry %s on interface %s",
                       mac.str().c_str(), name.c_str());
            }
            return mac;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: MAC entry not found on interface %s", name.c_str());
        }
    }
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: MAC entry not found on lan interfaces");
    }
    DropCounters::bump("arp.unresolved");
    rememberArpFailure(address);
    return MacAddress(uint64_t{0});
}

bool HostCache::recentArpFailure(uint32_t Address) {
    const time_t now = Clock::now();
    // All entries live equally long, so the oldest expire first.
    while (!ArpFailureOrder.empty() &&
           now - ArpFailureOrder.front().second >= kArpFailureLifetime) {
        ArpFailures.erase(ArpFailureOrder.front().first);
        ArpFailureOrder.pop_front();
    }
    return ArpFailures.count(Address) != 0;
}

void HostCache::rememberArpFailure(uint32_t Address) {
    if (MaxArpFailures == 0 || ArpFailures.count(Address) != 0) {
        return;
    }
    while (ArpFailureOrder.size() >= MaxArpFailures) {
        ArpFailures.erase(ArpFailureOrder.front().first);
        ArpFailureOrder.pop_front();
    }
    const time_t now = Clock::now();
    ArpFailures.emplace(Address, now);
    ArpFailureOrder.emplace_back(Address, now);
}

MacAddress HostCache::MacLookup(const std::string& IpAddress, const std::string& Interface,
                                bool Retry) {
    MacAddress result(uint64_t{0});
    arpreq request{};
    sockaddr_in protocolAddress{};
    protocolAddress.sin_family = AF_INET;
    // The kernel's ARP table answers for IPv4 addresses only; an IPv6 address cannot be
    // asked (nor does its socket address fit the request).
    if (IpAddress.find(':') != std::string::npos ||
        inet_pton(AF_INET, IpAddress.c_str(), &protocolAddress.sin_addr) != 1) {
        syslog(LOG_ERR, "HostCache: inet_pton failed for %s", IpAddress.c_str());
        return result;
    }
    std::memcpy(&request.arp_pa, &protocolAddress, sizeof protocolAddress);
    request.arp_ha.sa_family = ARPHRD_ETHER;
    std::strncpy(request.arp_dev, Interface.c_str(), 15);

    int rc;
    {
        const ScopedFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (probe.get() < 0) {
            syslog(LOG_ERR,
                   "HostCache: Can't open socket for ARP table lookup for IP %s, domain %d on "
                   "interface %s",
                   IpAddress.c_str(), AF_INET, Interface.c_str());
            return result;
        }
        rc = ioctl(probe.get(), SIOCGARP, &request);
    }
    // The kernel also answers for an entry it is still resolving or failed to resolve, without
    // ATF_COM and with a zero address: that is no answer.
    if (rc == 0 && (request.arp_flags & ATF_COM) != 0) {
        uint8_t bytes[6];
        std::memcpy(bytes, request.arp_ha.sa_data, sizeof bytes);
        return MacAddress(std::span<const uint8_t, 6>(bytes));
    }
    if (Retry) {
        sendUdpPing(IpAddress, 1900);
        result = MacLookup(IpAddress, Interface, false);
    }
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: ARP lookup failure for %s on interface %s", IpAddress.c_str(),
               Interface.c_str());
    }
    return result;
}

bool HostCache::sendUdpPing(const std::string& IpAddress, uint16_t Port) {
    const ScopedFd ping(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (ping.get() < 0) {
        syslog(LOG_ERR, "HostCache: Failed to create socket");
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (bind(ping.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        syslog(LOG_ERR, "HostCache: bind failed");
        return false;
    }
    static constexpr char kPayload[] = "12345678910:5/15:300.00:Visa";
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(Port);
    if (inet_pton(AF_INET, IpAddress.c_str(), &target.sin_addr) != 1) {
        return false;  // not IPv4: nothing to resolve through ARP
    }
    const ssize_t sent = sendto(ping.get(), kPayload, sizeof kPayload - 1, 0,
                                reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (sent != static_cast<ssize_t>(sizeof kPayload - 1)) {
        syslog(LOG_ERR, "HostCache: Mismatch in number of bytes sent");
        return false;
    }
    usleep(1500);
    return true;
}

std::shared_ptr<Host> HostCache::FindOrCreateHostByMac(const MacAddress& Mac,
                                                       const std::string& Uuid,
                                                       const std::string& IpAddress) {
    return findOrCreateHost(Mac, Uuid, IpAddress, false);
}

std::shared_ptr<Host> HostCache::findOrCreateHost(const MacAddress& Mac, const std::string& Uuid,
                                                  const std::string& IpAddress, bool Bound) {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Find or create host for MAC %s", Mac.str().c_str());
    }
    if (isWhitelisted(Mac.str())) {
        return nullptr;
    }
    if (!Mac.isValid()) {
        syslog(LOG_WARNING, "HostCache: Invalid Mac Address provided: %s", Mac.str().c_str());
        return nullptr;
    }
    const auto found = HostMap.find(Mac.get());
    if (found == HostMap.end()) {
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: Adding new Host with MAC address %s for IP %s",
                   Mac.str().c_str(), IpAddress.c_str());
        }
        if (Eviction::isFull(HostMap.size(), MaxHosts)) {
            evictHosts();
        }
        auto host = std::make_shared<Host>(Mac, Uuid, Debug);
        host->MaxDnsQueries = MaxDnsQueriesPerHost;
        host->MaxFlows = MaxFlowsPerHost;
        host->setKeptQueryNames(KeptQueryNames);
        // An IPv6 address is none for Ipv4Address, which waits for the host's IPv4 address.
        if (const auto ipv6 = ipv6ValueOf(IpAddress)) {
            host->Ipv4Address = "0.0.0.0";
            recordIpv6Address(*host, *ipv6, Bound);
        } else {
            host->Ipv4Address = IpAddress;
        }
        if (!KeptMatches.empty()) {
            restoreMatch(*host);
        }
        HostMap.emplace(Mac.get(), host);
        placeHost(*host);
        return host;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Found MAC address %s for IP %s", Mac.str().c_str(),
               IpAddress.c_str());
    }
    Host& host = *found->second;
    if (const auto ipv6 = ipv6ValueOf(IpAddress)) {
        recordIpv6Address(host, *ipv6, Bound);
    } else if (!isUnsetAddress(IpAddress) && host.Ipv4Address == "0.0.0.0") {
        host.Ipv4Address = IpAddress;
    }
    return found->second;
}

void HostCache::recordIpv6Address(Host& host, const IpAddressValue& Address, bool Bound) {
    // What a device writes as the source of its frames is no address of its own unless it
    // lies on the LAN, and not while the neighbour table binds it to another device.
    if (!isOnLanSubnet(Address)) {
        DropCounters::bump("host.ipv6-outside-lan");
        return;
    }
    if (!Bound && Neighbours != nullptr) {
        const MacAddress bound = Neighbours->lookup(Address);
        if (bound.isValid() && bound != host.Mac) {
            DropCounters::bump("host.ipv6-bound-elsewhere");
            return;
        }
    }
    host.addIpv6Address(Tins::IPv6Address(Address.Octets.data()));
}

std::shared_ptr<Host> HostCache::knownHostOf(uint64_t Mac, const IpAddressValue& Source) const {
    if (Debug || !Whitelist.empty() || Mac == 0) {
        return nullptr;
    }
    const auto found = HostMap.find(Mac);
    if (found == HostMap.end()) {
        return nullptr;
    }
    const Host& host = *found->second;
    // An IPv6 source that is not the address seen last would be recorded.
    const bool nothingToRecord =
        Source.Ipv6 ? !host.Ipv6Addresses.empty() &&
                          host.Ipv6Addresses.back() == Tins::IPv6Address(Source.Octets.data())
                    : host.Ipv4Address != "0.0.0.0";
    return nothingToRecord ? found->second : nullptr;
}

std::shared_ptr<Host> HostCache::FindOrCreateHostByIp(const std::string& IpAddress,
                                                      const std::string& Uuid) {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Find or create host for IP %s", IpAddress.c_str());
    }
    if (isUnsetAddress(IpAddress)) {
        syslog(LOG_NOTICE, "HostCache: finding host by IP address %s is not possible",
               IpAddress.c_str());
        return nullptr;
    }
    if (isWhitelisted(IpAddress)) {
        return nullptr;
    }
    MacAddress mac;
    if (const auto known = IpMacMap.find(IpAddress); known != IpMacMap.end()) {
        mac = MacAddress(known->second);
        // An IPv6 address is the device's the neighbour table binds it to, first come first
        // served; a binding that ended and was taken anew moves it.
        if (const auto ipv6 = Neighbours != nullptr ? ipv6ValueOf(IpAddress) : std::nullopt) {
            const MacAddress bound = Neighbours->lookup(*ipv6);
            if (bound.isValid() && bound != mac) {
                refileIpMac(known->first, known->second, bound.get());
                mac = bound;
                known->second = bound.get();
            }
        }
    } else {
        mac = MacLookup(IpAddress);
        if (!mac.isValid()) {
            if (Debug) {
                syslog(LOG_DEBUG, "HostCache: Did not find ARP entry for %s", IpAddress.c_str());
            }
            return nullptr;
        }
        rememberIpMac(IpAddress, mac.get());
    }
    // The MAC address came from the address: the binding needs no second look.
    return findOrCreateHost(mac, Uuid, IpAddress, true);
}

bool HostCache::isLanServerAck(const std::string& IpAddress, const DhcpOrigin& Origin) const {
    constexpr uint8_t kAck = 5;
    if (Origin.Type != kAck || Origin.SourcePort != 67 ||
        Interfaces.LanMap.count(Origin.IfIndex) == 0) {
        return false;
    }
    // A LAN device can send from port 67 and write any source address: the router's own
    // addresses count only for what the router itself sent.
    const bool fromRouter = Origin.Outgoing && LocalIpAddresses.count(Origin.SourceAddress) != 0;
    const bool fromServer =
        !Origin.Outgoing && DhcpServerAddresses.count(Origin.SourceAddress) != 0;
    if (!fromRouter && !fromServer) {
        return false;
    }
    in_addr address{};
    if (inet_pton(AF_INET, IpAddress.c_str(), &address) != 1) {
        return false;
    }
    const uint32_t value = ntohl(address.s_addr);
    return std::any_of(LanIpv4Subnets.begin(), LanIpv4Subnets.end(), [&](const auto& subnet) {
        return subnet.IfIndex == Origin.IfIndex && (value & subnet.Mask) == subnet.Network;
    });
}

bool HostCache::AddDhcpRequest(const std::string& IpAddress, const MacAddress& Mac,
                               const std::string& Hostname, const std::string& Vendor,
                               const DhcpOrigin& Origin) {
    if (Interfaces.LanMap.count(Origin.IfIndex) == 0) {
        DropCounters::bump("dhcp.not-from-lan");
        return false;
    }
    constexpr uint8_t kAck = 5;
    if (isLanServerAck(IpAddress, Origin)) {
        return AddDhcpRequest(IpAddress, Mac, Hostname, Vendor);
    }
    if (Origin.Type == kAck) {
        DropCounters::bump("dhcp.untrusted-ack");
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: Ignoring DHCP ACK for %s from %s port %u",
                   IpAddress.c_str(), Origin.SourceAddress.c_str(), Origin.SourcePort);
        }
        return false;
    }
    // What a client says of itself names it; its address is the server's to give.
    if (!Mac.isValid()) {
        return false;
    }
    return AddDhcpRequest("0.0.0.0", Mac, Hostname, Vendor);
}

bool HostCache::AddDhcpRequest(const std::string& IpAddress, const MacAddress& Mac,
                               const std::string& Hostname, const std::string& Vendor) {
    try {
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: Adding DHCP request for host with MAC %s & IP %s",
                   Mac.str().c_str(), IpAddress.c_str());
        }
        if (isUnsetAddress(IpAddress) && !Mac.isValid()) {
            syslog(LOG_WARNING, "HostCache: No IpAdddress or Macaddress in DHCP request");
            return false;
        }
        if (isWhitelisted(IpAddress) || isWhitelisted(Mac.str())) {
            return false;
        }
        // A lease handed to this device moves the address to it: without this, flows and
        // announcements from a reassigned address would be filed under its previous owner.
        if (Mac.isValid() && !isUnsetAddress(IpAddress)) {
            rememberIpMac(IpAddress, Mac.get());
        }
        const auto host = Mac.isValid() ? FindOrCreateHostByMac(Mac, "", IpAddress)
                                        : FindOrCreateHostByIp(IpAddress, "");
        if (!host) {
            return false;
        }
        host->setDhcp(IpAddress, Mac, Hostname, Vendor);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

/// The shared steps of the three discovery reports: find the host of the record's address
/// and hand it the record.
template <typename Record, typename Setter>
bool addDiscoveryInfo(HostCache& cache, const std::shared_ptr<Record>& Info,
                      const char* noAddressMessage, Setter set) {
    try {
        if (Info->IpAddress.empty()) {
            syslog(LOG_WARNING, "%s", noAddressMessage);
            return false;
        }
        if (cache.isWhitelisted(Info->IpAddress)) {
            return false;
        }
        const auto host = cache.FindOrCreateHostByIp(Info->IpAddress, "");
        if (!host) {
            return false;
        }
        set(*host, Info);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool HostCache::AddSsdpInfo(const std::shared_ptr<SsdpHost>& Info) {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Adding SSDP info for host with IP %s",
               Info->IpAddress.c_str());
    }
    const bool taken =
        addDiscoveryInfo(*this, Info, "HostCache: AddSsdpInfo: no IP address provided",
                         [](Host& host, const auto& info) { host.setSsdpInfo(info); });
    // Asked for every announcement: the fetcher remembers what it fetched lately and whether
    // it failed, which the stored record cannot tell.
    if (taken && !Info->Location.empty() && RequestSsdpDescription) {
        RequestSsdpDescription(Info->IpAddress, Info->Location);
    }
    return taken;
}

bool HostCache::applySsdpDescription(const std::string& IpAddress, const std::string& Location,
                                     const SsdpDescription& Description) {
    const auto mac = IpMacMap.find(IpAddress);
    if (mac == IpMacMap.end()) {
        return false;
    }
    const auto host = HostMap.find(mac->second);
    return host != HostMap.end() && host->second->setSsdpDescription(Location, Description);
}

bool HostCache::AddMdnsInfo(const std::shared_ptr<MdnsHost>& Info) {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Adding mDNS info for host with IP %s",
               Info->IpAddress.c_str());
    }
    return addDiscoveryInfo(*this, Info, "HostCache: AddMdnsInfo: no IP address provided",
                            [](Host& host, const auto& info) { host.setMdnsInfo(info); });
}

bool HostCache::AddWsDiscoveryInfo(const std::shared_ptr<WsDiscoveryHost>& Info) {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Adding WsDiscovery info for host with IP %s",
               Info->IpAddress.c_str());
    }
    return addDiscoveryInfo(*this, Info, "HostCache: AddWsDiscoveryInfo: no IP address provided",
                            [](Host& host, const auto& info) { host.setWsDiscoveryInfo(info); });
}

bool HostCache::AddFlow(const std::string& SrcIp, uint16_t SrcPort, const std::string& DstIp,
                        uint16_t DstPort, uint8_t Protocol, uint32_t /*Expiration*/) {
    try {
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: Adding flow for host with IP %s", SrcIp.c_str());
        }
        if (SrcIp == "0.0.0.0" || isWhitelisted(SrcIp)) {
            return false;
        }
        const auto host = FindOrCreateHostByIp(SrcIp, "");
        if (!host) {
            return false;
        }
        host->setFlowEntry(SrcPort, DstIp, DstPort, Protocol, FlowExpiration);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool HostCache::RemoveFlow(const std::string& SrcIp, uint16_t SrcPort, const std::string& DstIp,
                           uint16_t DstPort, uint8_t Protocol) {
    const auto known = IpMacMap.find(SrcIp);
    if (known == IpMacMap.end()) {
        return false;
    }
    const auto host = HostMap.find(known->second);
    if (host == HostMap.end()) {
        return false;
    }
    try {
        return host->second->removeFlowEntry(SrcPort, DstIp, DstPort, Protocol);
    } catch (const std::exception&) {
        return false;
    }
}

uint32_t HostCache::Whitelists_set(const std::unordered_set<std::string>& Ipv4,
                                   const std::unordered_set<std::string>& Ipv6,
                                   const std::unordered_set<std::string>& Mac) {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: set whitelists");
    }
    Whitelist.clear();
    for (const auto* set : {&Ipv4, &Ipv6, &Mac}) {
        Whitelist.insert(set->begin(), set->end());
    }
    return static_cast<uint32_t>(Whitelist.size());
}

bool HostCache::isWhitelisted(const std::string& Text) const {
    // Most routers whitelist nothing: that costs no hash of every captured sender's MAC.
    return !Whitelist.empty() && Whitelist.count(Text) != 0;
}

bool HostCache::isWhitelisted(const Host& host) const {
    if (Whitelist.empty()) {
        return false;
    }
    // An empty entry stands for a host without an IPv6 address, which every host once was: it
    // whitelists every host, also those an IPv6 address is known of now.
    if (isWhitelisted(std::string()) || isWhitelisted(host.Mac.str()) ||
        isWhitelisted(host.Ipv4Address) || isWhitelisted(host.Ipv6Address)) {
        return true;
    }
    return std::any_of(
        host.Ipv6Addresses.begin(), host.Ipv6Addresses.end(),
        [this](const Tins::IPv6Address& address) { return isWhitelisted(address.to_string()); });
}

bool HostCache::addorupdateDnsQueryCache(const DnsQueryKey& Key, DnsQueryOrigin Origin) {
    const time_t until = Clock::now() + kDnsQueryLifetime;
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: setting DnsQueryCache for %u to %zu", Key.Id,
               static_cast<size_t>(until));
    }
    const auto found = DnsQueryCache.find(Key);
    if (found != DnsQueryCache.end()) {
        DnsQueryOrder.erase({found->second.Due, &found->first});
        // A repeated query is as trusted as the least trusted of its senders.
        found->second = {until, isTrusted(found->second.Origin) ? Origin : found->second.Origin};
        DnsQueryOrder.insert({until, &found->first});
        return true;
    }
    // The query due soonest has waited longest: an expired one, else the oldest live one,
    // whose answer is the likeliest to have been lost.
    if (DnsQueryCache.size() >= kMaxDnsQueries && !DnsQueryOrder.empty()) {
        if (DnsQueryOrder.begin()->first >= Clock::now()) {
            DropCounters::bump("dns.queries-evicted");
        }
        forgetDnsQuery(DnsQueryCache.find(*DnsQueryOrder.begin()->second));
    }
    const auto stored = DnsQueryCache.emplace(Key, PendingDnsQuery{until, Origin}).first;
    DnsQueryOrder.insert({until, &stored->first});
    return true;
}

void HostCache::forgetDnsQuery(std::map<DnsQueryKey, PendingDnsQuery>::iterator Entry) {
    DnsQueryOrder.erase({Entry->second.Due, &Entry->first});
    DnsQueryCache.erase(Entry);
}

bool HostCache::inDnsQueryCache(const DnsQueryKey& Key, bool Consume, PendingDnsQuery* Found) {
    const auto found = DnsQueryCache.find(Key);
    if (found == DnsQueryCache.end() || found->second.Due < Clock::now()) {
        return false;
    }
    if (Found != nullptr) {
        *Found = found->second;
    }
    if (Consume) {
        forgetDnsQuery(found);
    }
    return true;
}

uint32_t HostCache::pruneDnsQueryCache(bool Force) {
    const time_t now = Clock::now();
    uint32_t removed = 0;
    // Soonest due first: the walk stops at the first query still awaited.
    while (!DnsQueryOrder.empty() && (Force || DnsQueryOrder.begin()->first < now)) {
        const auto entry = DnsQueryCache.find(*DnsQueryOrder.begin()->second);
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: Deleting %u from DnsQueryCache as %lu is later than %lu",
                   entry->first.Id, static_cast<unsigned long>(now),
                   static_cast<unsigned long>(entry->second.Due));
        }
        forgetDnsQuery(entry);
        ++removed;
    }
    pruneForwardedQueries(Force, now);
    return removed;
}

void HostCache::rememberForwardedQuery(const DnsQueryKey& Key) {
    const DnsQueryKey key = withoutClient(Key);
    const time_t until = Clock::now() + kDnsQueryLifetime;
    if (ForwardedOrder.size() != ForwardedQueries.size()) {
        // Entries came or went past this class: order them anew.
        ForwardedOrder.clear();
        for (const auto& [held, when] : ForwardedQueries) {
            ForwardedOrder.insert({when, &held});
        }
    }
    if (const auto found = ForwardedQueries.find(key); found != ForwardedQueries.end()) {
        ForwardedOrder.erase({found->second, &found->first});
        found->second = until;
        ForwardedOrder.insert({until, &found->first});
        return;
    }
    if (Eviction::isFull(ForwardedQueries.size(), kMaxForwardedQueries)) {
        const size_t batch = Eviction::batchOf(kMaxForwardedQueries);
        size_t evicted = 0;
        for (; evicted < batch && !ForwardedOrder.empty(); ++evicted) {
            const auto oldest = ForwardedQueries.find(*ForwardedOrder.begin()->second);
            ForwardedOrder.erase(ForwardedOrder.begin());
            ForwardedQueries.erase(oldest);
        }
        DropCounters::add("dns.forwarded-evicted", evicted);
    }
    const auto stored = ForwardedQueries.emplace(key, until).first;
    ForwardedOrder.insert({until, &stored->first});
}

void HostCache::pruneForwardedQueries(bool Force, time_t Now) {
    if (ForwardedOrder.size() != ForwardedQueries.size()) {
        std::erase_if(ForwardedQueries,
                      [&](const auto& entry) { return Force || entry.second < Now; });
        ForwardedOrder.clear();
        for (const auto& [held, when] : ForwardedQueries) {
            ForwardedOrder.insert({when, &held});
        }
        return;
    }
    // Soonest forgotten first: the walk stops at the first one still live.
    while (!ForwardedOrder.empty() && (Force || ForwardedOrder.begin()->first < Now)) {
        const auto entry = ForwardedQueries.find(*ForwardedOrder.begin()->second);
        ForwardedOrder.erase(ForwardedOrder.begin());
        ForwardedQueries.erase(entry);
    }
}

bool HostCache::isForwardedQuery(const DnsQueryKey& Key) const {
    if (ForwardedQueries.empty()) {
        return false;  // the usual case, without a copy of the key
    }
    const auto found = ForwardedQueries.find(withoutClient(Key));
    return found != ForwardedQueries.end() && found->second >= Clock::now();
}

bool HostCache::isLocalAddress(const IpAddressValue& Address) const {
    return LocalIpAddresses.count(Address.text()) != 0;
}

void HostCache::setTrustedDnsServers(const std::unordered_set<std::string>& Texts) {
    TrustedDnsServers.clear();
    for (const auto& text : Texts) {
        IpAddressValue address;
        address.Ipv6 = text.find(':') != std::string::npos;
        if (inet_pton(address.Ipv6 ? AF_INET6 : AF_INET, text.c_str(), address.Octets.data()) !=
            1) {
            syslog(LOG_WARNING, "HostCache: TrustedDnsServers: %s is no IP address, ignored",
                   text.c_str());
            continue;
        }
        TrustedDnsServers.insert(address.text());
    }
}

bool HostCache::isTrustedDnsServer(const IpAddressValue& Server) const {
    return !TrustedDnsServers.empty() && TrustedDnsServers.count(Server.text()) != 0;
}

bool HostCache::addorupdateDnsIpCache(const std::string& Fqdn, const Tins::IPv4Address& Address,
                                      time_t Expiration) {
    Allow.addressStored(Fqdn, Address, Expiration);
    return DnsIpv4Cache.addorupdateResourceRecord(Fqdn, Address, Expiration);
}

bool HostCache::addorupdateDnsIpCache(const std::string& Fqdn, const Tins::IPv6Address& Address,
                                      time_t Expiration) {
    Allow.addressStored(Fqdn, Address, Expiration);
    return DnsIpv6Cache.addorupdateResourceRecord(Fqdn, Address, Expiration);
}

bool HostCache::addorupdateDnsCnameCache(const std::string& Fqdn, const std::string& Cname,
                                         time_t Expiration) {
    Allow.cnameStored(Fqdn, Cname, Expiration);
    return CnameCache.addorupdateCname(Fqdn, Cname, Expiration);
}

bool HostCache::addorupdateDnsAliases(const std::string& Question,
                                      std::span<const std::string_view> Aliases,
                                      time_t Expiration) {
    if (Aliases.empty()) {
        return true;
    }
    const bool stored =
        addorupdateDnsCnameCache(Question, std::string(Aliases.front()), Expiration);
    Allow.aliasesStored(Question, Aliases.subspan(1), Expiration);
    return stored;
}

uint32_t HostCache::pruneDnsIpCache(bool Force) {
    std::set<std::string> gone = DnsIpv4Cache.pruneResourceRecords(Force);
    gone.merge(DnsIpv6Cache.pruneResourceRecords(Force));
    Allow.forget(gone, DeviceProfileMap);
    return static_cast<uint32_t>(gone.size());
}

uint32_t HostCache::Prune(bool Force) {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: starting prune");
    }
    uint32_t removedHosts = 0;
    for (auto entry = HostMap.begin(); entry != HostMap.end();) {
        Host& host = *entry->second;
        host.Prune(Force);
        if (!host.isExpired()) {
            ++entry;
            continue;
        }
        if (Neighbours != nullptr) {
            Neighbours->hostAgedOut(host.Mac);  // its IPv6 addresses are free for others
        }
        entry = removeHost(entry);
        ++removedHosts;
    }
    pruneKeptMatches();
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Pruned %u hosts", removedHosts);
    }
    const uint32_t queries = pruneDnsQueryCache(Force);
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Pruned %u DNS queries", queries);
    }
    const uint32_t records = pruneDnsIpCache(Force);
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Pruned %u DNS IP cache entries", records);
    }
    const std::set<std::string> cnames = CnameCache.pruneCnames(Force);
    Allow.expireAliases();
    Allow.forget(cnames, DeviceProfileMap);
    // An address learnt from DNS leaves its profiles with its last record.
    for (const auto& [uuid, profile] : DeviceProfileMap) {
        profile->forgetLapsedAddresses();
    }
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Pruned %u DNS CNAME cache entries",
               static_cast<unsigned>(cnames.size()));
    }
    return removedHosts;
}

std::map<uint64_t, std::shared_ptr<Host>>::iterator HostCache::removeHost(
    std::map<uint64_t, std::shared_ptr<Host>>::iterator Entry) {
    Host& host = *Entry->second;
    if (!host.Uuid.empty()) {
        if (const auto profile = DeviceProfileMap.find(host.Uuid);
            profile != DeviceProfileMap.end()) {
            Allow.removeHost(*profile->second, host.Mac.str());
        }
    }
    unplaceHost(host);
    ipMacHostGone(Entry->first);
    return HostMap.erase(Entry);
}

namespace {

/// A host known only from what it said of itself is the cheapest to forge; one with an
/// address comes next, a matched host last (matchBound leaves a batch of others).
int evictionRank(const Host& host) {
    const bool noAddress = isUnsetAddress(host.Ipv4Address) && host.Ipv6Addresses.empty();
    return !host.Uuid.empty() ? 2 : noAddress ? 0 : 1;
}

}  // namespace

void HostCache::placeHost(Host& host) {
    host.Placed = Host::EvictionPlace{
        HostOrder.add(evictionRank(host), host.LastSeen, host.Mac.get()), HostOrderEpoch};
}

void HostCache::unplaceHost(Host& host) {
    if (host.Placed && host.Placed->Epoch == HostOrderEpoch) {
        HostOrder.remove(host.Placed->Slot);
    }
    host.Placed.reset();
}

void HostCache::rebuildHostOrder() {
    HostOrderEpoch = ++EpochsGiven;
    HostOrder.clear();
    for (const auto& [mac, host] : HostMap) {
        placeHost(*host);
    }
    LoweredSeen = Host::lastSeenLowered();
    rebuildIpMacOrder();
}

void HostCache::rebuildIpMacOrder() {
    IpMacOrder.clear();
    IpMacOwners.clear();
    for (const auto& [address, mac] : IpMacMap) {
        IpMacOwners.emplace(std::pair{mac, address}, IpMacOrder.add(0, ipMacAge(mac), address));
    }
}

void HostCache::keepOrdersInStep() {
    if (HostOrder.size() != HostMap.size() || LoweredSeen != Host::lastSeenLowered()) {
        rebuildHostOrder();
    } else if (IpMacOrder.size() != IpMacMap.size()) {
        rebuildIpMacOrder();
    }
}

void HostCache::evictHosts() {
    keepOrdersInStep();
    const size_t batch = Eviction::batchOf(MaxHosts);
    size_t evicted = 0;
    bool rebuilt = false;
    while (evicted < batch && !HostOrder.empty()) {
        const auto entry = HostMap.find(HostOrder.front());
        Host* host = entry != HostMap.end() ? entry->second.get() : nullptr;
        if (host == nullptr || !host->Placed || host->Placed->Epoch != HostOrderEpoch ||
            &host->Placed->Slot->Where != &HostOrder.front()) {
            // A host swapped in or out of HostMap directly: order them all anew, once.
            if (rebuilt) {
                break;
            }
            rebuildHostOrder();
            rebuilt = true;
            continue;
        }
        const int rank = evictionRank(*host);
        if (rank != HostOrder.frontRank() || host->LastSeen != HostOrder.frontAge()) {
            host->Placed->Slot = HostOrder.move(host->Placed->Slot, rank, host->LastSeen);
            continue;  // seen again or matched since it was placed: it goes to its place
        }
        evictHost(entry);
        ++evicted;
    }
    DropCounters::add("hosts-evicted", evicted);
}

void HostCache::evictHost(std::map<uint64_t, std::shared_ptr<Host>>::iterator Entry) {
    Host& host = *Entry->second;
    if (host.Uuid.empty()) {
        removeHost(Entry);
        return;
    }
    // Pressure on the table never opens a fence: the record goes, the match and with it the
    // MAC address in the profile's Hosts, sets and rules stay.
    KeptMatches[Entry->first] = {host.Uuid, host.Ipv4Address, host.LastSeen, host.MatchTime,
                                 host.UploadStats};
    unplaceHost(host);
    ipMacHostGone(Entry->first);
    HostMap.erase(Entry);
}

void HostCache::restoreMatch(Host& host) {
    const auto kept = KeptMatches.find(host.Mac.get());
    if (kept == KeptMatches.end()) {
        return;
    }
    if (host.Uuid.empty()) {
        host.Uuid = kept->second.Uuid;
        host.MatchTime = kept->second.MatchTime;
        host.UploadStats = kept->second.UploadStats;
        if (isUnsetAddress(host.Ipv4Address) && !isUnsetAddress(kept->second.Ipv4Address)) {
            host.Ipv4Address = kept->second.Ipv4Address;
        }
    } else if (host.Uuid != kept->second.Uuid) {
        // Created with another match (an import): the kept one no longer holds.
        if (const auto profile = DeviceProfileMap.find(kept->second.Uuid);
            profile != DeviceProfileMap.end()) {
            Allow.removeHost(*profile->second, host.Mac.str());
        }
    }
    KeptMatches.erase(kept);
}

void HostCache::pruneKeptMatches() {
    const time_t now = Clock::now();
    for (auto kept = KeptMatches.begin(); kept != KeptMatches.end();) {
        if (now < kept->second.LastSeen + Host::kLifetime) {
            ++kept;
            continue;
        }
        if (const auto profile = DeviceProfileMap.find(kept->second.Uuid);
            profile != DeviceProfileMap.end()) {
            Allow.removeHost(*profile->second, MacAddress(kept->first).str());
        }
        kept = KeptMatches.erase(kept);
    }
}

size_t HostCache::matchBound() const {
    size_t bound = MaxMatchedHosts == 0 ? SIZE_MAX : MaxMatchedHosts;
    if (MaxHosts != 0) {
        bound = std::min(bound, MaxHosts - std::min(MaxHosts, Eviction::batchOf(MaxHosts)));
    }
    return bound;
}

void HostCache::rememberIpMac(const std::string& IpAddress, uint64_t Mac) {
    const auto known = IpMacMap.find(IpAddress);
    if (known != IpMacMap.end()) {
        if (known->second != Mac) {
            refileIpMac(known->first, known->second, Mac);
            known->second = Mac;
        }
        return;
    }
    if (Eviction::isFull(IpMacMap.size(), MaxIpMacEntries)) {
        evictIpMacEntries();
    }
    const auto stored = IpMacMap.emplace(IpAddress, Mac).first;
    IpMacOwners.emplace(std::pair{Mac, stored->first},
                        IpMacOrder.add(0, ipMacAge(Mac), stored->first));
}

time_t HostCache::ipMacAge(uint64_t Mac) const {
    // An address of a host that is gone is the oldest of all: age 0.
    const auto host = HostMap.find(Mac);
    return host == HostMap.end() ? time_t{0} : host->second->LastSeen;
}

void HostCache::refileIpMac(const std::string& IpAddress, uint64_t From, uint64_t To) {
    const auto owner = IpMacOwners.find(std::pair{From, IpAddress});
    if (owner != IpMacOwners.end()) {
        const auto slot = IpMacOrder.move(owner->second, 0, ipMacAge(To));
        IpMacOwners.erase(owner);
        IpMacOwners.emplace(std::pair{To, IpAddress}, slot);
    }
}

void HostCache::ipMacHostGone(uint64_t Mac) {
    for (auto owner = IpMacOwners.lower_bound(std::pair{Mac, std::string()});
         owner != IpMacOwners.end() && owner->first.first == Mac; ++owner) {
        owner->second = IpMacOrder.move(owner->second, 0, 0);
    }
}

void HostCache::evictIpMacEntries() {
    keepOrdersInStep();
    const size_t batch = Eviction::batchOf(MaxIpMacEntries);
    size_t evicted = 0;
    bool rebuilt = false;
    while (evicted < batch && !IpMacOrder.empty()) {
        const std::string& address = IpMacOrder.front();
        const auto entry = IpMacMap.find(address);
        auto owner = IpMacOwners.end();
        if (entry != IpMacMap.end()) {
            owner = IpMacOwners.find(std::pair{entry->second, address});
            if (owner != IpMacOwners.end() && &owner->second->Where != &address) {
                owner = IpMacOwners.end();
            }
        }
        if (owner == IpMacOwners.end()) {
            // An address that left or moved past the cache: order them all anew, once.
            if (rebuilt) {
                break;
            }
            rebuildIpMacOrder();
            rebuilt = true;
            continue;
        }
        const time_t age = ipMacAge(entry->second);
        if (age != IpMacOrder.frontAge()) {
            owner->second = IpMacOrder.move(owner->second, 0, age);  // its host was seen since
            continue;
        }
        IpMacOrder.remove(owner->second);
        IpMacOwners.erase(owner);
        IpMacMap.erase(entry);
        ++evicted;
    }
    DropCounters::add("ip-mac-evicted", evicted);
}

void HostCache::setHostCaps(size_t MaxDnsQueries, size_t MaxFlows) {
    MaxDnsQueriesPerHost = MaxDnsQueries;
    MaxFlowsPerHost = MaxFlows;
    for (const auto& [mac, host] : HostMap) {
        host->MaxDnsQueries = MaxDnsQueries;
        host->MaxFlows = MaxFlows;
    }
}

int HostCache::Match() {
    // What someone else flushed or deleted comes back with this run: its sets now, its rules
    // with the rules below.
    Allow.repair(DeviceProfileMap);
    int matched = 0;
    const size_t bound = matchBound();
    size_t matches =
        KeptMatches.size() +
        static_cast<size_t>(std::count_if(HostMap.begin(), HostMap.end(), [](const auto& entry) {
            return !entry.second->Uuid.empty();
        }));
    for (const auto& [mac, entry] : HostMap) {
        const std::shared_ptr<Host> host = entry;
        const std::string former = host->Uuid;
        const time_t formerTime = host->MatchTime;
        const bool formerUploadStats = host->UploadStats;
        bool isMatched = host->Match(DeviceProfileMap);
        if (former.empty() && !host->Uuid.empty()) {
            // Matched hosts are never evicted for a newcomer: their number is bounded here,
            // and those matched already keep their match.
            if (matches >= bound) {
                host->Uuid.clear();
                host->MatchTime = formerTime;
                host->UploadStats = formerUploadStats;
                isMatched = false;
                DropCounters::bump("matches-refused");
            } else {
                ++matches;
            }
        }
        if (isMatched) {
            ++matched;
        }
        // A profile's Hosts decide for which devices its sets and rules are made, so they
        // follow every match made here: a host that moved leaves its former profile.
        const std::string& macText = host->Mac.str();
        if (host->Uuid != former && !former.empty()) {
            if (const auto old = DeviceProfileMap.find(former); old != DeviceProfileMap.end()) {
                Allow.removeHost(*old->second, macText);
            }
        }
        if (!host->Uuid.empty()) {
            if (const auto current = DeviceProfileMap.find(host->Uuid);
                current != DeviceProfileMap.end()) {
                current->second->Hosts.insert(macText);
            }
        }
    }
    updateDeviceProfileMatchesDnsData();
    writeIptables();
    return matched;
}

size_t HostCache::loadDeviceProfiles(const std::string& FileName) {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Opening & reading %s", FileName.c_str());
    }
    // Read and built aside, so that a file that cannot be read or parsed, whatever the
    // reason, leaves the profiles, sets and rules in force as they are.
    std::map<std::string, std::shared_ptr<DeviceProfile>> loaded;
    try {
        // An empty or blank file is the commonest half-written state (truncated, not yet
        // written): it parses as nothing. A file that drops every profile says so: "[]".
        const std::optional<json> read = readJsonDocument(FileName, InputFile::kProfilesLimit, true,
                                                          json(json::value_t::discarded));
        if (!read) {
            return 0;
        }
        const json& document = *read;
        if (!document.is_array() && !document.is_object()) {
            // Half written by an editor, or not a profiles file: the profiles, sets and rules
            // in force stay as they are rather than every device losing its allow-list at
            // once; at start-up there are none. (An object is read by its values.)
            syslog(LOG_ERR, "HostCache: failed to parse Device Profiles json data from %s",
                   FileName.c_str());
            return 0;
        }
        for (const auto& element : document) {
            if (!element.is_object() || !element.contains("DeviceProfileUuid")) {
                syslog(LOG_ERR, "No DeviceProfileUuid set, ignoring this Object");
                continue;
            }
            const auto& uuid = element.at("DeviceProfileUuid");
            if (!uuid.is_string()) {
                syslog(LOG_ERR, "DeviceProfileUuid is not a string, ignoring this Object");
                continue;
            }
            // Every profile is rebuilt on every load; of two elements with the same UUID the
            // later one stays.
            auto profile = std::make_shared<DeviceProfile>(element, Debug);
            profile->MaxLearntAddresses = MaxLearntAddresses;
            loaded[uuid.get<std::string>()] = std::move(profile);
        }
    } catch (const std::exception& e) {
        syslog(LOG_ERR,
               "HostCache: Couldn't load Device Profiles from %s, keeping those in force: %s",
               FileName.c_str(), e.what());
        return 0;
    }

    // The file's profiles replace those loaded before; those it no longer has go.
    if (Debug) {
        for (const auto& [uuid, profile] : DeviceProfileMap) {
            if (loaded.count(uuid) == 0) {
                syslog(LOG_DEBUG, "HostCache: Profile no longer in DeviceProfiles file: %s",
                       uuid.c_str());
            }
        }
    }
    // The objects replaced now live on in loaded until the end of this call, beyond the
    // clean-up of the allow-lists below, which tells old objects from new ones by address.
    DeviceProfileMap.swap(loaded);
    const size_t count = DeviceProfileMap.size();

    // Replaced and dropped profile objects must not keep receiving DNS answers: only the
    // objects now loaded stay in the FQDN map. The next refresh enters the new ones.
    Allow.keepOnly(DeviceProfileMap);

    // The names the profiles look for in the hosts' queries stay longest in every host.
    auto kept = std::make_shared<std::unordered_set<std::string>>();
    for (const auto& [uuid, profile] : DeviceProfileMap) {
        for (const auto& identifier : profile->Identifiers) {
            for (const auto& condition : identifier->ContainConditions) {
                kept->insert(condition->Values.begin(), condition->Values.end());
            }
        }
    }
    KeptQueryNames = std::move(kept);
    for (const auto& [mac, host] : HostMap) {
        host->setKeptQueryNames(KeptQueryNames);  // each host's names are marked anew
    }

    // The new objects start without hosts; the hosts already matched to their UUIDs belong
    // to them, so that their sets and rules are made again, and so do the kept matches.
    for (const auto& [mac, host] : HostMap) {
        if (host->Uuid.empty()) {
            continue;
        }
        if (const auto profile = DeviceProfileMap.find(host->Uuid);
            profile != DeviceProfileMap.end()) {
            profile->second->Hosts.insert(host->Mac.str());
        }
    }
    for (const auto& [mac, match] : KeptMatches) {
        if (const auto profile = DeviceProfileMap.find(match.Uuid);
            profile != DeviceProfileMap.end()) {
            profile->second->Hosts.insert(MacAddress(mac).str());
        }
    }

    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Profiles imported %zu", count);
    }
    return count;
}

void HostCache::updateDeviceProfileMatchesDnsData() {
    Allow.refresh(DeviceProfileMap, DnsIpv4Cache, DnsIpv6Cache, CnameCache);
}

void HostCache::setFirewall(std::unique_ptr<Enforcer> Backend) {
    Firewall = std::move(Backend);
    Allow.Backend = Firewall.get();
}

void HostCache::writeIptables() {
    // The sets of profiles that left the profiles file go once no rule names them any more.
    if (Firewall && Firewall->replaceRules(Allow.enforced(DeviceProfileMap),
                                           Interfaces.getLanInterfaces(), FirewallBlockTraffic)) {
        Allow.forgetDropped(DeviceProfileMap);
    }
}

void HostCache::repairEnforcement() {
    Allow.repair(DeviceProfileMap);
    writeIptables();
}

void HostCache::RestApiCall_async(std::vector<std::future<unsigned int>>& Futures, std::string Path,
                                  json Body, std::string CertFile, std::string KeyFile,
                                  bool Upload) {
    Futures.push_back(std::async(RestApiCall, std::move(Path), std::move(Body), std::move(CertFile),
                                 std::move(KeyFile), Upload, Debug, UploadCopyFolder));
}

void HostCache::UploadDeviceStats(std::vector<std::future<unsigned int>>& Futures,
                                  std::string CertFile, std::string KeyFile, bool Upload) {
    // Whatever goes wrong while the report is built or handed to its worker is logged with
    // the endpoint; the timer builds the report again at the next interval.
    try {
        json report = json::array();
        for (const auto& [mac, host] : HostMap) {
            if (isWhitelisted(*host) || !host->Uuid.empty()) {
                continue;
            }
            json entry;
            if (host->DeviceStats(entry, static_cast<unsigned int>(Host::kLifetime), false,
                                  false)) {
                report.push_back(std::move(entry));
            }
        }
        if (report.empty()) {
            syslog(LOG_INFO,
                   "HostCache: Not calling v1/uploaddevices API as there is no data to report");
            return;
        }
        const auto count = static_cast<unsigned int>(report.size());
        RestApiCall_async(Futures, "v1/uploaddevices", std::move(report), std::move(CertFile),
                          std::move(KeyFile), Upload);
        syslog(LOG_INFO, "HostCache: Called v1/uploaddevices API with for %u devices", count);
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "HostCache: Upload to v1/uploaddevices failed: %s", e.what());
    }
}

void HostCache::UploadTrafficStats(std::vector<std::future<unsigned int>>& Futures, long Window,
                                   bool ReportRfc1918, std::string CertFile, std::string KeyFile,
                                   bool Upload) {
    try {
        json report = json::array();
        for (const auto& [mac, host] : HostMap) {
            // A profile that does not allow statistics keeps its hosts out of the report. Its
            // setting is read now, from the profile in force: a host restored from the matches
            // file, or one whose profile changed at a reload, has not been matched since.
            if (isWhitelisted(*host) || host->Uuid.empty()) {
                continue;
            }
            const auto profile = DeviceProfileMap.find(host->Uuid);
            if (profile == DeviceProfileMap.end() || !profile->second->UploadStats) {
                continue;
            }
            json entry;
            if (host->TrafficStats(entry, static_cast<unsigned int>(Window), ReportRfc1918,
                                   DnsIpv4Cache, DnsIpv6Cache, CnameCache)) {
                report.push_back(std::move(entry));
            }
        }
        if (report.empty()) {
            syslog(LOG_INFO,
                   "HostCache: Not calling v1/uploadstats API as there is no data to report");
            return;
        }
        const auto count = static_cast<unsigned int>(report.size());
        RestApiCall_async(Futures, "v1/uploadstats", std::move(report), std::move(CertFile),
                          std::move(KeyFile), Upload);
        syslog(LOG_INFO, "HostCache: Called v1/uploadstats API with for %u hosts", count);
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "HostCache: Upload to v1/uploadstats failed: %s", e.what());
    }
}

bool HostCache::ExportDeviceProfileMatches(std::string FileName, bool Detailed) {
    if (FileName.empty()) {
        return true;  // the file is turned off
    }
    json value;
    // The hosts and the kept matches of evicted ones, together in MAC order: a restart
    // brings both back as matched hosts.
    auto next = KeptMatches.begin();
    const auto exportKeptUpTo = [&](uint64_t Limit) {
        for (; next != KeptMatches.end() && next->first < Limit; ++next) {
            const std::string mac = MacAddress(next->first).str();
            if (isWhitelisted(mac) || isWhitelisted(next->second.Ipv4Address)) {
                continue;
            }
            value.push_back({{"DeviceProfileUuid", next->second.Uuid},
                             {"Ipv4Address", next->second.Ipv4Address},
                             {"Ipv6Address", ""},
                             {"MacAddress", mac},
                             {"SsdpManufacturer", ""},
                             {"SsdpModelName", ""}});
        }
    };
    for (const auto& [mac, host] : HostMap) {
        exportKeptUpTo(mac);
        if (!isWhitelisted(*host)) {
            host->ExportDeviceInfo(value, Detailed);
        }
    }
    exportKeptUpTo(UINT64_MAX);
    // The dump holds every device's DNS history: for the daemon's user only. The matches file
    // may live on a router's flash, and a router that keeps seeing the same devices would
    // rewrite it unchanged at every match run: one that already holds the text stays as it is.
    const std::string text = StateFile::jsonText(value);
    if (!Detailed && StateFile::holdsText(FileName, text)) {
        return true;
    }
    switch (StateFile::writeText(FileName, text,
                                 Detailed ? StateFile::kPrivateMode : StateFile::kMode)) {
        case StateFile::Result::Written:
        case StateFile::Result::Off:
            return true;
        case StateFile::Result::OpenFailed:
            logNotOpened(FileName, std::strerror(errno));
            return false;
        case StateFile::Result::WriteFailed:
            break;
    }
    return false;
}

uint32_t HostCache::ImportDeviceProfileMatches(std::string FileName) {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Importing Device Profile matches from %s", FileName.c_str());
    }
    uint32_t count = 0;
    // Whatever goes wrong with the file, the daemon goes on with what was imported.
    try {
        // An empty name turns the file off: nothing to read, nothing to tell.
        json value = FileName.empty()
                         ? json()
                         : readJsonDocument(FileName, InputFile::kMatchesLimit, false, json())
                               .value_or(json());
        // Null is what the daemon writes for no hosts; any other value but a list is not a
        // matches file.
        if (!value.is_null() && !value.is_array() && !value.is_object()) {
            syslog(LOG_ERR, "HostCache: failed to parse Device Matches json data from %s",
                   FileName.c_str());
            value = nullptr;
        }
        // Only the elements of an array or the members of an object are entries; iterating
        // any other value would hand over the value itself.
        if (value.is_array() || value.is_object()) {
            for (const auto& object : value) {
                if (ImportDeviceInfo(object)) {
                    ++count;
                }
            }
        }
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "HostCache: Couldn't import Device Matches from %s: %s", FileName.c_str(),
               e.what());
    }
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: DeviceMatches read: %u", count);
    }
    updateDeviceProfileMatchesDnsData();
    writeIptables();
    return count;
}

bool HostCache::ImportDeviceInfo(const json& Object) {
    const auto uuidMember = Object.find("DeviceProfileUuid");
    if (uuidMember == Object.end()) {
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: No DeviceProfileUuid set, ignoring this Object");
        }
        return false;
    }
    if (!uuidMember->is_string()) {
        syslog(LOG_ERR, "HostCache: DeviceProfileUuid is not a string, ignoring this Object");
        return false;
    }
    const std::string uuid = uuidMember->get<std::string>();
    if (uuid.empty()) {
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: DeviceProfileUuid is not set, ignoring this Object");
        }
        return false;
    }
    const auto macMember = Object.find("MacAddress");
    if (macMember == Object.end()) {
        syslog(LOG_ERR, "HostCache: No MacAddress set, ignoring this Object");
        return false;
    }
    if (!macMember->is_string()) {
        syslog(LOG_ERR, "HostCache: MacAddress is not a string, ignoring this Object");
        return false;
    }
    const std::string macText = macMember->get<std::string>();
    if (macText.empty()) {
        syslog(LOG_ERR, "HostCache: MacAddress set to empty value, ignoring this Object");
        return false;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Importing Device Profile for UUID %s with MacAddress %s",
               uuid.c_str(), macText.c_str());
    }
    std::string address;
    const auto addressMember = Object.find("Ipv4Address");
    if (addressMember != Object.end() && addressMember->is_string()) {
        address = addressMember->get<std::string>();
    }

    MacAddress mac;
    try {
        mac.set(macText);
    } catch (const std::runtime_error&) {
        syslog(LOG_WARNING, "HostCache: MacAddress %s is not a MAC address, ignoring this Object",
               macText.c_str());
        return false;
    }
    const auto existing = HostMap.find(mac.get());
    if (existing != HostMap.end() && existing->second->Uuid != uuid) {
        syslog(LOG_WARNING,
               "HostCache: Conflicting Uuid for imported device with existing Host "
               "Cache");
        return false;
    }
    std::shared_ptr<Host> host;
    try {
        host = FindOrCreateHostByMac(mac, uuid, address);
    } catch (const std::exception&) {
        return false;
    }
    if (!host) {
        syslog(LOG_WARNING, "HostCache: Failed to create Host with MacAddress %s and uuid %s",
               macText.c_str(), uuid.c_str());
        return false;
    }
    // The IPv6 address the host was last seen with comes back while it is on a LAN prefix.
    if (const auto ipv6Member = Object.find("Ipv6Address");
        ipv6Member != Object.end() && ipv6Member->is_string()) {
        if (const auto ipv6 = ipv6ValueOf(ipv6Member->get<std::string>())) {
            recordIpv6Address(*host, *ipv6);
        }
    }
    const auto profile = DeviceProfileMap.find(uuid);
    if (profile == DeviceProfileMap.end()) {
        syslog(LOG_NOTICE, "Importing device with non-existing Device Profile UUID");
        return false;
    }
    try {
        profile->second->Hosts.insert(host->Mac.str());
    } catch (const std::exception&) {
        syslog(LOG_ERR,
               "HostCache: Ipset host:mac does not exist for device profile %s during import of "
               "DeviceMatches",
               uuid.c_str());
    }
    return true;
}

bool HostCache::exportDnsCache(std::string FileName) {
    if (FileName.empty()) {
        return false;  // the file is turned off
    }
    json value;
    DnsIpv4Cache.exportJson(value);
    DnsIpv6Cache.exportJson(value);
    CnameCache.exportJson(value);
    switch (StateFile::writeJson(FileName, value)) {
        case StateFile::Result::Written:
        case StateFile::Result::Off:
            return false;
        case StateFile::Result::OpenFailed:
            logNotOpened(FileName, std::strerror(errno));
            return true;
        case StateFile::Result::WriteFailed:
            break;
    }
    return true;
}

bool HostCache::importDnsCache(std::string FileName) {
    if (FileName.empty()) {
        return true;  // the file is turned off
    }
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Importing DnsCache from %s", FileName.c_str());
    }
    // Whatever goes wrong with the file, the daemon goes on with the records read so far.
    try {
        std::optional<json> read =
            readJsonDocument(FileName, InputFile::kDnsCacheLimit, false, json(), true);
        if (!read) {
            return true;
        }
        json value = std::move(*read);
        if (!value.is_null() && !value.is_object()) {
            syslog(LOG_ERR, "HostCache: failed to parse Dns Cache json data from %s",
                   FileName.c_str());
            value = nullptr;
        }
        // Each record read reaches the allow-lists as an answer would.
        const auto handToAllowLists = [this](const std::string& Fqdn, const auto& Address,
                                             time_t Expiration) {
            Allow.addressStored(Fqdn, Address, Expiration);
        };
        try {
            const size_t addresses =
                static_cast<size_t>(DnsIpv4Cache.importJson(value, handToAllowLists)) +
                DnsIpv6Cache.importJson(value, handToAllowLists);
            if (Debug) {
                syslog(LOG_DEBUG, "HostCache: Read %zu cached DNS IP address records", addresses);
            }
            const size_t cnames = CnameCache.importJson(
                value, [this](const std::string& Fqdn, const std::string& Cname,
                              time_t Expiration) { Allow.cnameStored(Fqdn, Cname, Expiration); });
            if (Debug) {
                syslog(LOG_DEBUG, "HostCache: Read %zu cached DNS CNAME records", cnames);
            }
        } catch (const std::exception&) {
            syslog(LOG_ERR, "HostCache: Failure parsing DnsCache json data");
        }
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "HostCache: Couldn't import DnsCache from %s: %s", FileName.c_str(),
               e.what());
    }
    return false;
}
