#pragma once

#include <linux/if_packet.h>
#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/iDeviceInfoSource.h"
#include "inventory/HostCache.h"
#include "inventory/MacAddress.h"
#include "sources/DnsMessage.h"
#include "sources/FrameParser.h"
#include "sources/NatLookup.h"
#include "sources/TcpSnoop.h"

/// Captures one interface through an AF_PACKET socket with a memory-mapped TPACKET_V3 ring.
/// A kernel filter lets only DNS (TCP and UDP port 53) and DHCP (UDP 67, 68) through; this
/// source validates what remains, reassembles DNS over TCP, records the DNS names LAN devices
/// ask for and the answers that come back from upstream, and reports DHCP requests to the
/// host cache.
class PacketSnoop : public iDeviceInfoSource {
public:
    /// Source address, source port, destination address, destination port to one stream.
    template <typename Address>
    using StreamTable = std::map<
        Address,
        std::map<uint16_t, std::map<Address, std::map<uint16_t, std::shared_ptr<TcpSnoop>>>>>;

    /// Streams each table holds at most by default; a new stream in a full table evicts a
    /// batch of those that expire first.
    static constexpr size_t kDefaultMaxStreams = 1024;
    /// Seconds a TCP stream lives after its last segment.
    static constexpr long kStreamTimeout = 120;
    /// Seconds after its query that an answer conntrack knows no flow of is still taken as
    /// the router's: well inside the 30 seconds an unanswered UDP flow is tracked.
    static constexpr time_t kLatestUnverifiedAnswer = 20;

    int Sock = -1;
    bool Debug;
    HostCache& Cache;
    StreamTable<Tins::IPv4Address> TcpSnoopsV4;
    StreamTable<Tins::IPv6Address> TcpSnoopsV6;
    uint8_t* Ring = nullptr;  ///< start of the mapped ring
    unsigned RingSize = 0;
    unsigned CurrentBlock = 0;  ///< the block processEvent reads next
    unsigned BlockCount = 0;
    unsigned BlockSize = 0;
    unsigned RequestedBlocks = 64;
    int IfIndex = 0;            ///< captured interface; 0 for all
    std::string InterfaceName;  ///< as given to Open; "" for all
    /// Shared by the streams of both tables; its limits may be changed before streams exist.
    std::shared_ptr<TcpReassemblyBudget> Budget = std::make_shared<TcpReassemblyBudget>();
    /// Tells a LAN device's query behind NAT from the router's own; opened with the capture.
    NatLookup Nat;
    /// Streams each table holds at most (0: no cap).
    size_t MaxStreams = kDefaultMaxStreams;
    /// Streams of one client address (the end that is not port 53: the device the stream
    /// serves, whichever way it runs) each table holds at most, so that one device cannot
    /// fill the table for everyone else: an eighth of MaxStreams.
    size_t maxStreamsPerClient() const {
        return MaxStreams == 0 ? 0 : std::max<size_t>(1, MaxStreams / 8);
    }

    /// The ring's counters since the last read.
    struct CaptureStatistics {
        uint64_t Packets = 0;       ///< frames that passed the filter, dropped ones included
        uint64_t Drops = 0;         ///< frames lost because the ring was full
        uint64_t QueueFreezes = 0;  ///< times the ring filled up and the kernel stopped it
    };

    PacketSnoop(HostCache& Cache, bool Debug);
    ~PacketSnoop() override;
    PacketSnoop(const PacketSnoop&) = delete;
    PacketSnoop& operator=(const PacketSnoop&) = delete;

    int getFileHandle() override { return Sock; }
    /// Handles every ring block that is ready, oldest first. False when at least one block was
    /// handled, true when none was ready.
    bool processEvent(epoll_event& event) override;
    /// Opens the capture of Interface ("" for all interfaces); returns the socket. Throws
    /// std::system_error on failure.
    int Open(std::string Interface, unsigned int Parameter) override;
    /// Drops the streams, unmaps the ring, closes the socket; false on success.
    bool Close() override;
    void releaseFileHandle() override;

