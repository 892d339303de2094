#include "sources/NeighbourTable.h"

#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/DropCounters.h"
#include "base/Eviction.h"
#include "sources/NeighbourMessage.h"

namespace {

/// How long Open waits for the first dump (milliseconds).
constexpr int kOpenDumpWait = 1000;
/// Reads a lookup that missed makes to catch up with queued notifications.
constexpr int kLookupReads = 64;
/// Interrupted dumps in a row that are tried again; after that the notifications alone keep
/// the table in step until the next overrun or change of interfaces.
constexpr int kMaxInterruptedRetries = 2;

struct SocketCloser {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

uint64_t macValueOf(const std::array<uint8_t, 6>& octets) {
    uint64_t value = 0;
    for (const uint8_t octet : octets) {
        value = value << 8 | octet;
    }
    return value;
}

}  // namespace

NeighbourTable::NeighbourTable(const InterfaceMap& interfaces, bool debug)
    : Debug(debug), Interfaces(interfaces), Buffer(new uint8_t[kBufferSize]) {}

NeighbourTable::~NeighbourTable() {
    Close();
}

int NeighbourTable::getFileHandle() {
    return Socket != nullptr ? mnl_socket_get_fd(Socket) : -1;
}

bool NeighbourTable::processEvent(epoll_event& /*event*/) {
    readPending(kMaxReads);
    return true;
}

int NeighbourTable::Open(std::string /*Interface*/, unsigned int /*Parameter*/) {
    Close();
    std::unique_ptr<mnl_socket, SocketCloser> socket(
        mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) {
        const int error = errno;
        syslog(LOG_ERR, "NeighbourTable: Can't open the rtnetlink socket: %s", strerror(error));
        throw std::system_error(error, std::system_category(), "NeighbourTable: socket");
    }
    // An overrun must not show as a socket error, which the loop takes for a broken descriptor:
    // the drop count tells it (countDrops).
    int on = 1;
    mnl_socket_setsockopt(socket.get(), NETLINK_NO_ENOBUFS, &on, sizeof on);
    const int fd = mnl_socket_get_fd(socket.get());
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    // Links and addresses too: the loop follows a replaced interface and a renumbered LAN.
    constexpr unsigned kGroups =
        RTMGRP_NEIGH | RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (mnl_socket_bind(socket.get(), kGroups, MNL_SOCKET_AUTOPID) < 0) {
        const int error = errno;
        syslog(LOG_ERR, "NeighbourTable: Can't subscribe to the neighbour table: %s",
               strerror(error));
        throw std::system_error(error, std::system_category(), "NeighbourTable: bind");
    }
    Socket = socket.release();
    PortId = mnl_socket_get_portid(Socket);
    Drops = SocketDrops();  // a new socket counts from 0
    LanIndexes = lanIndexes();
    clearEntries();
    DumpRunning = DumpAgain = DumpInterrupted = false;
    InterruptedRetries = 0;

    // The notifications are subscribed first, so that nothing that changes while the dump is
    // read goes unseen.
    requestDump();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenDumpWait);
    while (DumpRunning && Socket != nullptr) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        readPending(kMaxReads);
    }
    if (Debug) {
        syslog(LOG_DEBUG, "NeighbourTable: opened with %zu entries%s", Entries.size(),
               DumpRunning ? ", the dump still running" : "");
    }
    return fd;
}

bool NeighbourTable::Close() {
    clearEntries();
    DumpRunning = DumpAgain = DumpInterrupted = false;
    if (Socket == nullptr) {
        return false;
    }
    mnl_socket_close(Socket);
    Socket = nullptr;
    return true;
}

void NeighbourTable::releaseFileHandle() {
    Close();
}

MacAddress NeighbourTable::lookup(const IpAddressValue& Address) {
    auto found = Entries.find(Address);
    if (found == Entries.end() && Socket != nullptr) {
        readPending(kLookupReads);
        found = Entries.find(Address);
    }
    if (found == Entries.end() || !isLan(found->second.IfIndex)) {
        return MacAddress(uint64_t{0});
    }
    return MacAddress(found->second.Mac);
}

void NeighbourTable::lanInterfacesChanged() {
    std::set<unsigned> now = lanIndexes();
    if (now == LanIndexes) {
        return;
    }
    LanIndexes = std::move(now);
    for (auto entry = Entries.begin(); entry != Entries.end();) {
        entry = LanIndexes.count(entry->second.IfIndex) != 0 ? std::next(entry) : erase(entry);
    }
    if (Debug) {
        syslog(LOG_DEBUG, "NeighbourTable: the LAN interfaces changed; reading the table again");
    }
    if (Socket != nullptr) {
        requestDump();
    }
}

