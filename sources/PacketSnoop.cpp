#include "sources/PacketSnoop.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "base/Eviction.h"
#include "sources/DhcpMessage.h"
#include "sources/DnsSnoop.h"

namespace {

// The two header lengths serve the header sizes in the debug messages; parseFrame finds the
// payload itself.
constexpr size_t kEthernetHeader = 14;
constexpr size_t kUdpHeader = 8;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kDhcpClientPort = 68;
// DNS over TCP puts a 16-bit length before a message, so 65535 octets hold the longest one.
// MessageBuffer is allocated once at this size and reused for each message taken out of a stream.
constexpr size_t kMaxDnsMessage = 65535;

/// The capture filter, written with labels and resolved into a classic BPF program. It keeps
/// DNS over TCP and UDP and DHCP over UDP, IPv4 (not fragments after the first) and IPv6
/// (without extension headers), and drops everything else in the kernel.
class FilterBuilder {
public:
    // Names the position of the next instruction added. A name used twice would silently point at
    // its last position.
    void label(const std::string& name) { Labels[name] = Code.size(); }
    // The empty label names become jump offsets of 0 in build(), as a statement that does not
    // branch needs.
    void stmt(uint16_t code, uint32_t k) { Code.push_back({code, k, "", ""}); }
    // The labels may be defined after the jump that names them, since they are looked up only in
    // build().
    void jump(uint16_t code, uint32_t k, const std::string& yes, const std::string& no) {
        Code.push_back({code, k, yes, no});
    }
    // Turns label names into the relative offsets of classic BPF, which count from the instruction
    // after the jump. In captureFilter() the jump at index 1 goes to "ipv4" at 2 or "not-ipv4" at
    // 20, so its offsets are 0 and 18.
    std::vector<sock_filter> build() const {
        std::vector<sock_filter> program;
        for (size_t i = 0; i < Code.size(); ++i) {
            const Entry& e = Code[i];
            const auto offset = [&](const std::string& name) -> uint8_t {
                // Offsets are 8 bits wide and unsigned, so a label must lie after its jump and at
                // most 255 instructions beyond the next one; a larger distance would be cut
                // without notice. The farthest here is 33, from the fragment test to "drop". A
                // label that was not defined makes at() throw std::out_of_range.
                return name.empty() ? 0 : static_cast<uint8_t>(Labels.at(name) - i - 1);
            };
            program.push_back({e.Code, offset(e.Yes), offset(e.No), e.K});
        }
        return program;
    }

private:
    // An instruction whose targets are still names; Yes and No are empty for anything but a jump.
    struct Entry {
        uint16_t Code;
        uint32_t K;
        std::string Yes;
        std::string No;
    };
    std::vector<Entry> Code;
    std::map<std::string, size_t> Labels;
};

// Offsets count from the start of the Ethernet header, 14 octets before the IP header. BPF loads
// turn the network order into host order, so the constants are compared as they stand. The last
// instruction of a branch must be a jump, or control would run into the block written after it.
std::vector<sock_filter> captureFilter() {
    constexpr uint16_t ldh = BPF_LD | BPF_H | BPF_ABS;
    constexpr uint16_t ldb = BPF_LD | BPF_B | BPF_ABS;
    constexpr uint16_t ldhx = BPF_LD | BPF_H | BPF_IND;
    constexpr uint16_t ldxHeaderLength = BPF_LDX | BPF_B | BPF_MSH;
    constexpr uint16_t jeq = BPF_JMP | BPF_JEQ | BPF_K;
    constexpr uint16_t jset = BPF_JMP | BPF_JSET | BPF_K;
    FilterBuilder f;
    // Octets 12 and 13 hold the EtherType. The value stays in the accumulator, so "not-ipv4" can
    // test it again without another load.
    f.stmt(ldh, 12);
    f.jump(jeq, kEtherTypeIpv4, "ipv4", "not-ipv4");

    f.label("ipv4");
    // Flags and fragment offset of the IPv4 header, at 14 + 6. The mask below covers the 13 offset
    // bits and leaves out the flags, so a first fragment (offset 0, more to follow) passes the
    // filter and is left to parseFrame.
    f.stmt(ldh, 20);
    f.jump(jset, 0x1FFF, "drop", "first-fragment");  // a later fragment has no ports
    f.label("first-fragment");
    // The header length varies with the IPv4 options, so the ports are loaded relative to X. With
    // a 20-octet header the source port is read at 20 + 14 = 34 and the destination port at 20 +
    // 16 = 36.
    f.stmt(ldxHeaderLength, 14);  // X = IPv4 header length
    f.stmt(ldb, 23);
    f.jump(jeq, kProtocolTcp, "tcp4", "not-tcp4");
    f.label("tcp4");
    f.stmt(ldhx, 14);
    f.jump(jeq, kDnsPort, "accept", "tcp4-dst");
    f.label("tcp4-dst");
    f.stmt(ldhx, 16);
    f.jump(jeq, kDnsPort, "accept", "drop");
    f.label("not-tcp4");
    // The accumulator still holds the protocol octet loaded before the TCP test. Putting a load
    // between the two tests would break this one.
    f.jump(jeq, kProtocolUdp, "udp4", "drop");
    f.label("udp4");
    f.stmt(ldhx, 14);
    f.jump(jeq, kDnsPort, "accept", "udp4-src-67");
    f.label("udp4-src-67");
    // Compares the source port loaded for the DNS test above; the destination port is loaded only
    // once the three source tests have failed.
    f.jump(jeq, kDhcpServerPort, "accept", "udp4-src-68");
    f.label("udp4-src-68");
    f.jump(jeq, kDhcpClientPort, "accept", "udp4-dst");
    f.label("udp4-dst");
    f.stmt(ldhx, 16);
    f.jump(jeq, kDnsPort, "accept", "udp4-dst-67");
    f.label("udp4-dst-67");
    f.jump(jeq, kDhcpServerPort, "accept", "udp4-dst-68");
    f.label("udp4-dst-68");
    f.jump(jeq, kDhcpClientPort, "accept", "drop");

    f.label("not-ipv4");
    f.jump(jeq, kEtherTypeIpv6, "ipv6", "drop");
    f.label("ipv6");
    // The next-header octet of IPv6, at 14 + 6. An extension header has another number here, fails
    // both protocol tests and is dropped.
    f.stmt(ldb, 20);
    f.jump(jeq, kProtocolTcp, "tcp6", "not-tcp6");
    f.label("tcp6");
    // The IPv6 header has a fixed 40 octets, so the ports lie at 14 + 40 = 54 and 56 and X is not
    // needed.
    f.stmt(ldh, 54);
    f.jump(jeq, kDnsPort, "accept", "tcp6-dst");
    f.label("tcp6-dst");
    f.stmt(ldh, 56);
    f.jump(jeq, kDnsPort, "accept", "drop");
    f.label("not-tcp6");
    f.jump(jeq, kProtocolUdp, "udp6", "drop");
    f.label("udp6");
    f.stmt(ldh, 54);
    f.jump(jeq, kDnsPort, "accept", "udp6-src-67");
    f.label("udp6-src-67");
    f.jump(jeq, kDhcpServerPort, "accept", "udp6-src-68");
    f.label("udp6-src-68");
    f.jump(jeq, kDhcpClientPort, "accept", "udp6-dst");
    f.label("udp6-dst");
    f.stmt(ldh, 56);
    f.jump(jeq, kDnsPort, "accept", "udp6-dst-67");
    f.label("udp6-dst-67");
    f.jump(jeq, kDhcpServerPort, "accept", "udp6-dst-68");
    f.label("udp6-dst-68");
    f.jump(jeq, kDhcpClientPort, "accept", "drop");

    f.label("accept");
    // The value returned is the number of octets to keep of the packet: this limit for an accepted
    // one, and 0 below, which discards it.
    f.stmt(BPF_RET | BPF_K, 262144);
    f.label("drop");
    f.stmt(BPF_RET | BPF_K, 0);
    return f.build();
}

/// The stream slot of a 4-tuple, or null; never creates levels.
template <typename Address>
std::shared_ptr<TcpSnoop>* findSlot(PacketSnoop::StreamTable<Address>& table, const Address& src,
                                    uint16_t srcPort, const Address& dst, uint16_t dstPort) {
    // Walks the four levels with find(), because operator[] would add empty levels for any 4-tuple
    // merely asked about. A slot that is found may still hold a null stream, after
    // clearTcpSnoopInstance().
    const auto bySource = table.find(src);
    if (bySource == table.end()) {
        return nullptr;
    }
    const auto bySourcePort = bySource->second.find(srcPort);
    if (bySourcePort == bySource->second.end()) {
        return nullptr;
    }
    const auto byDestination = bySourcePort->second.find(dst);
    if (byDestination == bySourcePort->second.end()) {
        return nullptr;
    }
    const auto slot = byDestination->second.find(dstPort);
    return slot == byDestination->second.end() ? nullptr : &slot->second;
}

/// The expiry a stream slot is ordered by: a cleared slot's is 0, so that it goes first.
time_t expiryOf(const std::shared_ptr<TcpSnoop>& snoop) {
    return snoop ? snoop->Expires : 0;
}

/// Moves the stream Key in Order from the expiry From to To.
template <typename Key>
void restamp(std::set<std::pair<time_t, Key>>& order, const Key& key, time_t from, time_t to) {
    if (from == to) {
        return;
    }
    auto node = order.extract({from, key});
    if (node.empty()) {
        order.emplace(to, key);
        return;
    }
    node.value().first = to;
    order.insert(std::move(node));
}

/// Takes the slot of Key out of the table, with the levels it leaves empty.
template <typename Address, typename Key>
void eraseSlot(PacketSnoop::StreamTable<Address>& table, const Key& key) {
    const auto& [src, srcPort, dst, dstPort] = key;
    const auto bySource = table.find(src);
    if (bySource == table.end()) {
        return;
    }
    const auto bySourcePort = bySource->second.find(srcPort);
    if (bySourcePort == bySource->second.end()) {
        return;
    }
    const auto byDestination = bySourcePort->second.find(dst);
    if (byDestination == bySourcePort->second.end()) {
        return;
    }
    byDestination->second.erase(dstPort);
    if (!byDestination->second.empty()) {
        return;
    }
    bySourcePort->second.erase(byDestination);
    if (!bySourcePort->second.empty()) {
        return;
    }
    bySource->second.erase(bySourcePort);
    if (bySource->second.empty()) {
        table.erase(bySource);
    }
}

/// The slot of Order's front once the front stands where its slot's expiry puts it (an entry
/// whose slot went is dropped, one whose stream was renewed past the table moves); null when
/// Order is empty.
template <typename Address, typename Key>
std::shared_ptr<TcpSnoop>* frontOf(PacketSnoop::StreamTable<Address>& table,
                                   std::set<std::pair<time_t, Key>>& order) {
    while (!order.empty()) {
        const auto front = order.begin();
        const auto& [src, srcPort, dst, dstPort] = front->second;
        auto* slot = findSlot(table, src, srcPort, dst, dstPort);
        if (slot == nullptr) {
            order.erase(front);
            continue;
        }
        const time_t expiry = expiryOf(*slot);
        if (expiry == front->first) {
            return slot;
        }
        auto node = order.extract(front);
        node.value().first = expiry;
        order.insert(std::move(node));
    }
    return nullptr;
}

/// Removes the stream at Order's front from the table, and its client's share once no stream
/// holds it.
template <typename Address, typename Key, typename Shares>
void removeFront(PacketSnoop::StreamTable<Address>& table, std::set<std::pair<time_t, Key>>& order,
                 Shares& shares) {
    const Key key = order.begin()->second;
    order.erase(order.begin());
    eraseSlot(table, key);
    const auto& [src, srcPort, dst, dstPort] = key;
    const Address& client = srcPort == kDnsPort && dstPort != kDnsPort ? dst : src;
    if (const auto share = shares.find(client);
        share != shares.end() && share->second.use_count() == 1) {
        shares.erase(share);
    }
}

/// Removes the cleared and expired streams, which lead the order; returns how many went.
template <typename Address, typename Key, typename Shares>
uint32_t removeExpired(PacketSnoop::StreamTable<Address>& table,
                       std::set<std::pair<time_t, Key>>& order, Shares& shares, time_t now) {
    uint32_t removed = 0;
    for (auto* slot = frontOf(table, order); slot != nullptr && (!*slot || now > (*slot)->Expires);
         slot = frontOf(table, order)) {
        removeFront(table, order, shares);
        ++removed;
    }
    return removed;
}

/// Evicts the batch of streams that expire first (the lowest 4-tuple first among equals) from
/// a full table; returns how many went.
template <typename Address, typename Key, typename Shares>
uint32_t evictOldestStreams(PacketSnoop::StreamTable<Address>& table,
                            std::set<std::pair<time_t, Key>>& order, Shares& shares, size_t batch) {
    uint32_t evicted = 0;
    for (; evicted < batch && frontOf(table, order) != nullptr; ++evicted) {
        removeFront(table, order, shares);
    }
    return evicted;
}

}  // namespace

