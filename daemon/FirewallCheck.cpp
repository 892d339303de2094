/*
 * Finds out whether the kernel and the installed programs can carry a firewall backend, and gives
 * the reason as text when they cannot; an empty string means nothing was found missing. The
 * backend's name picks the path: nftables needs one kernel probe, anything else the ipset probe
 * and, with a rules file, a PATH search as well. Each probe sends one small netlink request and
 * judges the subsystem by the error that comes back.
 */
#include "daemon/FirewallCheck.h"

#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ScopedFd.h"

namespace {

// From linux/netfilter/ipset/ip_set.h, which is not among the user-space headers.
constexpr uint8_t kIpsetSubsystem = NFNL_SUBSYS_IPSET;
constexpr uint8_t kIpsetProtocolCommand = 1;  // IPSET_CMD_PROTOCOL

// The error number comes in as an argument because building the string could change errno.
std::string errorText(const char* What, int Error) {
    return std::string(What) + " (" + std::strerror(Error) + ")";
}

/// Sends the request and reads the kernel's first answer: 0 for a reply, else its error.
int ask(int Fd, uint16_t Type) {
    struct {
        nlmsghdr Header;
        nfgenmsg Body;
    } request{};
    request.Header.nlmsg_len = sizeof request;
    request.Header.nlmsg_type = Type;
    // The acknowledgement flag makes the kernel answer even a command that yields no data, so recv
    // has something to read.
    request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.Header.nlmsg_seq = 1;
    request.Body.nfgen_family = AF_UNSPEC;
    request.Body.version = NFNETLINK_V0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(Fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        return errno;
    }
    alignas(nlmsghdr) std::array<char, 8192> answer{};
    const ssize_t got = recv(Fd, answer.data(), answer.size(), 0);
    if (got < 0) {
        return errno;
    }
    nlmsghdr header{};
    if (static_cast<size_t>(got) < sizeof header) {
        return EPROTO;
    }
    std::memcpy(&header, answer.data(), sizeof header);
    if (header.nlmsg_type != NLMSG_ERROR) {
        return 0;
    }
    nlmsgerr error{};
    if (static_cast<size_t>(got) < NLMSG_HDRLEN + sizeof error) {
        return EPROTO;
    }
    std::memcpy(&error, answer.data() + NLMSG_HDRLEN, sizeof error);
    // The kernel sends negative error numbers: -95 becomes 95 (EOPNOTSUPP), and a plain
    // acknowledgement, 0, stays 0.
    return -error.error;
}

}  // namespace

std::string FirewallCheck::netfilterSubsystem(uint8_t Subsystem, uint8_t Message,
                                              const char* What) {
    const ScopedFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
    if (fd.get() < 0) {
        return errorText("the netfilter netlink socket cannot be opened", errno);
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return errorText("the netfilter netlink socket cannot be bound", errno);
    }
    // Bounds each recv to two seconds; when it runs out, recv fails with EAGAIN, which leads to
    // the second request below, so a silent kernel holds the caller for about four seconds.
    const timeval wait{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Netfilter message types carry the subsystem in the high byte and the command in the low one:
    // ipset, 6, with command 1 gives 0x0601.
    const uint16_t type = static_cast<uint16_t>((Subsystem << 8) | Message);
    int error = ask(fd.get(), type);
    if (error == EAGAIN) {
        error = ask(fd.get(), type);  // the kernel has just loaded the module: ask again
    }
    // Any answer but "not supported" shows the subsystem is there: the ipset request carries
    // no protocol version on purpose and is refused for that, by ipset itself.
    if (error == EOPNOTSUPP || error == EPROTONOSUPPORT) {
        return errorText((std::string("the kernel has no ") + What).c_str(), error);
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return std::string("the kernel did not answer for ") + What;
    }
    return "";
}

bool FirewallCheck::onPath(const std::string& Program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // An empty entry means the current folder. "/usr/bin::/bin" gives "/usr/bin", "." and "/bin";
    // start then becomes 15, past the size of 14, and the loop ends. The <= keeps a trailing colon
    // or an empty PATH as one last empty entry.
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        if (access((folder + "/" + Program).c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string FirewallCheck::missing(const std::string& Backend, const std::string& RulesFile) {
    if (Backend == "nftables") {
        return netfilterSubsystem(NFNL_SUBSYS_NFTABLES, NFT_MSG_GETGEN, "nf_tables");
    }
#ifndef VORNEL_IPTABLES
    (void)RulesFile;
    return "this build leaves out the ipset/iptables backend (VORNEL_IPTABLES=OFF); use "
           "FirewallBackend: nftables";
#else
    if (std::string why = netfilterSubsystem(kIpsetSubsystem, kIpsetProtocolCommand, "ipset");
        !why.empty()) {
        return why;
    }
    if (RulesFile.empty()) {
        return "";  // no rules file: the backend runs no programs
    }
    // The backend needs all four, so the first one not found decides the answer.
    for (const char* program : {"iptables", "iptables-restore", "ip6tables", "ip6tables-restore"}) {
        if (!onPath(program)) {
            return std::string(program) + " is not found on PATH";
        }
    }
    return "";
#endif
}