    /// Validates one frame of Length captured octets (from its Ethernet header) and hands its
    /// DNS or DHCP message on. Never reads past Length; drops what is malformed. Status is the
    /// ring's tp_status for the frame: a TCP checksum the kernel left to offload
    /// (TP_STATUS_CSUMNOTREADY, the router's own segments) or already verified
    /// (TP_STATUS_CSUM_VALID) is not checked again. PacketType is the frame's sll_pkttype:
    /// only a query the router sends (PACKET_OUTGOING) on a WAN interface awaits an answer,
    /// and only a frame that arrived can be one.
    void Parse(const uint8_t* Frame, uint32_t Length, uint32_t Status = 0,
               uint8_t PacketType = PACKET_HOST);

    /// One DNS message without length prefix, carried by Frame (its UDP datagram, or the TCP
    /// segment that completed it, which has the stream's 4-tuple), seen on IfIndex. Records
    /// the questions of a LAN query in its sender's DnsQueryList, remembers a query leaving
    /// on a WAN interface in DnsQueryCache, and feeds the records of a WAN answer that
    /// matches such a query, and belong to its question, into the DNS caches.
    void parseDnsPacket(const uint8_t* Data, unsigned int Length, const ParsedFrame& Frame,
                        int IfIndex);
    /// One DHCPv4 message (a UDP payload) carried by Frame, seen on IfIndex; the frame's
    /// source and direction tell the host cache whether it is the LAN server's ACK.
    void parseDhcpv4UdpPacket(const uint8_t* Data, unsigned int Length, const ParsedFrame& Frame);

    std::shared_ptr<TcpSnoop> getTcpSnoopInstance(const Tins::IPv4Address& Src, uint16_t SrcPort,
                                                  const Tins::IPv4Address& Dst, uint16_t DstPort);
    std::shared_ptr<TcpSnoop> getTcpSnoopInstance(const Tins::IPv6Address& Src, uint16_t SrcPort,
                                                  const Tins::IPv6Address& Dst, uint16_t DstPort);
    /// Stores the stream. A full table first loses its expired streams, then, when none has
    /// expired, a batch of those that would expire first ("tcp.streams-evicted").
    void addTcpSnoopInstance(const Tins::IPv4Address& Src, uint16_t SrcPort,
                             const Tins::IPv4Address& Dst, uint16_t DstPort,
                             std::shared_ptr<TcpSnoop> Snoop);
    void addTcpSnoopInstance(const Tins::IPv6Address& Src, uint16_t SrcPort,
                             const Tins::IPv6Address& Dst, uint16_t DstPort,
                             std::shared_ptr<TcpSnoop> Snoop);
    void clearTcpSnoopInstance(const Tins::IPv4Address& Src, uint16_t SrcPort,
                               const Tins::IPv4Address& Dst, uint16_t DstPort);
    void clearTcpSnoopInstance(const Tins::IPv6Address& Src, uint16_t SrcPort,
                               const Tins::IPv6Address& Dst, uint16_t DstPort);
    /// The prune period's work: removes cleared and expired streams (every stream with All)
    /// and the shares no stream uses, and lets the "table full" message be logged again;
    /// returns how many streams went.
    uint32_t pruneTcpSnoopInstances(bool All);

    /// Reads (and so resets) the kernel's counters of the capture ring and adds them to the
    /// named counters "capture.<interface>.packets", "capture.<interface>.drops",
    /// "capture.drops" and "capture.queue-freezes" ("all" for a capture of every interface),
    /// so that every loss of the ring shows in the prune's counter line. Called on the prune
    /// timer; nothing is read from a closed capture.
    CaptureStatistics readCaptureStatistics();

    /// Streams of Client (see maxStreamsPerClient) that exist.
    size_t clientStreamCount(const Tins::IPv4Address& Client) const;
    size_t clientStreamCount(const Tins::IPv6Address& Client) const;