// Builds the object without a socket or ring; processEvent() does nothing until Open() has mapped
// one. The cache is held by reference and must outlive this object.
PacketSnoop::PacketSnoop(HostCache& cache, bool debug)
    : Debug(debug), Cache(cache), MessageBuffer(kMaxDnsMessage) {
    if (Debug) {
        syslog(LOG_DEBUG, "PacketSnoop: constructing instance");
    }
}

// Close() copes with an object that was never opened or is closed already, so no check is needed
// here.
PacketSnoop::~PacketSnoop() {
    Close();
    if (Debug) {
        syslog(LOG_DEBUG, "PacketSnoop: destructing instance");
    }
}

int PacketSnoop::Open(std::string Interface, unsigned int /*Parameter*/) {
    if (Debug) {
        syslog(LOG_DEBUG, "PacketSnoop: Opening AF_PACKET SOCK_RAW with ETH_P_ALL on interface %s",
               Interface.c_str());
    }
    const auto fail = [this](const char* message, bool close) {
        const int error = errno;
        syslog(LOG_CRIT, "%s", message);
        if (close) {
            Close();
        }
        throw std::system_error(error, std::system_category(), message);
    };

    Sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (Sock < 0) {
        fail("PacketSnoop: Socket Error", false);
    }
    const int version = TPACKET_V3;
    if (setsockopt(Sock, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
        fail("PacketSnoop: setsockopt(TPACKET_V3)", true);
    }
    std::vector<sock_filter> filter = captureFilter();
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (setsockopt(Sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        fail("PacketSnoop: setsockopt Error", true);
    }
    tpacket_req3 request{};
    request.tp_block_size = 4 * static_cast<unsigned>(getpagesize());
    request.tp_block_nr = RequestedBlocks;
    request.tp_frame_size = 2048;
    request.tp_frame_nr = request.tp_block_nr * (request.tp_block_size / request.tp_frame_size);
    request.tp_retire_blk_tov = 64;
    request.tp_sizeof_priv = 1;
    request.tp_feature_req_word = 0;
    if (setsockopt(Sock, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) {
        fail("PacketSnoop: setsockopt(PACKET_RX_RING)", true);
    }
    BlockCount = request.tp_block_nr;
    BlockSize = request.tp_block_size;
    RingSize = BlockCount * BlockSize;

    if (!Interface.empty()) {
        ifreq interface {};
        std::strncpy(interface.ifr_name, Interface.c_str(), IFNAMSIZ - 1);
        if (ioctl(Sock, SIOCGIFINDEX, &interface) != 0) {
            fail("PacketSnoop: ioctl", true);
        }
        IfIndex = interface.ifr_ifindex;
    }
    InterfaceName = Interface;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = IfIndex;
    if (bind(Sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("PacketSnoop: bind()", true);
    }
    void* ring = mmap(nullptr, RingSize, PROT_READ | PROT_WRITE, MAP_SHARED, Sock, 0);
    if (ring == MAP_FAILED) {
        fail("PacketSnoop: mmap()", true);
    }
    Ring = static_cast<uint8_t*>(ring);
    CurrentBlock = 0;
    Nat.Open();  // without it, only the LAN capture tells a device's query behind NAT
    if (Debug) {
        syslog(LOG_DEBUG,
               "PacketSnoop: Successfully opened AF_PACKET SOCK_RAW with ETH_P_ALL on interface %s",
               Interface.c_str());
    }
    return Sock;
}

bool PacketSnoop::Close() {
    Nat.Close();
    pruneTcpSnoopInstances(true);
    if (Ring != nullptr) {
        if (munmap(Ring, RingSize) != 0) {
            syslog(LOG_ERR, "Packetsnoop: munmap");
            return true;
        }
        Ring = nullptr;
    }
    if (Sock >= 0) {
        const int rc = close(Sock);
        Sock = -1;
        if (rc != 0) {
            syslog(LOG_NOTICE, "PacketSnoop: Error closing PacketSnoop socket");
            return true;
        }
    }
    return false;
}

void PacketSnoop::releaseFileHandle() {
    // The ring stays mapped (the mapping holds the socket) until Close().
    if (Sock >= 0) {
        // With Sock at -1 a later Close() only unmaps the ring, and readCaptureStatistics()
        // returns an empty result.
        close(Sock);
        Sock = -1;
    }
}

namespace {

/// The status word of a ring block, which the kernel and the daemon hand the block over with:
/// it is read and written in place, atomically, so no copy will do. Every block starts on a
/// page (the ring is mapped, its block size a multiple of the page size), so the word is
/// aligned; the cast goes through void* to say that this alignment is known.
uint32_t* blockStatus(uint8_t* Block) {
    void* word = Block + offsetof(tpacket_block_desc, hdr.bh1.block_status);
    return static_cast<uint32_t*>(word);
}

}  // namespace

bool PacketSnoop::processEvent(epoll_event& /*event*/) {
    if (Debug) {
        syslog(LOG_DEBUG, "PacketSnoop: Received AF_PACKET event");
    }
    if (Ring == nullptr || BlockCount == 0) {
        return true;
    }
    // Edge-triggered: every block handed over since the last event is taken now, oldest first,
    // or the backlog would only grow. At most one round of the ring per call.
    unsigned handled = 0;
    while (handled < BlockCount) {
        uint8_t* block = Ring + static_cast<size_t>(CurrentBlock) * BlockSize;
        uint32_t* status = blockStatus(block);
        if ((__atomic_load_n(status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
            if (handled == 0 && Debug) {
                syslog(LOG_DEBUG, "PacketSnoop: Packet is not yet handed over to user-space");
            }
            break;
        }
        handleBlock(block);
        __atomic_store_n(status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        __sync_synchronize();
        CurrentBlock = (CurrentBlock + 1) % BlockCount;
        ++handled;
    }
    return handled == 0;
}

void PacketSnoop::handleBlock(uint8_t* block) {
    // The ring's headers are read through copies, as every other header: the kernel hands the
    // block over whole (the status load before this call orders the reads after it).
    tpacket_block_desc descriptor;
    std::memcpy(&descriptor, block, sizeof descriptor);
    const uint32_t packets = descriptor.hdr.bh1.num_pkts;
    size_t offset = descriptor.hdr.bh1.offset_to_first_pkt;
    for (uint32_t i = 1; i <= packets; ++i) {
        // The kernel writes the ring; still, nothing is read outside the block.
        if (offset + sizeof(tpacket3_hdr) > BlockSize) {
            break;
        }
        tpacket3_hdr header;
        std::memcpy(&header, block + offset, sizeof header);
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Processing packet %u of %u", i, packets);
        }
        // The link-layer address with the packet type follows the header.
        constexpr size_t kLinkOffset = TPACKET_ALIGN(sizeof(tpacket3_hdr));
        uint8_t packetType = PACKET_HOST;
        if (offset + kLinkOffset + sizeof(sockaddr_ll) <= BlockSize) {
            sockaddr_ll link;
            std::memcpy(&link, block + offset + kLinkOffset, sizeof link);
            packetType = link.sll_pkttype;
        }
        if (offset + header.tp_mac + header.tp_snaplen <= BlockSize) {
            Parse(block + offset + header.tp_mac, header.tp_snaplen, header.tp_status, packetType);
        }
        const uint32_t next = header.tp_next_offset;
        __sync_synchronize();
        if (next == 0) {
            break;
        }
        offset += next;
    }
}

namespace {

/// The debug message of a dropped frame, with the values its check looked at.
void logFrameDrop(const ParsedFrame& frame, size_t length) {
    // Without a default case, a compiler that checks switches over enums can point out a FrameDrop
    // value that is missing here.
    switch (frame.Drop) {
        case FrameDrop::None:
            return;
        case FrameDrop::Truncated:
            syslog(LOG_DEBUG, "PacketSnoop: Received frame of %zu octets, shorter than its headers",
                   length);
            return;
        case FrameDrop::Vlan:
            syslog(LOG_DEBUG, "PacketSnoop: Received VLAN-tagged frame, not captured here");
            return;
        case FrameDrop::UnsupportedEtherType:
            syslog(LOG_DEBUG, "PacketSnoop: Received packet with unsupported protocol %u",
                   frame.EtherType);
            return;
        case FrameDrop::BadIpHeaderLength:
            syslog(LOG_DEBUG, "PacketSnoop: Received packet with invalid IP header length: %u",
                   frame.IpHeaderLength);
            return;
        case FrameDrop::BadIpChecksum:
            syslog(LOG_DEBUG, "PacketSnoop: Received packet with invalid IP checksum");
            return;
        case FrameDrop::TotalBelowHeader:
            syslog(LOG_DEBUG,
                   "PacketSnoop: Received packet with packet length %u smaller than header "
                   "length %u",
                   frame.TotalLength, frame.IpHeaderLength);
            return;
        case FrameDrop::ShortPayload:
            syslog(LOG_DEBUG,
                   "PacketSnoop: Received packet with payload length %u smaller than TCP header "
                   "length %zu",
                   frame.PayloadLength, size_t{20});
            return;
        case FrameDrop::Fragment:
            syslog(LOG_DEBUG, "PacketSnoop: Fragmented IPv4 packets are not supported, discarding");
            return;
        case FrameDrop::Ipv6ExtensionHeader:
            syslog(LOG_DEBUG,
                   "PacketSnoop: Sorry, only support for IPv6 without optional headers for now %u",
                   frame.Protocol);
            return;
        case FrameDrop::NotTcpOrUdp:
            syslog(LOG_DEBUG, "PacketSnoop: Received packet with protocol other than TCP or UDP");
            return;
        case FrameDrop::BadTcpHeaderLength:
            syslog(LOG_DEBUG,
                   "PacketSnoop: Received packet with IP packet length < ip header + tcp header");
            return;
        case FrameDrop::BadTcpChecksum:
            syslog(LOG_DEBUG, "PacketSnoop: Received packet with invalid TCP checksum");
            return;
    }
}

// The octets are copied unchanged because Tins::IPv4Address takes its integer in network order;
// swapping them would reverse the address. memcpy avoids reading the array through a pointer of
// another type.
Tins::IPv4Address ipv4Of(const IpAddressValue& address) {
    uint32_t value;
    std::memcpy(&value, address.Octets.data(), sizeof value);
    return Tins::IPv4Address(value);
}

// The constructor reads 16 octets from the pointer.
Tins::IPv6Address ipv6Of(const IpAddressValue& address) {
    return Tins::IPv6Address(address.Octets.data());
}

}  // namespace

// Checks a frame with parseFrame() and passes it on by protocol and port. The payload is still in
// the ring block, so whatever is to outlast this call has to be copied by the code that takes it.
void PacketSnoop::Parse(const uint8_t* Frame, uint32_t Length, uint32_t Status,
                        uint8_t PacketType) {
    if (Debug) {
        syslog(LOG_DEBUG, "Parsing packet on interface %d", IfIndex);
    }
    ParsedFrame frame = parseFrame(std::span<const uint8_t>(Frame, Length), Status);
    // The direction is known from the link-layer address and not from the frame's octets, so it is
    // added after parsing. parseDnsPacket() needs it to tell the router's own queries from those
    // that arrive.
    frame.Outgoing = PacketType == PACKET_OUTGOING;
    if (!frame.ok()) {
        // Anyone on the LAN or the internet can send such frames: counted, never logged
        // per frame outside debugging.
        DropCounters::bump(frameDropName(frame.Drop));
        if (Debug) {
            logFrameDrop(frame, Length);
        }
        return;
    }
    if (Debug) {
        const MacAddress sourceMac(std::span<const uint8_t, 6>(frame.SourceMac));
        syslog(LOG_DEBUG,
               "PacketSnoop: Parsing %s packet from %s to %s, protocol %u, packet size %u, header "
               "length %u payload length %u  from MAC %s",
               frame.ipv4() ? "IPv4" : "IPv6", frame.Source.text().c_str(),
               frame.Destination.text().c_str(), frame.Protocol, frame.TotalLength,
               frame.IpHeaderLength, frame.PayloadLength, sourceMac.str().c_str());
    }
    if (frame.Protocol == kProtocolTcp) {
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: TCP source port %u, dest port %u, headersize %u",
                   frame.SourcePort, frame.DestinationPort,
                   static_cast<unsigned>(kEthernetHeader + frame.IpHeaderLength));
        }
        parseTcp(frame);
        return;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "PacketSnoop: UDP source port %u, dest port %u, header size %u",
               frame.SourcePort, frame.DestinationPort,
               static_cast<unsigned>(kEthernetHeader + frame.IpHeaderLength + kUdpHeader));
    }
    const auto length = static_cast<unsigned>(frame.Payload.size());
    // DNS is tested first, so a packet from port 53 to port 68 is read as DNS and not as DHCP.
    if (frame.SourcePort == kDnsPort || frame.DestinationPort == kDnsPort) {
        parseDnsPacket(frame.Payload.data(), length, frame, IfIndex);
    } else if (frame.SourcePort == kDhcpServerPort || frame.SourcePort == kDhcpClientPort ||
               frame.DestinationPort == kDhcpServerPort ||
               frame.DestinationPort == kDhcpClientPort) {
        parseDhcpv4UdpPacket(frame.Payload.data(), length, frame);
    } else {
        DropCounters::bump("frame.unexpected-port");
        if (Debug) {
            syslog(LOG_DEBUG,
                   "PacketSnoop: Received packet with UDP source port %u, destination port %u",
                   frame.SourcePort, frame.DestinationPort);
        }
    }
}

// The address type chosen here selects, by overload, the stream table and the share map that
// streamSegment() works on.
void PacketSnoop::parseTcp(const ParsedFrame& Frame) {
    if (Frame.SourcePort != kDnsPort && Frame.DestinationPort != kDnsPort) {
        DropCounters::bump("frame.unexpected-port");
        if (Debug) {
            syslog(LOG_DEBUG,
                   "PacketSnoop: Received packet with unexpected TCP ports: source %u, "
                   "destination %u",
                   Frame.SourcePort, Frame.DestinationPort);
        }
        return;
    }
    if (Frame.ipv4()) {
        streamSegment(Frame, ipv4Of(Frame.Source), ipv4Of(Frame.Destination));
    } else {
        streamSegment(Frame, ipv6Of(Frame.Source), ipv6Of(Frame.Destination));
    }
}

void PacketSnoop::streamSegment(const ParsedFrame& Frame, const auto& Source,
                                const auto& Destination) {
    const uint16_t sourcePort = Frame.SourcePort;
    const uint16_t destinationPort = Frame.DestinationPort;
    std::shared_ptr<TcpSnoop> stream =
        getTcpSnoopInstance(Source, sourcePort, Destination, destinationPort);
    if ((Frame.TcpFlags & 0x05) != 0) {  // FIN or RST
        if (stream) {
            if (Debug) {
                syslog(LOG_DEBUG,
                       "PacketSnoop: saw FIN or RST for TCP stream, pruning TcpSnoop instance");
            }
            clearTcpSnoopInstance(Source, sourcePort, Destination, destinationPort);
        }
        return;
    }
    if (!stream) {
        // The end that is not port 53 is the client the stream serves, in both directions.
        const auto& client =
            sourcePort == kDnsPort && destinationPort != kDnsPort ? Destination : Source;
        auto& shares = sharesOf(client);
        auto share = shares.try_emplace(client).first;
        if (!share->second) {
            share->second = std::make_shared<TcpReassemblyBudget::Share>();
        }
        if (Eviction::isFull(share->second->Streams, maxStreamsPerClient())) {
            DropCounters::bump("tcp.client-stream-share-full");
            return;
        }
        stream = std::make_shared<TcpSnoop>(Debug, Budget, share->second);
        if (Debug) {
            syslog(LOG_DEBUG, "Creating TcpSnoop shared pointer at %p",
                   static_cast<void*>(stream.get()));
        }
        addTcpSnoopInstance(Source, sourcePort, Destination, destinationPort, stream);
    }
    const time_t before = stream->Expires;
    const bool complete = stream->addPacket(
        Frame.Payload.data(), static_cast<uint16_t>(Frame.Payload.size()), kStreamTimeout);
    if (stream->Expires != before) {
        // Renewed: the stream moves back in the order of those that go first.
        using Address = std::decay_t<decltype(Source)>;
        restamp(orderOf(Source),
                StreamKey<Address>{Source, sourcePort, Destination, destinationPort}, before,
                stream->Expires);
    }
    if (stream->BudgetRefused) {
        DropCounters::bump("tcp.reassembly-budget-spent");
    }
    if (stream->Overflowed) {
        DropCounters::bump("tcp.stream-overflow");
        clearTcpSnoopInstance(Source, sourcePort, Destination, destinationPort);
        return;
    }
    if (!complete) {
        return;
    }
    // A stream may carry several messages, pipelined; each complete one is parsed. The
    // segment that completed them carries the stream's 4-tuple.
    while (const uint16_t length = stream->getDnsMessage(MessageBuffer.data())) {
        parseDnsPacket(MessageBuffer.data(), length, Frame, IfIndex);
    }
}

void PacketSnoop::parseDnsPacket(const uint8_t* Data, unsigned int Length, const ParsedFrame& Frame,
                                 int InterfaceIndex) {
    const auto& interfaces = Cache.Interfaces;
    const auto index = static_cast<unsigned>(InterfaceIndex);
    const bool lan = interfaces.LanMap.count(index) != 0;
    const bool wan = interfaces.WanMap.count(index) != 0;
    if (!lan && !wan) {
        return;  // nothing is recorded from an interface that is neither
    }
    if (Length < 12) {
        DropCounters::bump(dropReasonName(DnsDropReason::ShortHeader));
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Received DNS packet smaller than 12 bytes");
        }
        return;
    }
    // The router's answers to the LAN are most of what a LAN capture sees, and nothing of
    // them is recorded: the QR bit alone decides, before any record is read.
    const bool response = (Data[2] & 0x80) != 0;
    if (response && !wan) {
        return;
    }
    const DnsReadResult read =
        readDnsMessage(std::span<const uint8_t>(Data, Length), DnsMessage::Sections::Answers);
    if (!read.ok()) {
        DropCounters::bump(dropReasonName(read.Drop));
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Malformed DNS packet");
        }
        return;
    }
    const DnsMessage& message = read.Message;
    const unsigned id = message.Id;
    if (Debug) {
        syslog(LOG_DEBUG, "PacketSnoop: Query ID: %u on interface %u", id, index);
        syslog(LOG_DEBUG, "PacketSnoop: Questions: %u Answers: %u Additional answers: %u",
               static_cast<unsigned>(message.QuestionCount),
               static_cast<unsigned>(message.AnswerCount),
               static_cast<unsigned>(message.AdditionalCount));
    }

    // A query is a message with QR clear, whatever its additional section holds (stub
    // resolvers put an EDNS OPT record into every query).
    if (lan && !response) {
        recordLanQuestions(message, Frame);
        rememberIfForwarded(message, Frame);
        return;
    }
    const std::optional<DnsQueryKey> key = dnsQueryKeyOf(message, Frame.Source, Frame.SourcePort,
                                                         Frame.Destination, Frame.DestinationPort);
    if (!response) {
        // Anyone on the internet can send a query to the router's WAN address; only what the
        // router sends itself can be answered, and only that may fill the table.
        if (!Frame.Outgoing) {
            DropCounters::bump("dns.wan-query-not-sent");
            return;
        }
        if (!key) {
            DropCounters::bump("dns.query-not-one-question");
            return;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Adding query with ID %d to DnsQueryCache",
                   static_cast<int>(id));
        }
        Cache.addorupdateDnsQueryCache(*key, originOf(*key, Frame));
        return;
    }
    // An answer is taken only from the server the query went to, to the port it came from,
    // with its id and its question, and only once.
    HostCache::PendingDnsQuery query;
    if (Frame.Outgoing || !key || !Cache.inDnsQueryCache(*key, true, &query)) {
        DropCounters::bump("dns.unmatched-answer");
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: No matching entry in DnsQueryCache for %u", id);
        }
        return;
    }
    const DnsQueryOrigin origin = query.Origin == DnsQueryOrigin::Router
                                      ? confirmRouterOrigin(*key, query, Frame)
                                      : query.Origin;
    if (!isTrusted(origin)) {
        DropCounters::bump("dns.answer-to-device-query");
        if (Debug) {
            syslog(LOG_DEBUG,
                   "PacketSnoop: Answer %u to a LAN device's query to %s feeds no allow-list", id,
                   Frame.Source.text().c_str());
        }
        return;
    }
    recordAnswers(message);
}

