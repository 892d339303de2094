#include "sources/WsDiscovery.h"

#include "base/DropCounters.h"
#include "sources/DiscoveryParsers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

constexpr uint16_t kWsDiscoveryPort = 3702;
constexpr const char* kWsDiscoveryGroup = "239.255.255.250";

// The MessageID goes between head and tail: 462 characters of head, 36 of UUID and 126 of tail
// make the 624 of kProbeLength, which has to follow when either text changes.
constexpr const char* kProbeHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
    " xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\">"
    "<soap:Header>"
    "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
    "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>"
    "<wsa:MessageID>urn:uuid:";
constexpr const char* kProbeTail =
    "</wsa:MessageID>"
    "</soap:Header>"
    "<soap:Body><wsd:Probe><wsd:Types>wsdp:Device</wsd:Types></wsd:Probe></soap:Body>"
    "</soap:Envelope>";

/// 16 octets from the kernel's random source; std::random_device should that fail.
std::array<uint8_t, 16> randomOctets() {
    std::array<uint8_t, 16> octets{};
    size_t filled = 0;
    while (filled < octets.size()) {
        // getrandom may deliver fewer octets than asked, so the loop asks for the rest; an
        // interrupted call is repeated, and any other error leaves the array short for the
        // fallback below.
        const ssize_t got = getrandom(octets.data() + filled, octets.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        filled += static_cast<size_t>(got);
    }
    // The fallback refills all 16 octets, including those the kernel had already delivered.
    if (filled < octets.size()) {
        std::random_device device;
        for (auto& octet : octets) {
            octet = static_cast<uint8_t>(device());
        }
    }
    return octets;
}

/// A random (version 4) UUID in its 36-character lower-case form.
std::string randomUuid() {
    std::array<uint8_t, 16> octets = randomOctets();
    // The high half becomes 4 and the low half stays random: 0xff turns into 0x4f, so the third
    // group of the text starts with 4.
    octets[6] = static_cast<uint8_t>((octets[6] & 0x0f) | 0x40);  // version 4
    // Only the top two bits are fixed, to binary 10: 0xff turns into 0xbf, so the fourth group
    // starts with 8, 9, a or b.
    octets[8] = static_cast<uint8_t>((octets[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < octets.size(); ++i) {
        // Hyphens before octets 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits
        // and 4 hyphens are the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kHex[octets[i] >> 4];
        text += kHex[octets[i] & 0x0f];
    }
    return text;
}

}  // namespace

// Both the cache and its LanMap are held by reference, so the cache has to outlive this object.
WsDiscovery::WsDiscovery(HostCache& cache, bool debug)
    : Cache(cache), Debug(debug), Lan(cache.Interfaces.LanMap) {}

WsDiscovery::~WsDiscovery() {
    Close();
}

int WsDiscovery::Open(std::string interfaceAddress, unsigned int /*Parameter*/) {
    InterfaceAddress = std::move(interfaceAddress);
    if (Debug) {
        syslog(LOG_DEBUG, "WsDiscovery: Opening socket");
    }
    // Answers come back to whatever port the kernel picks.
    Sock = UdpSocket::open("WsDiscovery", 0);
    // Loads the subnets before the first answer can be judged, as a source outside the known ones
    // is not taken.
    Lan.refresh();
    return Sock;
}

// May be called repeatedly: after the first call Sock is -1 and the rest return false, so
// releaseFileHandle followed by the destructor closes the descriptor once.
bool WsDiscovery::Close() {
    if (Sock < 0) {
        return false;
    }
    close(Sock);
    Sock = -1;
    return true;
}

void WsDiscovery::releaseFileHandle() {
    Close();  // the socket is all that this source holds
}

std::string WsDiscovery::probeMessage() {
    // Responders drop a MessageID they have seen before, so every probe needs a new one.
    return std::string(kProbeHead) + randomUuid() + kProbeTail;
}

bool WsDiscovery::Probe() {
    if (Debug) {
        syslog(LOG_DEBUG, "WsDiscovery: sending probe to %s", kWsDiscoveryGroup);
    }
    if (Sock < 0) {
        syslog(LOG_ERR, "WsDiscovery: can't send probe on socket that hasn't been opened");
        throw std::logic_error("WsDiscovery: can't send probe over socket that hasn't been opened");
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(kWsDiscoveryPort);
    if (inet_pton(AF_INET, kWsDiscoveryGroup, &destination.sin_addr) != 1) {
        syslog(LOG_ERR, "WsDiscovery: inet_pton");
        throw std::logic_error("WsDiscovery: inet_pton");
    }

    const auto send = [this, &destination]() {
        const std::string message = probeMessage();
        const ssize_t sent =
            sendto(Sock, message.data(), message.size(), 0,
                   reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
        if (sent != static_cast<ssize_t>(message.size())) {
            syslog(LOG_ERR, "WsDiscovery: probe sendto");
            return false;
        }
        return true;
    };

    // Without a LAN interface the kernel would pick the interface by the routing table, on a
    // router the WAN's: no probe goes out.
    if (Cache.Interfaces.LanMap.empty()) {
        if (Debug) {
            syslog(LOG_DEBUG, "WsDiscovery: No LAN interface to send a probe out of");
        }
        return false;
    }
    // One probe out of each LAN interface, never out of the WAN; the multicast TTL stays 1,
    // so no router passes it on.
    bool allSent = true;
    for (const auto& [index, name] : Cache.Interfaces.LanMap) {
        ip_mreqn request{};
        request.imr_ifindex = static_cast<int>(index);
        if (setsockopt(Sock, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) != 0) {
            syslog(LOG_ERR, "WsDiscovery: can't send probe on interface %s: setsockopt",
                   name.c_str());
            allSent = false;
            continue;
        }
        if (!send()) {
            allSent = false;
        }
    }
    return allSent;
}

bool WsDiscovery::processEvent(epoll_event& event) {
    // A mismatch is only logged; the drain reads Sock whatever descriptor the event names.
    if (event.data.fd != Sock) {
        syslog(LOG_CRIT, "WsDiscovery: Mismatch in socket FD between class object and epoll event");
    }
    if (Debug) {
        syslog(LOG_DEBUG, "WsDiscovery: processing event");
    }
    // One buffer serves the whole drain, so the span given to the callback holds its datagram only
    // until the next is read.
    std::vector<uint8_t> buffer(kBufferSize, 0);
    const bool drained = UdpSocket::drainLan(
        Sock, buffer, Lan, "WsDiscovery",
        {"wsdiscovery.not-from-lan", "wsdiscovery.empty-datagram"},
        [this](const sockaddr_in& source, std::span<const uint8_t> datagram) {
            auto host = std::make_shared<WsDiscoveryHost>();
            // inet_ntoa returns a static buffer that its next call overwrites; the assignment to a
            // string copies it at once.
            host->IpAddress = inet_ntoa(source.sin_addr);
            const int length = static_cast<int>(datagram.size());
            if (Debug) {
                syslog(LOG_DEBUG, "WsDiscovery: Received packet from %s with %d bytes",
                       host->IpAddress.c_str(), length);
            }
            // An answer that does not parse is not cached and does not stop the drain; only a
            // receive error makes the result false.
            if (ParseWsDiscoveryMessage(host, datagram.data(), length)) {
                Cache.AddWsDiscoveryInfo(host);
            } else if (Debug) {
                syslog(LOG_DEBUG, "WsDiscovery: Didn't parse packet");
            }
        });
    if (drained && Debug) {
        syslog(LOG_DEBUG, "WsDiscovery: Leaving processevent");
    }
    return drained;
}

bool WsDiscovery::ParseWsDiscoveryMessage(const std::shared_ptr<WsDiscoveryHost>& Host,
                                          const unsigned char* Message, int Length) {
    // A negative Length becomes 0 here, as the cast alone would make it a huge size.
    const size_t size = Length > 0 ? static_cast<size_t>(Length) : 0;
    const Parsed<WsDiscoveryHost> parsed = parseWsDiscoveryMessage(
        std::string_view(reinterpret_cast<const char*>(Message), size), Debug);
    if (!parsed.ok()) {
        DropCounters::bump(parsed.Drop);
        return false;
    }
    // Copied field by field, since assigning the whole value would overwrite the IpAddress that
    // processEvent has set. On a failed parse Host stays as it was.
    Host->Types = parsed.Value.Types;
    Host->XAddrs = parsed.Value.XAddrs;
    return true;
}