    /// Streams held per table, cleared ones included until the next prune.
    size_t streamCountV4() const { return StreamsV4; }
    size_t streamCountV6() const { return StreamsV6; }

private:
    size_t StreamsV4 = 0;
    size_t StreamsV6 = 0;
    time_t LastFullPrune = 0;  ///< when a full table last looked for expired streams
    template <typename Address>
    using ShareMap = std::map<Address, std::shared_ptr<TcpReassemblyBudget::Share>>;
    ShareMap<Tins::IPv4Address> SharesV4;  ///< by client address
    ShareMap<Tins::IPv6Address> SharesV6;
    std::vector<uint8_t> MessageBuffer;  ///< one reassembled DNS message at a time

    ShareMap<Tins::IPv4Address>& sharesOf(const Tins::IPv4Address&) { return SharesV4; }
    ShareMap<Tins::IPv6Address>& sharesOf(const Tins::IPv6Address&) { return SharesV6; }
    /// Source address, source port, destination address, destination port of a stream.
    template <typename Address>
    using StreamKey = std::tuple<Address, uint16_t, Address, uint16_t>;
    /// A table's streams by expiry (a cleared slot's is 0), then 4-tuple: the order in which
    /// a prune finds the expired and a full table evicts, kept as streams come, are renewed
    /// and are cleared.
    template <typename Address>
    using StreamOrder = std::set<std::pair<time_t, StreamKey<Address>>>;
    StreamOrder<Tins::IPv4Address> OrderV4;
    StreamOrder<Tins::IPv6Address> OrderV6;
    StreamOrder<Tins::IPv4Address>& orderOf(const Tins::IPv4Address&) { return OrderV4; }
    StreamOrder<Tins::IPv6Address>& orderOf(const Tins::IPv6Address&) { return OrderV6; }
    /// Stores the stream in the table of its family, making room first when it is full.
    template <typename Address>
    void addStream(StreamTable<Address>& Table, size_t& Count, const Address& Src, uint16_t SrcPort,
                   const Address& Dst, uint16_t DstPort, std::shared_ptr<TcpSnoop> Stream);
    /// Clears the stream's slot; the slot goes with the next prune or eviction.
    template <typename Address>
    void clearStream(StreamTable<Address>& Table, const Address& Src, uint16_t SrcPort,
                     const Address& Dst, uint16_t DstPort);
    /// Removes cleared and expired streams (all with All) and unused shares, without
    /// touching the once-per-prune log flag.
    uint32_t removeStreams(bool All);
    /// Called by a full table: takes the cleared and expired streams from the front of the
    /// orders, at most once a second (streams expire by the second).
    void makeRoom();
    void handleBlock(uint8_t* Block);
    void parseTcp(const ParsedFrame& Frame);
    void streamSegment(const ParsedFrame& Frame, const auto& Source, const auto& Destination);
    void recordLanQuestions(const DnsMessage& Message, const ParsedFrame& Frame);
    /// Remembers a LAN device's query to a server other than the router.
    void rememberIfForwarded(const DnsMessage& Message, const ParsedFrame& Frame);
    /// Who sent the query Key that Frame carries out of the WAN, as far as the captures tell.
    DnsQueryOrigin originOf(const DnsQueryKey& Key, const ParsedFrame& Frame) const;
    /// Whether the answer Frame carries to the router's Query may be taken as the router's:
    /// its copy on the LAN may have been read since, and for a question a profile allows,
    /// conntrack is asked whether NAT hid a LAN device behind the router's address.
    DnsQueryOrigin confirmRouterOrigin(const DnsQueryKey& Key,
                                       const HostCache::PendingDnsQuery& Query,
                                       const ParsedFrame& Frame);
    /// The origin of a LAN device's query: trusted only when its server is.
    DnsQueryOrigin deviceQueryOrigin(const DnsQueryKey& Key) const;
    /// Stores the records of a trusted answer that its question leads to, as the question's.
    void recordAnswers(const DnsMessage& Message);
};