void PacketSnoop::rememberIfForwarded(const DnsMessage& Message, const ParsedFrame& Frame) {
    // Most LAN queries ask the router itself; only those to other servers go on unchanged
    // (routed, or behind NAT) and could be mistaken for the router's own upstream.
    if (Message.Questions.size() != 1 || Cache.isLocalAddress(Frame.Destination)) {
        return;
    }
    if (const auto key = dnsQueryKeyOf(Message, Frame.Source, Frame.SourcePort, Frame.Destination,
                                       Frame.DestinationPort)) {
        Cache.rememberForwardedQuery(*key);
    }
}

DnsQueryOrigin PacketSnoop::originOf(const DnsQueryKey& Key, const ParsedFrame& Frame) const {
    // Without NAT a LAN device's query leaves with its own address; with NAT with the
    // router's, and then the LAN capture tells it from the router's own (or, for an answer
    // that may feed an allow-list, conntrack: confirmRouterOrigin).
    if (!Cache.isLocalAddress(Frame.Source) || Cache.isForwardedQuery(Key)) {
        return deviceQueryOrigin(Key);
    }
    return DnsQueryOrigin::Router;
}

DnsQueryOrigin PacketSnoop::confirmRouterOrigin(const DnsQueryKey& Key,
                                                const HostCache::PendingDnsQuery& Query,
                                                const ParsedFrame& Frame) {
    // The captures hand frames over block by block, so a device's query on the LAN may have
    // been read only after its copy on the WAN: asked once more now that the answer is here.
    if (Cache.isForwardedQuery(Key)) {
        return deviceQueryOrigin(Key);
    }
    // Only an answer whose question a profile allows can open a fence at once; for that one
    // conntrack is asked who opened the flow, which is worth its round trip to the kernel.
    if (Cache.FqdnDeviceProfileMap.count(Key.Name) == 0) {  // the key's name is lower case
        return DnsQueryOrigin::Router;
    }
    const NatLookup::Answer tracked = Nat.originalSource(Frame);
    if (tracked.Failed ||
        (tracked.OriginalSource && !Cache.isLocalAddress(*tracked.OriginalSource))) {
        return deviceQueryOrigin(Key);
    }
    // A flow conntrack has forgotten cannot vouch: a late answer is not taken on trust.
    const time_t sent = Query.Due - HostCache::kDnsQueryLifetime;
    if (!tracked.OriginalSource && Nat.isOpen() && Clock::now() - sent > kLatestUnverifiedAnswer) {
        DropCounters::bump("dns.late-answer-unverified");
        return DnsQueryOrigin::Device;
    }
    return DnsQueryOrigin::Router;
}

