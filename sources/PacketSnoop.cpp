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
#include <tins/dhcp.h>
#include <tins/dns.h>
#include <tins/exceptions.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "daemon/Clock.h"
#include "sources/DnsMessageCheck.h"

namespace {

constexpr size_t kEthernetHeader = 14;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kDhcpClientPort = 68;
constexpr size_t kMaxDnsMessage = 65535;

uint16_t readBe16(const uint8_t* at) {
    uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return ntohs(value);
}

/// The capture filter, written with labels and resolved into a classic BPF program. It keeps
/// DNS over TCP and UDP and DHCP over UDP, IPv4 (not fragments after the first) and IPv6
/// (without extension headers), and drops everything else in the kernel.
class FilterBuilder {
public:
    void label(const std::string& name) { Labels[name] = Code.size(); }
    void stmt(uint16_t code, uint32_t k) { Code.push_back({code, k, "", ""}); }
    void jump(uint16_t code, uint32_t k, const std::string& yes, const std::string& no) {
        Code.push_back({code, k, yes, no});
    }
    std::vector<sock_filter> build() const {
        std::vector<sock_filter> program;
        for (size_t i = 0; i < Code.size(); ++i) {
            const Entry& e = Code[i];
            const auto offset = [&](const std::string& name) -> uint8_t {
                return name.empty() ? 0 : static_cast<uint8_t>(Labels.at(name) - i - 1);
            };
            program.push_back({e.Code, offset(e.Yes), offset(e.No), e.K});
        }
        return program;
    }

private:
    struct Entry {
        uint16_t Code;
        uint32_t K;
        std::string Yes;
        std::string No;
    };
    std::vector<Entry> Code;
    std::map<std::string, size_t> Labels;
};

std::vector<sock_filter> captureFilter() {
    constexpr uint16_t ldh = BPF_LD | BPF_H | BPF_ABS;
    constexpr uint16_t ldb = BPF_LD | BPF_B | BPF_ABS;
    constexpr uint16_t ldhx = BPF_LD | BPF_H | BPF_IND;
    constexpr uint16_t ldxHeaderLength = BPF_LDX | BPF_B | BPF_MSH;
    constexpr uint16_t jeq = BPF_JMP | BPF_JEQ | BPF_K;
    constexpr uint16_t jset = BPF_JMP | BPF_JSET | BPF_K;
    FilterBuilder f;
    f.stmt(ldh, 12);
    f.jump(jeq, kEtherTypeIpv4, "ipv4", "not-ipv4");

    f.label("ipv4");
    f.stmt(ldh, 20);
    f.jump(jset, 0x1FFF, "drop", "first-fragment");  // a later fragment has no ports
    f.label("first-fragment");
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
    f.jump(jeq, kProtocolUdp, "udp4", "drop");
    f.label("udp4");
    f.stmt(ldhx, 14);
    f.jump(jeq, kDnsPort, "accept", "udp4-src-67");
    f.label("udp4-src-67");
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
    f.stmt(ldb, 20);
    f.jump(jeq, kProtocolTcp, "tcp6", "not-tcp6");
    f.label("tcp6");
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
    f.stmt(BPF_RET | BPF_K, 262144);
    f.label("drop");
    f.stmt(BPF_RET | BPF_K, 0);
    return f.build();
}

/// The stream slot of a 4-tuple, or null; never creates levels.
template <typename Address>
std::shared_ptr<TcpSnoop>* findSlot(PacketSnoop::StreamTable<Address>& table, const Address& src,
                                    uint16_t srcPort, const Address& dst, uint16_t dstPort) {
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

/// Removes cleared and expired streams (all with All) and the levels left empty; returns how
/// many streams went.
template <typename Address>
uint32_t pruneTable(PacketSnoop::StreamTable<Address>& table, bool all, time_t now) {
    uint32_t removed = 0;
    const auto prunable = [all, now](const std::shared_ptr<TcpSnoop>& snoop) {
        return all || !snoop || now > snoop->Expires;
    };
    for (auto source = table.begin(); source != table.end();) {
        for (auto sourcePort = source->second.begin(); sourcePort != source->second.end();) {
            for (auto destination = sourcePort->second.begin();
                 destination != sourcePort->second.end();) {
                auto& ports = destination->second;
                removed += static_cast<uint32_t>(
                    std::erase_if(ports, [&](const auto& slot) { return prunable(slot.second); }));
                destination =
                    ports.empty() ? sourcePort->second.erase(destination) : std::next(destination);
            }
            sourcePort = sourcePort->second.empty() ? source->second.erase(sourcePort)
                                                    : std::next(sourcePort);
        }
        source = source->second.empty() ? table.erase(source) : std::next(source);
    }
    return removed;
}

}  // namespace

uint16_t in_cksum(const uint8_t* Data, size_t Length, uint32_t Start) {
    uint32_t sum = Start;
    size_t i = 0;
    for (; i + 1 < Length; i += 2) {
        uint16_t word;
        std::memcpy(&word, Data + i, sizeof word);
        sum += word;
    }
    if (i < Length) {
        const uint8_t last[2] = {Data[i], 0};
        uint16_t word;
        std::memcpy(&word, last, sizeof word);
        sum += word;
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t tcpcsum(const uint8_t* Frame) {
    const uint8_t* ip = Frame + kEthernetHeader;
    const size_t headerLength = 4u * (ip[0] & 0x0F);
    const uint16_t tcpLength = static_cast<uint16_t>(readBe16(ip + 2) - headerLength);
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);  // source and destination address
    pseudo[8] = 0;
    pseudo[9] = kProtocolTcp;
    const uint16_t length = htons(tcpLength);
    std::memcpy(pseudo + 10, &length, sizeof length);
    const uint16_t pseudoSum = static_cast<uint16_t>(~in_cksum(pseudo, sizeof pseudo, 0));
    return in_cksum(ip + headerLength, tcpLength, pseudoSum);
}

uint16_t tcp6csum(const uint8_t* Frame) {
    const uint8_t* ip = Frame + kEthernetHeader;
    const uint16_t tcpLength = readBe16(ip + 4);
    uint8_t pseudo[40];
    std::memcpy(pseudo, ip + 8, 32);  // source and destination address
    const uint32_t length = htonl(tcpLength);
    std::memcpy(pseudo + 32, &length, sizeof length);
    pseudo[36] = pseudo[37] = pseudo[38] = 0;
    pseudo[39] = kProtocolTcp;
    const uint16_t pseudoSum = static_cast<uint16_t>(~in_cksum(pseudo, sizeof pseudo, 0));
    return in_cksum(ip + kIpv6Header, tcpLength, pseudoSum);
}

PacketSnoop::PacketSnoop(HostCache& cache, bool debug)
    : Debug(debug), Cache(cache), MessageBuffer(kMaxDnsMessage) {
    if (Debug) {
        syslog(LOG_DEBUG, "PacketSnoop: constructing instance");
    }
}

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
    if (Debug) {
        syslog(LOG_DEBUG,
               "PacketSnoop: Successfully opened AF_PACKET SOCK_RAW with ETH_P_ALL on interface %s",
               Interface.c_str());
    }
    return Sock;
}

bool PacketSnoop::Close() {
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
        close(Sock);
        Sock = -1;
    }
}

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
        auto* descriptor = reinterpret_cast<tpacket_block_desc*>(block);
        if ((__atomic_load_n(&descriptor->hdr.bh1.block_status, __ATOMIC_ACQUIRE) &
             TP_STATUS_USER) == 0) {
            if (handled == 0 && Debug) {
                syslog(LOG_DEBUG, "PacketSnoop: Packet is not yet handed over to user-space");
            }
            break;
        }
        handleBlock(block);
        __atomic_store_n(&descriptor->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        __sync_synchronize();
        CurrentBlock = (CurrentBlock + 1) % BlockCount;
        ++handled;
    }
    return handled == 0;
}

