/*
 * Turns the kernel's stream of ruleset messages into at most one callback per wake-up. Open()
 * joins the notification group, and processEvent() drains the socket and passes each message to
 * handle(). That remembers in Touched that a deletion hit the table, and decides whose it was only
 * when the message ending the transaction arrives. Touched outlives a single processEvent(), so a
 * transaction may be spread over several wake-ups. The static generation() stands apart: it asks
 * the kernel over its own request and touches no object state.
 */
#include "profiles/NftablesMonitor.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/DropCounters.h"
#include "profiles/NfnetlinkRequest.h"

namespace {

/// The attribute that names the table is the first in every object's message.
static_assert(NFTA_TABLE_NAME == 1 && NFTA_CHAIN_TABLE == 1 && NFTA_RULE_TABLE == 1 &&
              NFTA_SET_TABLE == 1 && NFTA_SET_ELEM_LIST_TABLE == 1);
constexpr uint16_t kTableAttribute = 1;

bool isDeletion(uint16_t Type) {
    switch (Type) {
        case NFT_MSG_DELTABLE:
        case NFT_MSG_DELCHAIN:
        case NFT_MSG_DELRULE:
        case NFT_MSG_DELSET:
        case NFT_MSG_DELSETELEM:
            return true;
        default:
            return false;
    }
}

}  // namespace

namespace {

// The value travels in network byte order, hence ntohl. An attribute of another type or size is
// passed over, which leaves the caller's optional empty.
int readGeneration(const nlattr* Attribute, void* Data) {
    if (mnl_attr_get_type(Attribute) == NFTA_GEN_ID &&
        mnl_attr_validate(Attribute, MNL_TYPE_U32) >= 0) {
        *static_cast<std::optional<uint32_t>*>(Data) = ntohl(mnl_attr_get_u32(Attribute));
    }
    return MNL_CB_OK;
}

int readGenerationMessage(const nlmsghdr* Message, void* Data) {
    if (NFNL_MSG_TYPE(Message->nlmsg_type) == NFT_MSG_NEWGEN) {
        mnl_attr_parse(Message, sizeof(nfgenmsg), readGeneration, Data);
    }
    return MNL_CB_OK;
}

}  // namespace

// The result is also empty when the request succeeds but no reply carried a usable generation, so
// callers must not take empty for a number.
std::optional<uint32_t> NftablesMonitor::generation() {
    NfnetlinkRequest request(NFNL_SUBSYS_NFTABLES, NFT_MSG_GETGEN, NLM_F_ACK, AF_UNSPEC);
    std::optional<uint32_t> found;
    if (request.run(readGenerationMessage, &found) == MNL_CB_ERROR) {
        return std::nullopt;
    }
    return found;
}

// The process id is taken once, here: after a later fork the child would still compare against its
// parent's id.
NftablesMonitor::NftablesMonitor(std::string table, std::function<void(bool)> change, bool debug)
    : Self(getpid()), Table(std::move(table)), Change(std::move(change)), Debug(debug) {}

NftablesMonitor::~NftablesMonitor() {
    Close();
}

int NftablesMonitor::getFileHandle() {
    return Socket != nullptr ? mnl_socket_get_fd(Socket) : -1;
}

// Opening again replaces the earlier socket, and its descriptor becomes invalid.
int NftablesMonitor::Open(std::string, unsigned int) {
    Close();
    Socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (Socket == nullptr) {
        // Saved first, since syslog and Close() may overwrite errno before the exception is built.
        const int error = errno;
        syslog(LOG_ERR, "Nftables: Can't open a socket for the ruleset's notifications");
        throw std::system_error(error, std::generic_category(), "mnl_socket_open2");
    }
    int group = NFNLGRP_NFTABLES;
    if (mnl_socket_bind(Socket, 0, MNL_SOCKET_AUTOPID) < 0 ||
        mnl_socket_setsockopt(Socket, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
        const int error = errno;
        syslog(LOG_ERR, "Nftables: Can't listen to the ruleset's notifications");
        Close();
        throw std::system_error(error, std::generic_category(), "NFNLGRP_NFTABLES");
    }
    // Beyond the system's limit where the process may (it is root here), within it otherwise.
    const int fd = mnl_socket_get_fd(Socket);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
        // The result is ignored on purpose: a smaller buffer still works, it only overflows
        // sooner, and processEvent() reports that as lost notifications.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    // The end of a transaction half heard on an earlier socket will not arrive on this one.
    Touched = false;
    return fd;
}

// Returns false when nothing was open, so repeated calls are harmless; the destructor, Open() and
// releaseFileHandle() rely on that.
bool NftablesMonitor::Close() {
    if (Socket == nullptr) {
        return false;
    }
    mnl_socket_close(Socket);
    Socket = nullptr;
    return true;
}

void NftablesMonitor::releaseFileHandle() {
    Close();
}

namespace {

/// What the attributes of one message say, as far as the monitor asks.
struct MessageFacts {
    // Also selects how readAttribute() reads the numbers: set for an object's message, null for a
    // new-generation message.
    const std::string* Table = nullptr;  ///< the table asked about
    bool NamesTable = false;
    std::optional<uint32_t> Committer;
    std::optional<uint32_t> Generation;
};

int readAttribute(const nlattr* Attribute, void* Data) {
    auto& facts = *static_cast<MessageFacts*>(Data);
    const uint16_t type = mnl_attr_get_type(Attribute);
    // Attribute numbers mean something only within their message type: 1 is the table's name in an
    // object's message but NFTA_GEN_ID in a new-generation one. Without the test of facts.Table
    // the two would be confused.
    if (facts.Table != nullptr && type == kTableAttribute &&
        mnl_attr_validate(Attribute, MNL_TYPE_NUL_STRING) >= 0) {
        facts.NamesTable = *facts.Table == mnl_attr_get_str(Attribute);
    } else if (facts.Table == nullptr && type == NFTA_GEN_PROC_PID &&
               mnl_attr_validate(Attribute, MNL_TYPE_U32) >= 0) {
        facts.Committer = ntohl(mnl_attr_get_u32(Attribute));
    } else if (facts.Table == nullptr && type == NFTA_GEN_ID &&
               mnl_attr_validate(Attribute, MNL_TYPE_U32) >= 0) {
        facts.Generation = ntohl(mnl_attr_get_u32(Attribute));
    }
    return MNL_CB_OK;
}

}  // namespace

bool NftablesMonitor::namesTable(const nlmsghdr* Message) const {
    // The family header must be there before it is read: 16 octets of netlink header and 4 of
    // nfgenmsg, so anything under 20 is refused.
    if (Message->nlmsg_len < NLMSG_SPACE(sizeof(nfgenmsg))) {
        return false;
    }
    const auto* header = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(Message));
    // Table names are unique only within a family; a table of the same name in family ip is
    // another table.
    if (header->nfgen_family != NFPROTO_INET) {
        return false;
    }
    MessageFacts facts;
    facts.Table = &Table;
    mnl_attr_parse(Message, sizeof(nfgenmsg), readAttribute, &facts);
    return facts.NamesTable;
}