DnsQueryOrigin PacketSnoop::deviceQueryOrigin(const DnsQueryKey& Key) const {
    return Cache.isTrustedDnsServer(Key.Server) ? DnsQueryOrigin::TrustedServer
                                                : DnsQueryOrigin::Device;
}

void PacketSnoop::recordLanQuestions(const DnsMessage& Message, const ParsedFrame& Frame) {
    if (Message.Questions.empty()) {
        return;
    }
    uint64_t macValue = 0;
    for (const uint8_t octet : Frame.SourceMac) {
        macValue = macValue << 8 | octet;
    }
    // Most queries come from devices known already: their host is found by the MAC value
    // alone, and the MAC and address texts are built only for the others.
    std::optional<MacAddress> sourceMac;
    std::string sourceIp;
    const auto hostOf = [&]() -> std::shared_ptr<Host> {
        if (auto known = Cache.knownHostOf(macValue, Frame.Source)) {
            return known;
        }
        if (!sourceMac) {
            sourceMac.emplace(std::span<const uint8_t, 6>(Frame.SourceMac));
            sourceIp = Frame.Source.text();
        }
        return Cache.FindOrCreateHostByMac(*sourceMac, "", sourceIp);
    };
    for (const auto& question : Message.Questions) {
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Question %u : %s %u %u",
                   static_cast<unsigned>(Message.Id), question.Name.c_str(),
                   static_cast<unsigned>(question.Class), static_cast<unsigned>(question.Type));
        }
        // No host (whitelisted or invalid sender) or a name not recorded skips this question
        // only; the next one is tried.
        const auto host = hostOf();
        const bool recorded = host && host->addorupdateDnsQueryList(question.Name);
        if (Debug && recorded) {
            syslog(LOG_DEBUG, "PacketSnoop: Adding FQDN %s to DnsQueryList for %s",
                   question.Name.c_str(), sourceIp.c_str());
        }
    }
}