void PacketSnoop::handleBlock(uint8_t* block) {
    const auto* descriptor = reinterpret_cast<const tpacket_block_desc*>(block);
    const uint32_t packets = descriptor->hdr.bh1.num_pkts;
    size_t offset = descriptor->hdr.bh1.offset_to_first_pkt;
    for (uint32_t i = 1; i <= packets; ++i) {
        // The kernel writes the ring; still, nothing is read outside the block.
        if (offset + sizeof(tpacket3_hdr) > BlockSize) {
            break;
        }
        const auto* header = reinterpret_cast<const tpacket3_hdr*>(block + offset);
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Processing packet %u of %u", i, packets);
        }
        if (offset + header->tp_mac + header->tp_snaplen <= BlockSize) {
            Parse(block + offset + header->tp_mac, header->tp_snaplen, header->tp_status);
        }
        const uint32_t next = header->tp_next_offset;
        __sync_synchronize();
        if (next == 0) {
            break;
        }
        offset += next;
    }
}

void PacketSnoop::Parse(const uint8_t* Frame, uint32_t Length, uint32_t Status) {
    if (Debug) {
        syslog(LOG_DEBUG, "Parsing packet on interface %d", IfIndex);
    }
    const auto truncated = [this, Length]() {
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Received frame of %u octets, shorter than its headers",
                   Length);
        }
    };
    if (Length < kEthernetHeader) {
        truncated();
        return;
    }
    const uint16_t etherType = readBe16(Frame + 12);
    const uint8_t* ip = Frame + kEthernetHeader;
    const uint32_t ipLength = Length - kEthernetHeader;  // octets captured from the IP header on

    unsigned headerLength;
    unsigned totalLength;
    unsigned payloadLength;
    uint8_t protocol;
    std::string sourceText;
    std::string destinationText;
    Tins::IPv4Address source4;
    Tins::IPv6Address source6;
    Tins::IPv4Address destination4;
    Tins::IPv6Address destination6;
    const bool ipv4 = etherType == kEtherTypeIpv4;

    if (ipv4) {
        if (ipLength < 20) {
            truncated();
            return;
        }
        headerLength = 4u * (ip[0] & 0x0F);
        if (headerLength < 20) {
            if (Debug) {
                syslog(LOG_DEBUG, "PacketSnoop: Received packet with invalid IP header length: %u",
                       headerLength);
            }
            return;
        }
        if (headerLength > ipLength) {
            truncated();
            return;
        }
        if (in_cksum(ip, headerLength, 0) != 0) {
            if (Debug) {
                syslog(LOG_DEBUG, "PacketSnoop: Received packet with invalid IP checksum");
            }
            return;
        }
        totalLength = readBe16(ip + 2);
        if (totalLength < headerLength) {
            if (Debug) {
                syslog(LOG_DEBUG,
                       "PacketSnoop: Received packet with packet length %u smaller than header "
                       "length %u",
                       totalLength, headerLength);
            }
            return;
        }
        payloadLength = static_cast<uint16_t>(totalLength - headerLength);
        if (payloadLength < kTcpHeader) {
            if (Debug) {
                syslog(LOG_DEBUG,
                       "PacketSnoop: Received packet with payload length %u smaller than TCP "
                       "header length %zu",
                       payloadLength, kTcpHeader);
            }
            return;
        }
        if (totalLength > ipLength) {
            truncated();
            return;
        }
        if ((readBe16(ip + 6) & 0x2000) != 0) {
            syslog(LOG_NOTICE,
                   "PacketSnoop: Fragmented IPv4 packets are not supported, discarding");
            return;
        }
        protocol = ip[9];
        uint32_t address;
        std::memcpy(&address, ip + 12, sizeof address);
        source4 = Tins::IPv4Address(address);
        std::memcpy(&address, ip + 16, sizeof address);
        destination4 = Tins::IPv4Address(address);
        sourceText = source4.to_string();
        destinationText = destination4.to_string();
    } else if (etherType == kEtherTypeIpv6) {
        if (ipLength < kIpv6Header) {
            truncated();
            return;
        }
        payloadLength = readBe16(ip + 4);
        protocol = ip[6];
        if (protocol != kProtocolTcp && protocol != kProtocolUdp) {
            syslog(LOG_INFO,
                   "PacketSnoop: Sorry, only support for IPv6 without optional headers for now %u",
                   protocol);
            return;
        }
        if (payloadLength > ipLength - kIpv6Header) {
            truncated();
            return;
        }
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, ip + 8, text, sizeof text) == nullptr) {
            syslog(LOG_ERR, "PacketSnoop: Received packet with invalid source IPv6 address");
            return;
        }
        sourceText = text;
        if (inet_ntop(AF_INET6, ip + 24, text, sizeof text) == nullptr) {
            syslog(LOG_ERR, "PacketSnoop: Received packet with invalid source IPv6 address");
            return;
        }
        destinationText = text;
        source6 = Tins::IPv6Address(ip + 8);
        destination6 = Tins::IPv6Address(ip + 24);
        headerLength = kIpv6Header;
        totalLength = 0;
    } else {
        syslog(LOG_INFO, "PacketSnoop: Received packet with unsupported protocol %u", etherType);
        return;
    }

    const MacAddress sourceMac(std::span<const uint8_t, 6>(Frame + 6, 6));
    if (Debug) {
        syslog(LOG_DEBUG,
               "PacketSnoop: Parsing %s packet from %s to %s, protocol %u, packet size %u, header "
               "length %u payload length %u  from MAC %s",
               ipv4 ? "IPv4" : "IPv6", sourceText.c_str(), destinationText.c_str(), protocol,
               totalLength, headerLength, payloadLength, sourceMac.str().c_str());
    }
    const uint8_t* transport = ip + headerLength;

    if (protocol == kProtocolTcp) {
        if (payloadLength < kTcpHeader) {
            truncated();
            return;
        }
        const unsigned tcpHeaderLength = 4u * (transport[12] >> 4);
        if (payloadLength < tcpHeaderLength || tcpHeaderLength < kTcpHeader) {
            if (Debug) {
                syslog(LOG_DEBUG,
                       "PacketSnoop: Received packet with IP packet length < ip header + tcp "
                       "header");
            }
            return;
        }
        // A segment the router sends itself is captured before its checksum is filled in.
        const bool checksumSettled =
            (Status & (TP_STATUS_CSUMNOTREADY | TP_STATUS_CSUM_VALID)) != 0;
        if (!checksumSettled && (ipv4 ? tcpcsum(Frame) : tcp6csum(Frame)) != 0) {
            if (Debug) {
                syslog(LOG_DEBUG, "PacketSnoop: Received packet with invalid TCP checksum");
            }
            return;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: TCP source port %u, dest port %u, headersize %u",
                   readBe16(transport), readBe16(transport + 2),
                   static_cast<unsigned>(kEthernetHeader + headerLength));
        }
        const auto segmentLength = static_cast<uint16_t>(payloadLength);
        if (ipv4) {
            parseTcp(transport, segmentLength, sourceMac, sourceText, source4, destination4);
        } else {
            parseTcp(transport, segmentLength, sourceMac, sourceText, source6, destination6);
        }
        return;
    }
    if (protocol != kProtocolUdp) {
        syslog(LOG_ERR, "PacketSnoop: Received packet with protocol other than TCP or UDP");
        return;
    }
    if (payloadLength < kUdpHeader) {
        truncated();
        return;
    }
    const uint16_t sourcePort = readBe16(transport);
    const uint16_t destinationPort = readBe16(transport + 2);
    if (Debug) {
        syslog(LOG_DEBUG, "PacketSnoop: UDP source port %u, dest port %u, header size %u",
               sourcePort, destinationPort,
               static_cast<unsigned>(kEthernetHeader + headerLength + kUdpHeader));
    }
    const uint8_t* payload = transport + kUdpHeader;
    const unsigned length = payloadLength - kUdpHeader;
    if (sourcePort == kDnsPort || destinationPort == kDnsPort) {
        parseDnsPacket(payload, length, sourceMac, sourceText, IfIndex);
    } else if (sourcePort == kDhcpServerPort || sourcePort == kDhcpClientPort ||
               destinationPort == kDhcpServerPort || destinationPort == kDhcpClientPort) {
        parseDhcpv4UdpPacket(payload, length);
    } else {
        syslog(LOG_WARNING,
               "PacketSnoop: Received packet with UDP source port %u, destination port %u",
               sourcePort, destinationPort);
    }
}

