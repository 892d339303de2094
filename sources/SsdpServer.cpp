#include "sources/SsdpServer.h"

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

/// Logs message (at critical level unless told otherwise) and throws it with the current
/// errno. The socket stays as it is; Close() releases it.
[[noreturn]] void failOpen(const char* message, int priority = LOG_CRIT) {
    const int error = errno;
    syslog(priority, "%s", message);
    throw std::system_error(error, std::system_category(), message);
}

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
    Sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Sock < 0) {
        failOpen("SsdpServer: socket");
    }
    const int on = 1;
    if (setsockopt(Sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        failOpen("SsdpServer: Reusing ADDR failed", LOG_ERR);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kSsdpPort);
    if (bind(Sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        failOpen("SsdpServer: bind");
    }

    const auto join = [this](in_addr interfaceAddress, int index) {
        ip_mreqn request{};
        request.imr_multiaddr.s_addr = inet_addr(kSsdpGroup);
        request.imr_address = interfaceAddress;
        request.imr_ifindex = index;
        if (setsockopt(Sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
            failOpen("setsockopt");
        }
    };
    // Devices announce themselves on the LAN. A join without an interface lands on the
    // interface of the route to the group, which on a router is the default route to the WAN,
    // so the group is joined on each LAN interface by its index.
    const auto& lans = Cache.Interfaces.LanMap;
    if (lans.empty()) {
        in_addr any{};
        any.s_addr =
            InterfaceAddress.empty() ? htonl(INADDR_ANY) : inet_addr(InterfaceAddress.c_str());
        join(any, 0);
    } else {
        for (const auto& [index, name] : lans) {
            if (Debug) {
                syslog(LOG_DEBUG, "SsdpServer: Joining multicast group on interface %s",
                       name.c_str());
            }
            in_addr any{};
            any.s_addr = htonl(INADDR_ANY);
            join(any, static_cast<int>(index));
        }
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
    if (Sock >= 0) {
        close(Sock);
        Sock = -1;
    }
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