void PacketSnoop::recordAnswers(const DnsMessage& Message) {
    constexpr time_t kExpiry = 604800;  // the caches keep a record at least their minimum
    const std::string& question = Message.Questions.front().Name;
    // Kept from one answer to the next for its storage only; its views are not read later.
    thread_local DnsAnswerSelection selection;
    selectRelatedAnswers(Message, question, selection);
    for (size_t i = 0; i < selection.Unrelated; ++i) {
        DropCounters::bump("dns.unrelated-record");
    }
    if (Debug && selection.Unrelated != 0) {
        syslog(LOG_DEBUG, "PacketSnoop: %zu answer records not for the question %s dropped",
               selection.Unrelated, question.c_str());
    }
    // A record the caches cannot hold is passed over, and counted.
    const auto stored = [](bool Stored) {
        if (!Stored) {
            DropCounters::bump("dns.record-refused");
        }
    };
    // The answer vouches for its question only: every address its chain ends in is stored
    // as the question's, never as that of a name met on the way, which another question
    // could not then claim; the chain itself is kept as the question's aliases.
    for (const size_t index : selection.Related) {
        const DnsRecord& answer = Message.Answers[index];
        if (answer.Type == DnsType::Opt) {
            if (Debug) {
                syslog(LOG_DEBUG, "PacketSnoop: RR OPT");
            }
            continue;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Answer %u : %-24s %5u %u %u", 1u, answer.Name.c_str(),
                   answer.Ttl, static_cast<unsigned>(answer.Class),
                   static_cast<unsigned>(answer.Type));
        }
        if (answer.Type == DnsType::A) {
            uint32_t value;
            std::memcpy(&value, answer.Address.data(), sizeof value);
            const Tins::IPv4Address address(value);
            if (Debug) {
                syslog(LOG_DEBUG, "PacketSnoop: A record: %s", address.to_string().c_str());
            }
            stored(Cache.addorupdateDnsIpCache(question, address, kExpiry));
        } else if (answer.Type == DnsType::Aaaa) {
            const Tins::IPv6Address address(answer.Address.data());
            stored(Cache.addorupdateDnsIpCache(question, address, kExpiry));
            if (Debug) {
                syslog(LOG_DEBUG, "PacketSnoop: AAAA record: %s", address.to_string().c_str());
            }
        } else if (answer.Type == DnsType::Cname) {
            if (Debug) {
                syslog(LOG_DEBUG, "PacketSnoop: CNAME record: %s", answer.Data.c_str());
            }
        } else if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: unhandled resource record: %s", answer.Data.c_str());
        }
    }
    stored(Cache.addorupdateDnsAliases(question, selection.Aliases, kExpiry));
}