void PacketSnoop::parseTcp(const uint8_t* Segment, uint16_t Length, const MacAddress& SourceMac,
                           const std::string& SourceText, const auto& Source,
                           const auto& Destination) {
    const uint16_t sourcePort = readBe16(Segment);
    const uint16_t destinationPort = readBe16(Segment + 2);
    if (sourcePort != kDnsPort && destinationPort != kDnsPort) {
        syslog(LOG_WARNING,
               "PacketSnoop: Received packet with unexpected TCP ports: source %u, destination %u",
               sourcePort, destinationPort);
        return;
    }
    std::shared_ptr<TcpSnoop> stream =
        getTcpSnoopInstance(Source, sourcePort, Destination, destinationPort);
    if ((Segment[13] & 0x05) != 0) {  // FIN or RST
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
        stream = std::make_shared<TcpSnoop>(Debug);
        if (Debug) {
            syslog(LOG_DEBUG, "Creating TcpSnoop shared pointer at %p",
                   static_cast<void*>(stream.get()));
        }
        if (!addTcpSnoopInstance(Source, sourcePort, Destination, destinationPort, stream)) {
            return;
        }
    }
    const bool complete = stream->addPacket(Segment, Length, kStreamTimeout);
    if (stream->Overflowed) {
        clearTcpSnoopInstance(Source, sourcePort, Destination, destinationPort);
        return;
    }
    if (!complete) {
        return;
    }
    // A stream may carry several messages, pipelined; each complete one is parsed.
    while (const uint16_t length = stream->getDnsMessage(MessageBuffer.data())) {
        parseDnsPacket(MessageBuffer.data(), length, SourceMac, SourceText, IfIndex);
    }
}

