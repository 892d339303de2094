/*
 * Passes what LAN devices announce over multicast DNS to the host cache. Open gets the socket and
 * joins the group on the LANs; processEvent then drains it, parses each datagram and hands good
 * results to the cache, while rejected ones are only counted. parseMessage and parseTxtRr offer
 * the parsing to callers that expect an exception on malformed data. The socket is the one
 * resource to release, and a negative Sock means closed.
 */
#include "sources/Mdns.h"

#include "base/DropCounters.h"
#include "sources/MdnsParser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";
/// The one text every parse failure carries, whatever went wrong.
constexpr const char* kMalformed = "Mdns: malformed mDNS TXT record";

}  // namespace

Mdns::Mdns(HostCache& cache, bool debug)
    : Cache(cache), Debug(debug), Lan(cache.Interfaces.LanMap) {}

Mdns::~Mdns() {
    Close();
}

int Mdns::Open(std::string interfaceAddress, unsigned int /*Parameter*/) {
    InterfaceAddress = std::move(interfaceAddress);
    if (Debug) {
        syslog(LOG_DEBUG, "Mdns: Opening socket");
    }
    Sock = UdpSocket::open("Mdns", kMdnsPort);
    Lan.refresh();
    // When joining fails the socket is already open, so it is closed before the exception goes on;
    // a failed Open thus leaves Sock at -1.
    try {
        UdpSocket::joinGroupOnLans(Sock, "Mdns", kMdnsGroup, Cache.Interfaces.LanMap,
                                   InterfaceAddress, Debug);
    } catch (...) {
        releaseFileHandle();
        throw;
    }
    return Sock;
}

// Returns false when nothing was open, so the destructor may run after an earlier close. Sock is
// reset because the system can hand the same descriptor number out again, and a second close would
// hit its new owner.
bool Mdns::Close() {
    if (Sock < 0) {
        return false;
    }
    close(Sock);
    Sock = -1;
    return true;
}

void Mdns::releaseFileHandle() {
    Close();  // the socket is all that this source holds
}

bool Mdns::processEvent(epoll_event& event) {
    if (event.data.fd != Sock) {
        syslog(LOG_CRIT, "Mdns: Mismatch in socket FD between class object and epoll event");
    }
    if (Debug) {
        syslog(LOG_DEBUG, "Mdns: processing event");
    }
    std::vector<uint8_t> buffer(kBufferSize, 0);
    return UdpSocket::drainLan(
        Sock, buffer, Lan, "Mdns", {"mdns.not-from-lan", "mdns.empty-datagram"},
        [this](const sockaddr_in& source, std::span<const uint8_t> datagram) {
            // A new object for each datagram: the cache is given the shared pointer, so reusing
            // one object could alter a host passed on earlier.
            auto host = std::make_shared<MdnsHost>();
            // inet_ntoa returns a static buffer that its next call overwrites; the assignment
            // copies the text out.
            host->IpAddress = inet_ntoa(source.sin_addr);
            if (Debug) {
                syslog(LOG_DEBUG, "Mdns: Received packet from %s with %d bytes",
                       host->IpAddress.c_str(), static_cast<int>(datagram.size()));
            }
            // The parse itself, not parseMessage: a malformed datagram is an expected event
            // here and costs no exception.
            Parsed<MdnsHost> parsed = parseMdnsMessage(datagram, Debug);
            if (parsed.ok()) {
                // The move below replaces the whole host, so the sender's address has to be put
                // into the parsed value first or it would be lost.
                parsed.Value.IpAddress = host->IpAddress;
                *host = std::move(parsed.Value);
                Cache.AddMdnsInfo(host);
                return;
            }
            DropCounters::bump(parsed.Drop);
            // Queries are counted like other drops but not logged, as they are ordinary traffic on
            // the group.
            if (Debug && std::string_view(parsed.Drop) != "mdns.query") {
                syslog(LOG_DEBUG, "Mdns: Couldn't parse packet");
            }
        });
}

// Returns true with Host replaced except for its address, false for a query, and throws for other
// drops. Host is left unchanged unless the result is true.
bool Mdns::parseMessage(const std::shared_ptr<MdnsHost>& Host, const unsigned char* Data,
                        int Length) {
    // A negative Length would turn into a huge size_t, so it is treated as an empty message.
    const size_t size = Length > 0 ? static_cast<size_t>(Length) : 0;
    const Parsed<MdnsHost> parsed = parseMdnsMessage(std::span<const uint8_t>(Data, size), Debug);
    if (parsed.ok()) {
        const std::string address = Host->IpAddress;
        *Host = parsed.Value;
        Host->IpAddress = address;
        return true;
    }
    DropCounters::bump(parsed.Drop);
    if (std::string_view(parsed.Drop) == "mdns.query") {
        return false;  // queries are not used
    }
    if (Debug) {
        if (std::string_view(parsed.Drop) == "mdns.short-header") {
            syslog(LOG_NOTICE, "Mdns: Malformed mDNS packet smaller than 12 bytes");
        } else {
            syslog(LOG_NOTICE, "Mdns: Malformed mDNS packet");
        }
    }
    throw std::runtime_error(kMalformed);
}

// Turns the parser's false into the same exception that parseMessage throws, but counts no drop
// here.
void Mdns::parseTxtRr(const std::shared_ptr<MdnsHost>& Host, const std::string& Data) {
    if (!parseTxtData(Data, *Host, Debug)) {
        throw std::runtime_error(kMalformed);
    }
}