void NeighbourTable::readPending(int Reads) {
    if (Socket == nullptr) {
        return;
    }
    const int fd = mnl_socket_get_fd(Socket);
    bool overrun = false;
    for (int i = 0; i < Reads; ++i) {
        sockaddr_nl sender{};
        iovec vector{Buffer.get(), kBufferSize};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        const ssize_t length = recvmsg(fd, &message, MSG_DONTWAIT);
        if (length < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == ENOBUFS) {
                overrun = true;  // should the option not hold: the same as a rise of the drops
                continue;
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                syslog(LOG_ERR, "NeighbourTable: Can't read the neighbour table: %s",
                       strerror(error));
            }
            break;
        }
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            // What did not fit is lost: as good as an overrun.
            DropCounters::bump("neighbour.truncated-read");
            overrun = true;
            continue;
        }
        // Only the kernel speaks for its table (a process with CAP_NET_ADMIN could send to us).
        if (message.msg_namelen != sizeof sender || sender.nl_pid != 0) {
            DropCounters::bump("neighbour.not-from-kernel");
            continue;
        }
        applyMessages(std::span<const uint8_t>(Buffer.get(), static_cast<size_t>(length)));
    }
    if (countDrops() || overrun) {
        DropCounters::bump("neighbour.overruns");
        if (Debug) {
            syslog(LOG_DEBUG, "NeighbourTable: notifications were lost; reading the table again");
        }
        requestDump();
        // A link or address notification may have been among the lost.
        LinkChanged = AddressChanged = true;
    }
}

bool NeighbourTable::countDrops() {
    if (Socket == nullptr) {
        return false;
    }
    const uint32_t lost = Drops.take(mnl_socket_get_fd(Socket));
    DropCounters::add("neighbour.lost", lost);
    return lost != 0;
}

void NeighbourTable::requestDump() {
    if (Socket == nullptr) {
        return;
    }
    if (DumpRunning) {
        DumpAgain = true;  // what the running dump read may be out of date already
        return;
    }
    alignas(nlmsghdr) uint8_t request[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg))] = {};
    nlmsghdr* header = mnl_nlmsg_put_header(request);
    header->nlmsg_type = RTM_GETNEIGH;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    if (++Sequence == 0) {
        Sequence = 1;  // notifications carry 0 (or the sequence of whoever caused them)
    }
    header->nlmsg_seq = Sequence;
    auto* entry = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ndmsg)));
    entry->ndm_family = AF_UNSPEC;  // both families, the bridge's entries not
    if (mnl_socket_sendto(Socket, header, header->nlmsg_len) < 0) {
        syslog(LOG_ERR, "NeighbourTable: Can't ask for the neighbour table: %s", strerror(errno));
        DropCounters::bump("neighbour.dump-failed");
        return;
    }
    DumpRunning = true;
    DumpInterrupted = false;
    ++Generation;
}

void NeighbourTable::applyMessages(std::span<const uint8_t> Data) {
    size_t offset = 0;
    while (Data.size() - offset >= NLMSG_HDRLEN) {
        nlmsghdr header{};
        std::memcpy(&header, Data.data() + offset, sizeof header);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > Data.size() - offset) {
            DropCounters::bump("neighbour.truncated");
            return;
        }
        const std::span<const uint8_t> message = Data.subspan(offset, header.nlmsg_len);
        const bool dumpReply =
            DumpRunning && header.nlmsg_seq == Sequence && header.nlmsg_pid == PortId;
        if (dumpReply && (header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
            DumpInterrupted = true;
        }
        switch (header.nlmsg_type) {
            case NLMSG_NOOP:
                break;
            case NLMSG_DONE:
                if (dumpReply) {
                    finishDump(true);
                }
                break;
            case NLMSG_ERROR:
                if (dumpReply) {
                    int code = 0;
                    if (message.size() >= NLMSG_HDRLEN + sizeof code) {
                        std::memcpy(&code, message.data() + NLMSG_HDRLEN, sizeof code);
                    }
                    syslog(LOG_ERR, "NeighbourTable: The kernel refused the dump: %s",
                           strerror(-code));
                    DropCounters::bump("neighbour.dump-failed");
                    finishDump(false);
                }
                break;
            case RTM_NEWLINK:
            case RTM_DELLINK:
                // Only that something changed: the loop looks up its interfaces by name.
                LinkChanged = true;
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                // Likewise: the loop reads every interface's addresses again.
                AddressChanged = true;
                break;
            default:
                applyNeighbour(message);
                break;
        }
        // The next message starts at the next four-octet boundary (or the buffer ends).
        const size_t advance = NLMSG_ALIGN(header.nlmsg_len);
        if (advance > Data.size() - offset) {
            return;
        }
        offset += advance;
    }
}

