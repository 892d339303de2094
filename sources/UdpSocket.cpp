#include "sources/UdpSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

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
    try {
        const int on = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            fail(LOG_ERR, Who + ": Reusing ADDR failed");
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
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
    if (Lans.empty()) {
        join(0);
        return;
    }
    for (const auto& [index, name] : Lans) {
        if (Debug) {
            syslog(LOG_DEBUG, "%s: Joining multicast group on interface %s", Who.c_str(),
                   name.c_str());
        }
        join(static_cast<int>(index));
    }
}
