#include "sources/SsdpServer.h"

#include "base/DropCounters.h"
#include "sources/DiscoveryParsers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

constexpr uint16_t kSsdpPort = 1900;
constexpr const char* kSsdpGroup = "239.255.255.250";

}  // namespace

SsdpServer::SsdpServer(HostCache& cache, bool debug)
    : Cache(cache), Debug(debug), Lan(cache.Interfaces.LanMap) {
    if (Debug) {
        syslog(LOG_DEBUG, "SsdpServer: constructing instance");
    }
}

SsdpServer::~SsdpServer() {
    Close();
    if (Debug) {
        syslog(LOG_DEBUG, "SsdpServer: destructing instance");
    }
}

int SsdpServer::Open(std::string address, unsigned int /*Parameter*/) {
    InterfaceAddress = std::move(address);
    if (Debug) {
        syslog(LOG_DEBUG, "SsdpServer: Opening socket");
    }
    Sock = UdpSocket::open("SsdpServer", kSsdpPort);
    // Loads the subnets up front, so that the first datagram is judged without having to trigger a
    // reread.
    Lan.refresh();
    try {
        // Devices announce themselves on the LAN.
        UdpSocket::joinGroupOnLans(Sock, "SsdpServer", kSsdpGroup, Cache.Interfaces.LanMap,
                                   InterfaceAddress, Debug);
    } catch (...) {
        // Sock is already set when a join throws; closing it here puts it back to -1, so
        // getFileHandle never returns a socket whose joins failed.
        releaseFileHandle();
        throw;
    }
    return Sock;
}

bool SsdpServer::Close() {
    // Makes a repeated call harmless: the destructor closes again even after releaseFileHandle
    // did.
    if (Sock < 0) {
        return false;
    }
    close(Sock);
    Sock = -1;
    return true;
}

void SsdpServer::releaseFileHandle() {
    Close();  // the socket is all that this source holds
}

bool SsdpServer::processEvent(epoll_event& event) {
    if (event.data.fd != Sock) {
        syslog(LOG_CRIT, "SsdpServer: Mismatch in socket FD between class object and epoll event");
    }
    // A longer datagram is cut by the kernel to the buffer's size; what fits is parsed.
    std::vector<uint8_t> buffer(kBufferSize);
    // The callback's span points into buffer, which the next datagram overwrites, so nothing may
    // keep it after the callback returns.
    return UdpSocket::drainLan(
        Sock, buffer, Lan, "SsdpServer", {"ssdp.not-from-lan", "ssdp.empty-datagram"},
        [this](const sockaddr_in& source, std::span<const uint8_t> datagram) {
            auto host = std::make_shared<SsdpHost>();
            host->IpAddress = inet_ntoa(source.sin_addr);
            if (Debug) {
                syslog(LOG_DEBUG, "SsdpServer: Received multicast packet from %s with %d bytes",
                       host->IpAddress.c_str(), static_cast<int>(datagram.size()));
            }
            if (ParseSsdpMessage(host, reinterpret_cast<const char*>(datagram.data()),
                                 static_cast<int>(datagram.size()))) {
                Cache.AddSsdpInfo(host);
            } else if (Debug) {
                syslog(LOG_DEBUG, "SsdpServer: Didn't parse SSDP packet");
            }
        });
}

bool SsdpServer::ParseSsdpMessage(const std::shared_ptr<SsdpHost>& Host, const char* Data,
                                  int Length) {
    // A negative Length becomes 0; cast directly, -1 would turn into a view of the largest
    // possible size.
    const size_t size = Length > 0 ? static_cast<size_t>(Length) : 0;
    const Parsed<SsdpHost> parsed = parseSsdpHeaders(std::string_view(Data, size), Debug);
    if (!parsed.ok()) {
        DropCounters::bump(parsed.Drop);
        return false;
    }
    // Copies field by field, because assigning the whole parsed record would wipe the IpAddress
    // that processEvent has already set.
    Host->Server = parsed.Value.Server;
    Host->Location = parsed.Value.Location;
    Host->UserAgent = parsed.Value.UserAgent;
    return true;
}
