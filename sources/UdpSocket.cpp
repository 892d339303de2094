#include "sources/UdpSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/DropCounters.h"

namespace {

// Saves errno first, since syslog may overwrite it before the exception is built.
[[noreturn]] void fail(int priority, const std::string& message) {
    const int error = errno;
    syslog(priority, "%s", message.c_str());
    throw std::system_error(error, std::system_category(), message);
}

}  // namespace

int UdpSocket::open(const std::string& Who, uint16_t Port) {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        fail(LOG_CRIT, Who + ": socket");
    }
    // Until open returns, nobody else knows the descriptor, so each failure in here has to close
    // it before the exception goes on.
    try {
        const int on = 1;
        // Must precede bind. On Linux it lets several UDP sockets that all set it share one port,
        // so another listener on this host does not make bind fail.
        if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            fail(LOG_ERR, Who + ": Reusing ADDR failed");
        }
        // Without this option receive finds no control message and reports interface 0.
        if (setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
            fail(LOG_ERR, Who + ": IP_PKTINFO");
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Bound to the wildcard because on Linux a socket bound to a unicast address would not get
        // datagrams sent to the group.
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(Port);
        if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            fail(LOG_CRIT, Who + ": bind");
        }
    } catch (...) {
        close(sock);
        throw;
    }
    return sock;
}

void UdpSocket::joinGroupOnLans(int Socket, const std::string& Who, const char* Group,
                                const std::unordered_map<unsigned int, std::string>& Lans,
                                const std::string& Address, bool Debug) {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = inet_addr(Group);
    request.imr_address.s_addr = Address.empty() ? htonl(INADDR_ANY) : inet_addr(Address.c_str());
    const auto join = [&](int index) {
        request.imr_ifindex = index;
        if (setsockopt(Socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
            fail(LOG_CRIT, "setsockopt");
        }
    };
    // Never without an index: the kernel would take the interface of the route to the group,
    // on a router the default route's, out to the WAN (or fail without one). No LAN
    // interface, no membership.
    if (Lans.empty() && Debug) {
        syslog(LOG_DEBUG, "%s: No LAN interface to join %s on", Who.c_str(), Group);
    }
    for (const auto& [index, name] : Lans) {
        if (Debug) {
            syslog(LOG_DEBUG, "%s: Joining multicast group on interface %s", Who.c_str(),
                   name.c_str());
        }
        join(static_cast<int>(index));
    }
}

ssize_t UdpSocket::receive(int Socket, void* Buffer, size_t Size, sockaddr_in& Source,
                           unsigned int& Interface) {
    iovec part{Buffer, Size};
    // The CMSG macros access this buffer as cmsghdr structures, hence the alignment; CMSG_SPACE
    // counts the header and padding besides the payload.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &Source;
    message.msg_namelen = sizeof Source;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // 0 is no valid interface index, so it marks an arrival interface that the kernel did not
    // report.
    Interface = 0;
    const ssize_t received = recvmsg(Socket, &message, MSG_DONTWAIT);
    if (received < 0) {
        return received;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
            header->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info{};
            // Copied out because CMSG_DATA is not guaranteed to be aligned for in_pktinfo.
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            Interface = static_cast<unsigned int>(info.ipi_ifindex);
        }
    }
    return received;
}

// Take runs before the next receive, and all datagrams share Buffer, so its span is valid only
// during the call.
bool UdpSocket::drainLan(
    int Socket, std::span<uint8_t> Buffer, LanFilter& Lan, const char* Who,
    const DrainCounters& Counters,
    const std::function<void(const sockaddr_in&, std::span<const uint8_t>)>& Take) {
    while (true) {
        sockaddr_in source{};
        unsigned int arrival = 0;
        const ssize_t received = receive(Socket, Buffer.data(), Buffer.size(), source, arrival);
        if (received < 0) {
            // The socket has been emptied: this is the normal way out of the loop.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            }
            syslog(LOG_ERR, "%s: recvfrom", Who);
            return false;
        }
        if (source.sin_family != AF_INET) {
            syslog(LOG_WARNING, "%s: Unknown address family: %u", Who,
                   static_cast<unsigned>(source.sin_family));
            continue;
        }
        // Checked before anything is parsed: a datagram from the WAN side costs nothing more.
        if (!Lan.fromLan(arrival, source.sin_addr)) {
            DropCounters::bump(Counters.NotFromLan);
            continue;
        }
        // A UDP datagram may be empty, so 0 does not mean end of stream and reading goes on.
        // Because the LAN check comes first, an empty datagram from elsewhere counts as
        // NotFromLan.
        if (received == 0) {
            DropCounters::bump(Counters.Empty);
            continue;
        }
        Take(source, Buffer.first(static_cast<size_t>(received)));
    }
}

LanFilter::LanFilter(const std::unordered_map<unsigned int, std::string>& lans) : Lans(lans) {}

void LanFilter::refresh() {
    // The old list goes before the new one is read. If getifaddrs fails, no subnet matches until a
    // later refresh succeeds, and as LastRefresh is already set, fromLan waits out the interval
    // before trying again.
    Subnets.clear();
    Refreshed = true;
    LastRefresh = std::chrono::steady_clock::now();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        syslog(LOG_ERR, "LanFilter: getifaddrs failed: %s", std::strerror(errno));
        return;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs also lists interfaces without an address, whose ifa_addr is null.
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
            entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto lan = std::find_if(Lans.begin(), Lans.end(), [entry](const auto& item) {
            return item.second == entry->ifa_name;
        });
        if (lan == Lans.end()) {
            continue;
        }
        sockaddr_in address{};
        sockaddr_in mask{};
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
        const uint32_t maskValue = ntohl(mask.sin_addr.s_addr);
        // Kept in host byte order, as inSubnet expects. For address 0xC0A80117 and mask 0xFFFFFF00
        // the network is 0xC0A80100; source 0xC0A801FE then matches and 0xC0A80205 does not. An
        // interface with several addresses gets one entry for each.
        Subnets[lan->first].push_back({ntohl(address.sin_addr.s_addr) & maskValue, maskValue});
    }
    freeifaddrs(list);
}

bool LanFilter::inSubnet(unsigned int Interface, uint32_t Address) const {
    const auto found = Subnets.find(Interface);
    if (found == Subnets.end()) {
        return false;
    }
    return std::any_of(found->second.begin(), found->second.end(),
                       [Address](const Subnet& s) { return (Address & s.Mask) == s.Network; });
}

bool LanFilter::fromLan(unsigned int Interface, in_addr Source) {
    // Rejected without a refresh, which could not help: it stores subnets only for interfaces in
    // Lans.
    if (Lans.find(Interface) == Lans.end()) {
        return false;
    }
    const uint32_t address = ntohl(Source.s_addr);
    if (inSubnet(Interface, address)) {
        return true;
    }
    // A miss may just mean that the interface's address has changed, so the list is read again,
    // but at most once per kRefreshInterval; otherwise each foreign source would cost a getifaddrs
    // call. The steady clock keeps the interval independent of wall clock changes.
    if (Refreshed && std::chrono::steady_clock::now() - LastRefresh < kRefreshInterval) {
        return false;
    }
    refresh();
    return inSubnet(Interface, address);
}
