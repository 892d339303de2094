#include "sources/SsdpServer.h"

#include "sources/UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

constexpr uint16_t kSsdpPort = 1900;
constexpr const char* kSsdpGroup = "239.255.255.250";

}  // namespace

SsdpServer::SsdpServer(HostCache& cache, bool debug)
    : Cache(cache),
      Debug(debug),
      // HTTP allows any number of blanks or tabs after the colon, and devices use all of
      // them; the trailing white space of the value is dropped by the parser.
      HeaderRegex("^(SERVER|LOCATION|NT|USN|USER-AGENT):[ \t]*(.*)$",
                  std::regex::ECMAScript | std::regex::icase | std::regex::optimize) {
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
    try {
        // Devices announce themselves on the LAN.
        UdpSocket::joinGroupOnLans(Sock, "SsdpServer", kSsdpGroup, Cache.Interfaces.LanMap,
                                   InterfaceAddress, Debug);
    } catch (...) {
        releaseFileHandle();
        throw;
    }
    return Sock;
}

bool SsdpServer::Close() {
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
    char buffer[kBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    ssize_t length;
    while (true) {
        sockaddr_in source{};
        socklen_t sourceLength = sizeof source;
        // A longer datagram is cut by the kernel to the buffer's size; what fits is parsed.
        length = recvfrom(Sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source),
                          &sourceLength);
        if (length <= 0) {
            break;
        }
        if (source.sin_family != AF_INET) {
            syslog(LOG_WARNING, "SsdpServer: Unknown address family: %u",
                   static_cast<unsigned>(source.sin_family));
            continue;
        }
        auto host = std::make_shared<SsdpHost>();
        host->IpAddress = inet_ntoa(source.sin_addr);
        if (Debug) {
            syslog(LOG_DEBUG, "SsdpServer: Received multicast packet from %s with %d bytes",
                   host->IpAddress.c_str(), static_cast<int>(length));
        }
        if (ParseSsdpMessage(host, buffer, static_cast<int>(length))) {
            Cache.AddSsdpInfo(host);
        } else if (Debug) {
            syslog(LOG_DEBUG, "SsdpServer: Didn't parse SSDP packet");
        }
    }
    if (length == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        return true;
    }
    syslog(LOG_ERR, "SsdpServer: recvfrom");
    return false;
}

bool SsdpServer::ParseSsdpMessage(const std::shared_ptr<SsdpHost>& Host, const char* Data,
                                  int Length) {
    std::string line;
    for (int i = 0; i < Length; ++i) {
        const char c = Data[i];
        if (c == '\n') {
            continue;
        }
        if (c != '\r') {
            line += c;
            continue;
        }
        // A carriage return ends the line; what follows the last one is never examined.
        if (line.empty()) {
            continue;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "SsdpServer: Line %s", line.c_str());
        }
        std::smatch match;
        if (std::regex_search(line, match, HeaderRegex)) {
            std::string name = match[1].str();
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
            std::string value = match[2].str();
            value.erase(value.find_last_not_of(" \t") + 1);
            if (Debug) {
                syslog(LOG_DEBUG, "SsdpServer: Matched SSDP regex %s %s", name.c_str(),
                       value.c_str());
            }
            if (name == "SERVER") {
                Host->Server = std::move(value);
            } else if (name == "LOCATION") {
                Host->Location = std::move(value);
            } else if (name == "USER-AGENT") {
                Host->UserAgent = std::move(value);
            }
        }
        line.clear();
    }
    return !Host->Server.empty() || !Host->Location.empty() || !Host->UserAgent.empty();
}