void PacketSnoop::parseDhcpv4UdpPacket(const uint8_t* Data, unsigned int Length,
                                       const ParsedFrame& Frame) {
    const DhcpMessage message = readDhcpMessage(std::span<const uint8_t>(Data, Length));
    if (!message.ok()) {
        DropCounters::bump(dhcpDropName(message.Drop));
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Malformed DHCPv4 packet");
        }
        return;
    }
    if (!message.describesClient()) {
        if (Debug) {
            syslog(LOG_DEBUG,
                   "Ignoring DHCPv4 packets if they are not DISCOVER, REQUEST, ACK or INFORM");
        }
        return;
    }
    try {
        HostCache::DhcpOrigin origin;
        origin.IfIndex = static_cast<unsigned>(IfIndex);
        origin.SourceAddress = Frame.Source.text();
        origin.SourcePort = Frame.SourcePort;
        origin.Outgoing = Frame.Outgoing;
        origin.Type = message.Type;
        // The same dotted quad as yiaddrText, made without a format parser.
        IpAddressValue yiaddr;
        std::copy(message.Yiaddr.begin(), message.Yiaddr.end(), yiaddr.Octets.begin());
        Cache.AddDhcpRequest(yiaddr.text(), MacAddress(std::span<const uint8_t, 6>(message.Chaddr)),
                             message.Hostname, message.Vendor, origin);
    } catch (const std::exception&) {
        syslog(LOG_ERR, "PacketSnoop: DHCPv4 exception");
    }
}