void PacketSnoop::parseDnsPacket(const uint8_t* Data, unsigned int Length,
                                 const MacAddress& SourceMac, const std::string& SourceIp,
                                 int InterfaceIndex) {
    if (Length < 12) {
        syslog(LOG_WARNING, "PacketSnoop: Received DNS packet smaller than 12 bytes");
        return;
    }
    Tins::DNS::queries_type questions;
    Tins::DNS::resources_type answers;
    uint16_t id;
    bool response;
    uint16_t additional;
    // libtins would loop for ever on a name whose compression pointer points at itself.
    if (!DnsMessageCheck::namesAreSound(Data, Length)) {
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Malformed DNS packet");
        }
        return;
    }
    try {
        const Tins::DNS message(Data, Length);
        id = message.id();
        response = message.type() == Tins::DNS::RESPONSE;
        additional = message.additional_count();
        questions = message.queries();
        answers = message.answers();
    } catch (const std::exception&) {
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Malformed DNS packet");
        }
        return;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "PacketSnoop: Query ID: %u on interface %u", id,
               static_cast<unsigned>(InterfaceIndex));
        syslog(LOG_DEBUG, "PacketSnoop: Questions: %u Answers: %u Additional answers: %u",
               static_cast<unsigned>(questions.size()), static_cast<unsigned>(answers.size()),
               additional);
    }
    const auto& interfaces = Cache.Interfaces;
    const auto index = static_cast<unsigned>(InterfaceIndex);
    const bool lan = interfaces.LanMap.count(index) != 0;
    const bool wan = interfaces.WanMap.count(index) != 0;

    // A query is a message with QR clear, whatever its additional section holds (stub
    // resolvers put an EDNS OPT record into every query).
    if (lan && !response) {
        for (const auto& question : questions) {
            try {
                if (Debug) {
                    syslog(LOG_DEBUG, "PacketSnoop: Question %u : %s %u %u", id,
                           question.dname().c_str(), static_cast<unsigned>(question.query_class()),
                           static_cast<unsigned>(question.query_type()));
                }
                if (const auto host = Cache.FindOrCreateHostByMac(SourceMac, "", SourceIp)) {
                    host->addorupdateDnsQueryList(question.dname());
                }
                if (Debug) {
                    syslog(LOG_DEBUG, "PacketSnoop: Adding FQDN %s to DnsQueryList for %s",
                           question.dname().c_str(), SourceIp.c_str());
                }
            } catch (const std::exception&) {
                // This question is skipped; the next one is tried.
            }
        }
        return;
    }
    if (wan && !response) {
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Adding query with ID %d to DnsQueryCache", id);
        }
        Cache.addorupdateDnsQueryCache(id);
        return;
    }
    if (!wan || answers.empty()) {
        return;  // an answer seen on the LAN, or an interface that is neither
    }
    if (!Cache.inDnsQueryCache(id)) {
        syslog(LOG_WARNING, "PacketSnoop: No matching entry in DnsQueryCache for %u", id);
        return;
    }
    constexpr time_t kExpiry = 604800;  // the caches keep a record at least their minimum
    for (const auto& answer : answers) {
        try {
            const uint16_t type = answer.query_type();
            if (type == Tins::DNS::OPT) {
                if (Debug) {
                    syslog(LOG_DEBUG, "PacketSnoop: RR OPT");
                }
                continue;
            }
            if (Debug) {
                syslog(LOG_DEBUG, "PacketSnoop: Answer %u : %-24s %5u %u %u", 1u,
                       answer.dname().c_str(), answer.ttl(), answer.query_class(), type);
            }
            if (type == Tins::DNS::A) {
                if (Debug) {
                    syslog(LOG_DEBUG, "PacketSnoop: A record: %s", answer.data().c_str());
                }
                Cache.addorupdateDnsIpCache(answer.dname(), Tins::IPv4Address(answer.data()),
                                            kExpiry);
            } else if (type == Tins::DNS::AAAA) {
                const Tins::IPv6Address address(answer.data());
                Cache.addorupdateDnsIpCache(answer.dname(), address, kExpiry);
                if (Debug) {
                    syslog(LOG_DEBUG, "PacketSnoop: AAAA record: %s", address.to_string().c_str());
                }
            } else if (type == Tins::DNS::CNAME) {
                Cache.addorupdateDnsCnameCache(answer.dname(), answer.data(), kExpiry);
                if (Debug) {
                    syslog(LOG_DEBUG, "PacketSnoop: CNAME record: %s", answer.data().c_str());
                }
            } else if (Debug) {
                syslog(LOG_DEBUG, "PacketSnoop: unhandled resource record: %s",
                       answer.data().c_str());
            }
        } catch (const std::exception&) {
            // A record whose data is not what its type says is passed over.
        }
    }
}