void NeighbourTable::applyNeighbour(std::span<const uint8_t> Message) {
    const Parsed<NeighbourMessage> parsed = parseNeighbourMessage(Message);
    if (!parsed.ok()) {
        DropCounters::bump(parsed.Drop);
        return;
    }
    const NeighbourMessage& neighbour = parsed.Value;
    if ((neighbour.Family != AF_INET && neighbour.Family != AF_INET6) ||
        !isLan(neighbour.IfIndex)) {
        return;  // the bridge's own entries, the WAN's neighbours: no devices of ours
    }
    auto found = Entries.find(neighbour.Address);
    if (!neighbour.usable()) {
        // The same address on another LAN interface is another entry of the kernel's.
        if (found != Entries.end() && found->second.IfIndex == neighbour.IfIndex) {
            applyGone(found, neighbour);
        }
        return;
    }
    const uint64_t mac = macValueOf(neighbour.LinkAddress);
    if (found != Entries.end() && neighbour.Address.Ipv6 && found->second.Mac != mac &&
        !found->second.Free) {
        // First come, first served: an override NA or an NS that names another MAC moves the
        // kernel's entry, not the address's owner.
        DropCounters::bump("neighbour.ipv6-claim-refused");
        found->second.Kernel = mac;
        found->second.Generation = Generation;  // the kernel has an entry for the address
        reorder(found, false);
        if (Debug) {
            syslog(LOG_DEBUG, "NeighbourTable: %s stays with %s; %s claims it on interface %u",
                   neighbour.Address.text().c_str(), MacAddress(found->second.Mac).str().c_str(),
                   MacAddress(mac).str().c_str(), neighbour.IfIndex);
        }
        return;
    }
    const bool added = found == Entries.end();
    if (added) {
        if (Eviction::isFull(Entries.size(), MaxEntries)) {
            evict();
        }
        found = Entries.emplace(neighbour.Address, Entry{}).first;
    }
    const std::pair<int, uint64_t> filed = found->second.Filed;
    found->second = Entry{mac, neighbour.IfIndex, Generation, ++Renewals, mac, false, filed};
    reorder(found, added);
    if (Debug) {
        syslog(LOG_DEBUG, "NeighbourTable: %s is at %s on interface %u",
               neighbour.Address.text().c_str(), MacAddress(found->second.Mac).str().c_str(),
               neighbour.IfIndex);
    }
}

void NeighbourTable::applyGone(EntryMap::iterator Found, const NeighbourMessage& Gone) {
    Entry& entry = Found->second;
    // A deletion still names the MAC address of an entry that was valid; a failed or
    // incomplete one names none, and the one the kernel gave last is the one that went.
    if (Found->first.Ipv6 && Gone.HasLinkAddress && macValueOf(Gone.LinkAddress) != 0) {
        entry.Kernel = macValueOf(Gone.LinkAddress);
    }
    if (endsWithKernelEntry(Found->first, entry)) {
        erase(Found);
        if (Debug) {
            syslog(LOG_DEBUG, "NeighbourTable: %s left interface %u", Gone.Address.text().c_str(),
                   Gone.IfIndex);
        }
        return;
    }
    // A refused claimant's entry failed or went: the address stays bound.
    entry.Kernel = 0;
    entry.Generation = Generation;
    reorder(Found, false);
    if (Debug) {
        syslog(LOG_DEBUG, "NeighbourTable: the claim on %s ended; it stays with %s",
               Gone.Address.text().c_str(), MacAddress(entry.Mac).str().c_str());
    }
}

bool NeighbourTable::endsWithKernelEntry(const IpAddressValue& Address, const Entry& Bound) {
    return !Address.Ipv6 || Bound.Kernel == Bound.Mac;
}

void NeighbourTable::hostAgedOut(const MacAddress& Mac) {
    const uint64_t value = Mac.get();
    for (auto entry = Entries.begin(); entry != Entries.end();) {
        Entry& bound = entry->second;
        if (!entry->first.Ipv6 || bound.Mac != value) {
            ++entry;
            continue;
        }
        if (bound.Kernel == 0) {
            entry = erase(entry);  // nobody has it now
            continue;
        }
        if (bound.Kernel != bound.Mac) {
            bound.Mac = bound.Kernel;  // the claimant the kernel names now takes it
            bound.Updated = ++Renewals;
            reorder(entry, false);
        } else {
            bound.Free = true;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "NeighbourTable: %s is free of %s; now with %s",
                   entry->first.text().c_str(), Mac.str().c_str(),
                   bound.Free ? "whoever claims it next" : MacAddress(bound.Mac).str().c_str());
        }
        ++entry;
    }
}