template <typename Address>
void PacketSnoop::addStream(StreamTable<Address>& Table, size_t& Count, const Address& Src,
                            uint16_t SrcPort, const Address& Dst, uint16_t DstPort,
                            std::shared_ptr<TcpSnoop> Stream) {
    auto& order = orderOf(Src);
    const StreamKey<Address> key{Src, SrcPort, Dst, DstPort};
    if (auto* slot = findSlot(Table, Src, SrcPort, Dst, DstPort)) {
        restamp(order, key, expiryOf(*slot), expiryOf(Stream));
        *slot = std::move(Stream);
        return;
    }
    if (Eviction::isFull(Count, MaxStreams)) {
        makeRoom();
    }
    if (Eviction::isFull(Count, MaxStreams)) {
        // Nothing expired: the streams that would expire first give way, so that a table held
        // full (one segment per stream now and then) never shuts out a new query.
        const uint32_t evicted =
            evictOldestStreams(Table, order, sharesOf(Src), Eviction::batchOf(MaxStreams));
        Count -= evicted;
        DropCounters::add("tcp.streams-evicted", evicted);
    }
    if (Debug) {
        syslog(LOG_DEBUG, "Adding TcpSnoop shared pointer at %p", static_cast<void*>(Stream.get()));
    }
    order.emplace(expiryOf(Stream), key);
    Table[Src][SrcPort][Dst][DstPort] = std::move(Stream);
    ++Count;
}