void PacketSnoop::parseDhcpv4UdpPacket(const uint8_t* Data, unsigned int Length) {
    try {
        const Tins::DHCP message(Data, Length);
        uint8_t type = 0;
        try {
            type = message.type();
        } catch (const Tins::option_not_found&) {
            // BOOTP without a message type: not reported.
        }
        const std::string address = message.yiaddr().to_string();
        const auto hardware = message.chaddr();
        const MacAddress mac(std::span<const uint8_t, 6>(hardware.begin(), 6));
        std::string hostname;
        try {
            hostname = message.hostname();
        } catch (const Tins::option_not_found&) {
        }
        std::string vendor;
        if (const auto* option = message.search_option(Tins::DHCP::VENDOR_CLASS_IDENTIFIER)) {
            vendor.assign(reinterpret_cast<const char*>(option->data_ptr()), option->data_size());
        }
        // DISCOVER, REQUEST, ACK and INFORM: bits 0, 2, 4 and 7 over (type - 1).
        if (type >= 1 && type <= 8 && ((0x95u >> (type - 1)) & 1u) != 0) {
            Cache.AddDhcpRequest(address, mac, hostname, vendor);
        } else if (Debug) {
            syslog(LOG_DEBUG,
                   "Ignoring DHCPv4 packets if they are not DISCOVER, REQUEST, ACK or INFORM");
        }
    } catch (const Tins::malformed_packet&) {
        if (Debug) {
            syslog(LOG_DEBUG, "PacketSnoop: Malformed DHCPv4 packet");
        }
    } catch (const std::exception&) {
        syslog(LOG_ERR, "PacketSnoop: DHCPv4 exception");
    }
}

