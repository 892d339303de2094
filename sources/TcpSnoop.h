#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

/// One stored TCP payload of a stream.
struct TcpSegment {
    uint16_t Length = 0;    ///< payload octets
    uint32_t StartSeq = 0;  ///< sequence number of the first payload octet
    uint32_t EndSeq = 0;    ///< StartSeq + Length
    std::vector<uint8_t> Data;
};

/// What the streams of one capture may hold together. Every stream that is attached to it
/// charges the heap its stored octets take (and kSegmentCost per stored segment) here and to the
/// share of its client address, and gives them back as they are handed out, dropped or destroyed,
/// so Used is always the sum of what the attached streams hold. A segment that would take the
/// capture beyond Limit, or its client beyond ShareLimit, stores nothing: one device holding
/// streams with gaps can use up its own share but never the others'.
struct TcpReassemblyBudget {
    /// What the streams of one client address hold.
    struct Share {
        size_t Bytes = 0;    ///< octets charged by its streams
        size_t Streams = 0;  ///< streams attached to it that exist
    };
    /// Octets all streams of a capture hold at most.
    static constexpr size_t kDefaultLimit = 4 * 1024 * 1024;

    size_t Limit = kDefaultLimit;
    size_t ShareLimit = kDefaultLimit / 8;  ///< octets the streams of one client hold at most
    size_t Used = 0;                        ///< octets charged by all attached streams
};

/// One direction of one TCP connection to or from port 53: stores the segments in sequence
/// order and hands out each complete length-prefixed DNS message (several may follow each
/// other on one stream). Stored segments never overlap: a retransmission adds only the octets
/// not stored yet. Holds at most kMaxBufferedBytes octets ahead of NextSeq in at most
/// kMaxSegments segments; a stream that would hold more drops everything and reports
/// Overflowed, so that its owner removes it. A stream whose SYN was not seen stores nothing.
class TcpSnoop {
public:
    /// One DNS message of the largest length with its prefix: what one message needs held.
    /// (Data pipelined behind such a message within the same window overflows the stream.)
    static constexpr uint32_t kMaxBufferedBytes = 65535 + 2;
    /// Stored segments a stream may hold at once; bounds the bookkeeping that tiny segments
    /// would otherwise cost. Contiguous data is merged, so normal streams hold a few.
    static constexpr size_t kMaxSegments = 64;
    /// Octets a stored segment is charged on top of its payload: its share of the bookkeeping.
    static constexpr uint32_t kSegmentCost = 128;

    /// Orders sequence numbers modulo 2^32 (a before b when b lies less than 2^31 ahead), so
    /// that a stream may wrap around 0. Valid because all stored starts lie within
    /// kMaxBufferedBytes of NextSeq.
    struct SequenceOrder {
        bool operator()(uint32_t a, uint32_t b) const;
    };

    std::map<uint32_t, TcpSegment, SequenceOrder> Segments;  ///< by StartSeq; not handed out
    uint32_t NextSeq = 0;  ///< sequence number of the first octet not yet handed out
    /// Octets at the start of the first stored segment already handed out; that segment then
    /// starts at NextSeq - LengthOffset. 0 when the first segment starts at or after NextSeq.
    uint16_t LengthOffset = 0;
    uint16_t MessageLength = 0;  ///< length of the current message, its prefix taken; 0 if unread
    uint32_t BufferedBytes = 0;  ///< payload octets stored and not yet handed out
    time_t Expires;              ///< the stream may be pruned once now is later than this
    bool Debug;
    bool Overflowed = false;  ///< the stream exceeded its bounds, was emptied and stays empty
    bool SynSeen = false;     ///< a SYN started the stream; before it nothing is stored
    uint32_t InitialSeq = 0;  ///< sequence number of that SYN
    /// The capacity of the buffers of Segments (handed-out octets included until their
    /// segment goes) plus kSegmentCost per segment: what the stream has charged to its budget.
    uint32_t ChargedBytes = 0;
    /// The last addPacket stored less than it was offered because the budget was spent.
    bool BudgetRefused = false;
    std::shared_ptr<TcpReassemblyBudget> Budget;        ///< null: only the stream's own bounds
    std::shared_ptr<TcpReassemblyBudget::Share> Share;  ///< of the client; may be null

    explicit TcpSnoop(bool Debug);
    /// A stream that charges what it stores to Budget and to its client's Share (counted
    /// among its streams while this stream exists).
    TcpSnoop(bool Debug, std::shared_ptr<TcpReassemblyBudget> Budget,
             std::shared_ptr<TcpReassemblyBudget::Share> Share);
    /// Gives back what the stream has charged.
    ~TcpSnoop();
    TcpSnoop(const TcpSnoop&) = delete;
    TcpSnoop& operator=(const TcpSnoop&) = delete;

    /// Takes one segment: Segment points at the TCP header, SegmentLength is the header plus
    /// payload, all of it readable and nothing beyond it read. A segment that stores octets
    /// keeps the stream alive for Timeout seconds; one that stores nothing (no payload, a
    /// retransmission, a refusal of the budget) leaves Expires alone. A SYN with another initial
    /// sequence number than the one seen starts the stream afresh. True when a message may be
    /// complete now (getDnsMessage tells); false for a segment without payload, a malformed header,
    /// nothing new, a refusal of the budget, or an overflow.
    bool addPacket(const uint8_t* Segment, uint16_t SegmentLength, long Timeout);

    /// Copies the next complete DNS message (without its prefix) into Buffer, which has room
    /// for 65535 octets; returns its length, or 0 when none is complete (also while a gap is
    /// open). Hands out one message per call; empty messages are skipped.
    uint16_t getDnsMessage(uint8_t* Buffer);
};