void NeighbourTable::finishDump(bool Ok) {
    DumpRunning = false;
    if (Ok && DumpInterrupted) {
        // The table changed while it was read: some entries may have been passed over, so
        // the old ones stay, and it is read once more.
        DropCounters::bump("neighbour.dump-interrupted");
        if (InterruptedRetries < kMaxInterruptedRetries) {
            ++InterruptedRetries;
            DumpAgain = true;
        }
    } else if (Ok) {
        InterruptedRetries = 0;
        // What the dump did not confirm, and no notification renewed since, is gone; an IPv6
        // address whose kernel entry was a refused claimant's stays bound.
        for (auto entry = Entries.begin(); entry != Entries.end();) {
            if (entry->second.Generation >= Generation) {
                ++entry;
            } else if (endsWithKernelEntry(entry->first, entry->second)) {
                entry = erase(entry);
            } else {
                entry->second.Kernel = 0;
                reorder(entry, false);
                ++entry;
            }
        }
    }
    DumpInterrupted = false;
    if (DumpAgain) {
        DumpAgain = false;
        requestDump();
    }
}

bool NeighbourTable::isLan(unsigned IfIndex) const {
    return Interfaces.LanMap.count(IfIndex) != 0;
}

std::set<unsigned> NeighbourTable::lanIndexes() const {
    std::set<unsigned> indexes;
    for (const auto& [index, name] : Interfaces.LanMap) {
        indexes.insert(index);
    }
    return indexes;
}

int NeighbourTable::rankOf(const Entry& Held) const {
    // A binding the kernel holds no entry for any more (its claimant's failed) goes before
    // those it does: it does not count against the kernel's own limit, so without this a
    // forger could pile them up to push out live bindings.
    return !isLan(Held.IfIndex) ? 0 : Held.Kernel == 0 ? 1 : 2;
}

void NeighbourTable::followLan() {
    const auto& lan = Interfaces.LanMap;
    if (lan.size() == RankedFor.size() && std::equal(lan.begin(), lan.end(), RankedFor.begin(),
                                                     [](const auto& interface, unsigned index) {
                                                         return interface.first == index;
                                                     })) {
        return;
    }
    // The interfaces the ranks were given for are no longer the LAN's: every entry's rank may
    // have changed. Once per change of the LAN, not per eviction.
    RankedFor.clear();
    for (const auto& [index, name] : lan) {
        RankedFor.push_back(index);
    }
    for (auto entry = Entries.begin(); entry != Entries.end(); ++entry) {
        refile(entry, rankOf(entry->second));
    }
}

void NeighbourTable::reorder(EntryMap::iterator Held, bool New) {
    Entry& entry = Held->second;
    if (New) {
        entry.Filed = {rankOf(entry), entry.Updated};
        Evictions.emplace(entry.Filed, Held);
        followLan();
        return;
    }
    followLan();
    if (const int rank = rankOf(entry); rank != entry.Filed.first) {
        refile(Held, rank);
    }
}

void NeighbourTable::refile(EntryMap::iterator Held, int Rank) {
    Entry& entry = Held->second;
    const std::pair<int, uint64_t> key{Rank, entry.Updated};
    if (key == entry.Filed) {
        return;
    }
    Evictions.erase(entry.Filed);
    Evictions.emplace(key, Held);
    entry.Filed = key;
}

NeighbourTable::EntryMap::iterator NeighbourTable::erase(EntryMap::iterator Held) {
    Evictions.erase(Held->second.Filed);
    return Entries.erase(Held);
}

void NeighbourTable::clearEntries() {
    Entries.clear();
    Evictions.clear();
}

void NeighbourTable::evict() {
    followLan();
    size_t evicted = 0;
    for (const size_t batch = Eviction::batchOf(MaxEntries);
         evicted < batch && !Evictions.empty();) {
        const auto front = Evictions.begin()->second;
        if (front->second.Filed.second != front->second.Updated) {
            refile(front, front->second.Filed.first);  // renewed since it was filed
            continue;
        }
        erase(front);
        ++evicted;
    }
    DropCounters::add("neighbour.evicted", evicted);
}