namespace {

template <typename Address>
bool addStream(PacketSnoop& snoop, PacketSnoop::StreamTable<Address>& table, size_t& count,
               bool& limitLogged, const Address& src, uint16_t srcPort, const Address& dst,
               uint16_t dstPort, std::shared_ptr<TcpSnoop> stream) {
    if (auto* slot = findSlot(table, src, srcPort, dst, dstPort)) {
        *slot = std::move(stream);
        return true;
    }
    if (count >= PacketSnoop::kMaxStreams) {
        snoop.pruneTcpSnoopInstances(false);
    }
    if (count >= PacketSnoop::kMaxStreams) {
        if (!limitLogged) {
            syslog(LOG_WARNING,
                   "PacketSnoop: %zu TCP streams of DNS are tracked already, not tracking more",
                   PacketSnoop::kMaxStreams);
            limitLogged = true;
        }
        return false;
    }
    if (snoop.Debug) {
        syslog(LOG_DEBUG, "Adding TcpSnoop shared pointer at %p", static_cast<void*>(stream.get()));
    }
    table[src][srcPort][dst][dstPort] = std::move(stream);
    ++count;
    return true;
}

}  // namespace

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

bool PacketSnoop::addTcpSnoopInstance(const Tins::IPv4Address& Src, uint16_t SrcPort,
                                      const Tins::IPv4Address& Dst, uint16_t DstPort,
                                      std::shared_ptr<TcpSnoop> Snoop) {
    return addStream(*this, TcpSnoopsV4, StreamsV4, StreamLimitLogged, Src, SrcPort, Dst, DstPort,
                     std::move(Snoop));
}