// Example: another process deletes two elements. The first message sets Touched, the second is
// skipped without parsing its attributes, and the new-generation message sets Deleted and counts
// one transaction, not two.
void NftablesMonitor::handle(const nlmsghdr* Message, bool& Deleted) {
    if (NFNL_SUBSYS_ID(Message->nlmsg_type) != NFNL_SUBSYS_NFTABLES) {
        return;
    }
    const uint16_t type = NFNL_MSG_TYPE(Message->nlmsg_type);
    if (type != NFT_MSG_NEWGEN) {
        if (!Touched && isDeletion(type) && namesTable(Message)) {
            Touched = true;
        }
        return;
    }
    // The end of a transaction: whose was it?
    MessageFacts facts;
    if (Message->nlmsg_len >= NLMSG_SPACE(sizeof(nfgenmsg))) {
        mnl_attr_parse(Message, sizeof(nfgenmsg), readAttribute, &facts);
    }
    const uint32_t committer = facts.Committer.value_or(0);
    // Either proof is enough. With Self 37 in a pid namespace and the kernel naming 412, the ids
    // differ, but a generation that OwnGeneration recognises still marks the transaction as own.
    // With neither attribute present it counts as someone else's.
    const bool own = committer == static_cast<uint32_t>(Self) ||
                     (OwnGeneration && facts.Generation && OwnGeneration(*facts.Generation));
    if (Touched && !own) {
        Deleted = true;
        ++OutsideDeletions;
        if (Debug) {
            syslog(LOG_DEBUG, "Nftables: Process %u deleted from table inet %s", committer,
                   Table.c_str());
        }
    }
    // Cleared after own transactions as well; otherwise their deletions would be charged to the
    // next process that commits.
    Touched = false;
}

bool NftablesMonitor::processEvent(epoll_event&) {
    if (Socket == nullptr) {
        return true;
    }
    // Held as message headers, so that the messages libmnl reads in place are aligned as the
    // kernel aligns them, with no cast from a buffer of octets.
    std::vector<nlmsghdr> buffer(NfnetlinkRequest::kDumpBufferSize / sizeof(nlmsghdr));
    bool deleted = false;
    bool lost = false;
    size_t reads = 0;
    for (;; ++reads) {
        // Bounds the time spent here under a steady stream; interrupted and discarded reads count
        // too. Touched is kept, so a transaction cut off at this point can still be judged when
        // its end is read later.
        if (reads == kMaxReads) {
            lost = true;
            break;
        }
        sockaddr_nl sender{};
        iovec vector{buffer.data(), buffer.size() * sizeof(nlmsghdr)};
        msghdr header{};
        header.msg_name = &sender;
        header.msg_namelen = sizeof sender;
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        const ssize_t length = recvmsg(mnl_socket_get_fd(Socket), &header, MSG_DONTWAIT);
        if (length < 0) {
            if (errno == ENOBUFS) {
                // What the kernel could not queue is unknown: the transaction heard in part
                // as well.
                lost = true;
                Touched = false;
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            break;  // EAGAIN: all read
        }
        // The datagram was larger than the buffer and its tail is gone, perhaps with the message
        // ending the transaction, so what was heard of it is discarded.
        if ((header.msg_flags & MSG_TRUNC) != 0) {
            lost = true;
            Touched = false;
            continue;
        }
        // Only the kernel tells of the ruleset (any process may send to this socket).
        if (header.msg_namelen != sizeof sender || sender.nl_pid != 0) {
            DropCounters::bump("nftables.not-from-kernel");
            continue;
        }
        // One datagram can carry several messages; left counts down the octets not yet walked.
        int left = static_cast<int>(length);
        for (const nlmsghdr* message = buffer.data(); mnl_nlmsg_ok(message, left);
             message = mnl_nlmsg_next(message, &left)) {
            handle(message, deleted);
        }
    }
    if (deleted || lost) {
        if (lost) {
            DropCounters::bump("nftables.notifications-lost");
        }
        // Called once after the reading, however many transactions were heard: three foreign
        // deletions raise OutsideDeletions by three but give one Change(true). A known deletion
        // takes precedence over a loss.
        Change(deleted);
    }
    return true;
}