template <typename Address>
void PacketSnoop::clearStream(StreamTable<Address>& Table, const Address& Src, uint16_t SrcPort,
                              const Address& Dst, uint16_t DstPort) {
    if (auto* slot = findSlot(Table, Src, SrcPort, Dst, DstPort)) {
        restamp(orderOf(Src), StreamKey<Address>{Src, SrcPort, Dst, DstPort}, expiryOf(*slot),
                time_t{0});
        slot->reset();
    }
}

// Null stands both for a 4-tuple that is not in the table and for one whose stream was cleared;
// streamSegment() starts a new stream in either case.
std::shared_ptr<TcpSnoop> PacketSnoop::getTcpSnoopInstance(const Tins::IPv4Address& Src,
                                                           uint16_t SrcPort,
                                                           const Tins::IPv4Address& Dst,
                                                           uint16_t DstPort) {
    const auto* slot = findSlot(TcpSnoopsV4, Src, SrcPort, Dst, DstPort);
    return slot != nullptr ? *slot : nullptr;
}

std::shared_ptr<TcpSnoop> PacketSnoop::getTcpSnoopInstance(const Tins::IPv6Address& Src,
                                                           uint16_t SrcPort,
                                                           const Tins::IPv6Address& Dst,
                                                           uint16_t DstPort) {
    const auto* slot = findSlot(TcpSnoopsV6, Src, SrcPort, Dst, DstPort);
    return slot != nullptr ? *slot : nullptr;
}

void PacketSnoop::addTcpSnoopInstance(const Tins::IPv4Address& Src, uint16_t SrcPort,
                                      const Tins::IPv4Address& Dst, uint16_t DstPort,
                                      std::shared_ptr<TcpSnoop> Snoop) {
    addStream(TcpSnoopsV4, StreamsV4, Src, SrcPort, Dst, DstPort, std::move(Snoop));
}

void PacketSnoop::addTcpSnoopInstance(const Tins::IPv6Address& Src, uint16_t SrcPort,
                                      const Tins::IPv6Address& Dst, uint16_t DstPort,
                                      std::shared_ptr<TcpSnoop> Snoop) {
    addStream(TcpSnoopsV6, StreamsV6, Src, SrcPort, Dst, DstPort, std::move(Snoop));
}

void PacketSnoop::clearTcpSnoopInstance(const Tins::IPv4Address& Src, uint16_t SrcPort,
                                        const Tins::IPv4Address& Dst, uint16_t DstPort) {
    clearStream(TcpSnoopsV4, Src, SrcPort, Dst, DstPort);
}

void PacketSnoop::clearTcpSnoopInstance(const Tins::IPv6Address& Src, uint16_t SrcPort,
                                        const Tins::IPv6Address& Dst, uint16_t DstPort) {
    clearStream(TcpSnoopsV6, Src, SrcPort, Dst, DstPort);
}

uint32_t PacketSnoop::removeStreams(bool All) {
    uint32_t removed = 0;
    if (All) {
        removed = static_cast<uint32_t>(StreamsV4 + StreamsV6);
        TcpSnoopsV4.clear();
        TcpSnoopsV6.clear();
        OrderV4.clear();
        OrderV6.clear();
        StreamsV4 = StreamsV6 = 0;
    } else {
        const time_t now = Clock::now();
        const uint32_t removed4 = removeExpired(TcpSnoopsV4, OrderV4, SharesV4, now);
        const uint32_t removed6 = removeExpired(TcpSnoopsV6, OrderV6, SharesV6, now);
        StreamsV4 -= removed4;
        StreamsV6 -= removed6;
        removed = removed4 + removed6;
    }
    // A share no stream holds any more has only the map's reference left.
    const auto unused = [](const auto& entry) { return entry.second.use_count() == 1; };
    std::erase_if(SharesV4, unused);
    std::erase_if(SharesV6, unused);
    return removed;
}

void PacketSnoop::makeRoom() {
    const time_t now = Clock::now();
    if (now == LastFullPrune) {
        return;  // streams expire by the second: nothing more can have expired
    }
    LastFullPrune = now;
    // The expired lead the orders: no walk of the tables, and the shares of the streams that
    // go are dropped with them.
    StreamsV4 -= removeExpired(TcpSnoopsV4, OrderV4, SharesV4, now);
    StreamsV6 -= removeExpired(TcpSnoopsV6, OrderV6, SharesV6, now);
}

uint32_t PacketSnoop::pruneTcpSnoopInstances(bool All) {
    return removeStreams(All);
}

// Looks the client up with find(), so asking about an unknown one adds no share.
size_t PacketSnoop::clientStreamCount(const Tins::IPv4Address& Client) const {
    const auto found = SharesV4.find(Client);
    return found == SharesV4.end() ? 0 : found->second->Streams;
}

size_t PacketSnoop::clientStreamCount(const Tins::IPv6Address& Client) const {
    const auto found = SharesV6.find(Client);
    return found == SharesV6.end() ? 0 : found->second->Streams;
}

// Linux resets these counters whenever they are read, so the result covers the time since the last
// call, and the values can be added to the running totals as they are. Another reader of the same
// socket option would take its part away from them.
PacketSnoop::CaptureStatistics PacketSnoop::readCaptureStatistics() {
    CaptureStatistics read;
    // Without a socket the result keeps its default values, and nothing is counted.
    if (Sock < 0) {
        return read;
    }
    tpacket_stats_v3 stats{};
    socklen_t length = sizeof stats;
    if (getsockopt(Sock, SOL_PACKET, PACKET_STATISTICS, &stats, &length) != 0) {
        DropCounters::bump("capture.statistics-unreadable");
        return read;
    }
    // For a TPACKET_V3 ring the kernel counts the dropped frames in tp_packets too.
    read.Packets = stats.tp_packets;
    read.Drops = stats.tp_drops;
    read.QueueFreezes = stats.tp_freeze_q_cnt;
    // Gives each capture its own counters, such as "capture.eth0.drops", or "capture.all.drops"
    // without an interface name; the two totals below add up all captures.
    const std::string prefix =
        "capture." + (InterfaceName.empty() ? std::string("all") : InterfaceName) + ".";
    DropCounters::add(prefix + "packets", read.Packets);
    DropCounters::add(prefix + "drops", read.Drops);
    DropCounters::add("capture.drops", read.Drops);
    DropCounters::add("capture.queue-freezes", read.QueueFreezes);
    return read;
}