bool PacketSnoop::addTcpSnoopInstance(const Tins::IPv6Address& Src, uint16_t SrcPort,
                                      const Tins::IPv6Address& Dst, uint16_t DstPort,
                                      std::shared_ptr<TcpSnoop> Snoop) {
    return addStream(*this, TcpSnoopsV6, StreamsV6, StreamLimitLogged, Src, SrcPort, Dst, DstPort,
                     std::move(Snoop));
}

void PacketSnoop::clearTcpSnoopInstance(const Tins::IPv4Address& Src, uint16_t SrcPort,
                                        const Tins::IPv4Address& Dst, uint16_t DstPort) {
    if (auto* slot = findSlot(TcpSnoopsV4, Src, SrcPort, Dst, DstPort)) {
        slot->reset();
    }
}

void PacketSnoop::clearTcpSnoopInstance(const Tins::IPv6Address& Src, uint16_t SrcPort,
                                        const Tins::IPv6Address& Dst, uint16_t DstPort) {
    if (auto* slot = findSlot(TcpSnoopsV6, Src, SrcPort, Dst, DstPort)) {
        slot->reset();
    }
}

uint32_t PacketSnoop::pruneTcpSnoopInstances(bool All) {
    const time_t now = Clock::now();
    const uint32_t removed4 = pruneTable(TcpSnoopsV4, All, now);
    const uint32_t removed6 = pruneTable(TcpSnoopsV6, All, now);
    StreamsV4 -= removed4;
    StreamsV6 -= removed6;
    StreamLimitLogged = false;
    return removed4 + removed6;
}
