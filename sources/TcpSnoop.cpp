#include "sources/TcpSnoop.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/Clock.h"

namespace {

/// Seconds a new stream lives before its first segment refreshes it.
constexpr long kInitialTimeout = 120;
constexpr uint16_t kMinHeaderLength = 20;
constexpr uint16_t kMaxSegmentLength = 65535;

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;

/// How far Seq lies ahead of From (negative: behind), modulo 2^32.
int64_t distance(uint32_t From, uint32_t Seq) {
    return static_cast<int32_t>(Seq - From);
}

unsigned flag(uint8_t Flags, uint8_t Bit) {
    return (Flags & Bit) != 0 ? 1 : 0;
}

/// Charges Cost octets to the stream and its budget; false (and nothing charged) when the
/// capture's budget or the client's share cannot take them.
bool charge(TcpSnoop& Stream, uint32_t Cost) {
    if (Stream.Budget) {
        TcpReassemblyBudget& budget = *Stream.Budget;
        if (Cost > budget.Limit - std::min(budget.Limit, budget.Used) ||
            (Stream.Share &&
             Cost > budget.ShareLimit - std::min(budget.ShareLimit, Stream.Share->Bytes))) {
            Stream.BudgetRefused = true;
            return false;
        }
        budget.Used += Cost;
        if (Stream.Share) {
            Stream.Share->Bytes += Cost;
        }
    }
    Stream.ChargedBytes += Cost;
    return true;
}

/// Charges Cost octets whatever the limits: what an allocator gave beyond what was asked.
void chargeAnyway(TcpSnoop& Stream, uint32_t Cost) {
    if (Stream.Budget) {
        Stream.Budget->Used += Cost;
        if (Stream.Share) {
            Stream.Share->Bytes += Cost;
        }
    }
    Stream.ChargedBytes += Cost;
}

/// Makes Data hold Extra more octets without another allocation, charging what its
/// capacity grows by (the capacity is what the heap holds, not the size); false, and
/// nothing changed, when the budget refuses. A buffer grows to at least twice its size,
/// so that appending segment by segment does not copy the stream over and over.
bool reserveFor(TcpSnoop& Stream, std::vector<uint8_t>& Data, uint32_t Extra) {
    const size_t needed = Data.size() + Extra;
    const size_t capacity = Data.capacity();
    if (needed <= capacity) {
        return true;
    }
    const size_t grown =
        Data.empty() ? needed : std::max(needed, std::min<size_t>(kMaxSegmentLength, 2 * capacity));
    if (!charge(Stream, static_cast<uint32_t>(grown - capacity))) {
        return false;
    }
    Data.reserve(grown);
    if (Data.capacity() > grown) {
        chargeAnyway(Stream, static_cast<uint32_t>(Data.capacity() - grown));
    }
    return true;
}

/// Gives Cost charged octets back.
void release(TcpSnoop& Stream, uint32_t Cost) {
    Stream.ChargedBytes -= Cost;
    if (Stream.Budget) {
        Stream.Budget->Used -= Cost;
        if (Stream.Share) {
            Stream.Share->Bytes -= Cost;
        }
    }
}

/// Forgets everything stored and the message being read.
void empty(TcpSnoop& Stream) {
    Stream.Segments.clear();
    release(Stream, Stream.ChargedBytes);
    Stream.BufferedBytes = 0;
    Stream.LengthOffset = 0;
    Stream.MessageLength = 0;
}

void overflow(TcpSnoop& Stream) {
    if (Stream.Debug) {
        syslog(LOG_DEBUG, "TcpSnoop: stream exceeds %u octets or %zu segments, dropping it",
               TcpSnoop::kMaxBufferedBytes, TcpSnoop::kMaxSegments);
    }
    empty(Stream);
    Stream.Overflowed = true;
}

/// Stores Length octets that begin at Seq right after Before (which ends at Seq) or, when
/// Before is null or full, as a segment of their own in front of Next. Returns the segment
/// that now ends the piece, or null when the segment limit is reached or the budget refuses
/// the piece (BudgetRefused tells which); then nothing of it is stored.
TcpSegment* storePiece(TcpSnoop& Stream, TcpSegment* Before,
                       std::map<uint32_t, TcpSegment, TcpSnoop::SequenceOrder>::iterator Next,
                       uint32_t Seq, const uint8_t* Data, uint32_t Length) {
    if (Before != nullptr && Length <= static_cast<uint32_t>(kMaxSegmentLength - Before->Length)) {
        if (!reserveFor(Stream, Before->Data, Length)) {
            return nullptr;
        }
        Stream.BufferedBytes += Length;
        Before->Data.insert(Before->Data.end(), Data, Data + Length);
        Before->Length = static_cast<uint16_t>(Before->Length + Length);
        Before->EndSeq += Length;
        return Before;
    }
    if (Stream.Segments.size() >= TcpSnoop::kMaxSegments ||
        !charge(Stream, TcpSnoop::kSegmentCost)) {
        return nullptr;
    }
    TcpSegment piece;
    if (!reserveFor(Stream, piece.Data, Length)) {
        release(Stream, TcpSnoop::kSegmentCost);
        return nullptr;
    }
    Stream.BufferedBytes += Length;
    piece.Length = static_cast<uint16_t>(Length);
    piece.StartSeq = Seq;
    piece.EndSeq = Seq + Length;
    piece.Data.assign(Data, Data + Length);
    return &Stream.Segments.emplace_hint(Next, Seq, std::move(piece))->second;
}

/// Stores the octets of [Seq, Seq + Length) that are ahead of NextSeq and not stored yet.
/// Returns the number of octets added; overflows the stream when they would end more than
/// kMaxBufferedBytes beyond NextSeq, or need more than kMaxSegments segments. When the budget
/// refuses a piece, what was stored before it stays and the rest is left to a retransmission.
uint32_t store(TcpSnoop& Stream, uint32_t Seq, const uint8_t* Data, uint32_t Length) {
    int64_t begin = distance(Stream.NextSeq, Seq);
    const int64_t end = begin + Length;
    if (end <= 0) {
        if (Stream.Debug) {
            syslog(LOG_DEBUG, "TcpSnoop: segment %u lies before the stream position %u, dropped",
                   Seq, Stream.NextSeq);
        }
        return 0;
    }
    if (begin < 0) {  // partly handed out already: keep what is new
        Data += -begin;
        begin = 0;
    }
    if (end > TcpSnoop::kMaxBufferedBytes) {
        overflow(Stream);
        return 0;
    }

    // Start at the stored segment that overlaps the new octets, or else the first one after
    // them; Before is a stored segment ending exactly where the next new piece begins.
    auto next = Stream.Segments.upper_bound(Stream.NextSeq + static_cast<uint32_t>(begin));
    TcpSegment* before = nullptr;
    if (next != Stream.Segments.begin()) {
        const auto previous = std::prev(next);
        const int64_t previousEnd = distance(Stream.NextSeq, previous->second.EndSeq);
        if (previousEnd > begin) {
            next = previous;
        } else if (previousEnd == begin) {
            before = &previous->second;
        }
    }

    uint32_t added = 0;
    int64_t cursor = begin;
    while (cursor < end) {
        int64_t pieceEnd = end;
        if (next != Stream.Segments.end()) {
            const int64_t nextStart = distance(Stream.NextSeq, next->second.StartSeq);
            if (nextStart <= cursor) {  // already stored: skip over it
                cursor = distance(Stream.NextSeq, next->second.EndSeq);
                before = &next->second;
                ++next;
                continue;
            }
            pieceEnd = std::min(end, nextStart);
        }
        const auto pieceLength = static_cast<uint32_t>(pieceEnd - cursor);
        before = storePiece(Stream, before, next, Stream.NextSeq + static_cast<uint32_t>(cursor),
                            Data + (cursor - begin), pieceLength);
        if (before == nullptr) {
            if (Stream.BudgetRefused) {
                return added;
            }
            overflow(Stream);
            return 0;
        }
        added += pieceLength;
        cursor = pieceEnd;
    }
    return added;
}

/// Whether Count octets follow NextSeq in the stored segments without a gap.
bool contiguous(const TcpSnoop& Stream, uint32_t Count) {
    if (Stream.BufferedBytes < Count) {
        return false;
    }
    uint32_t expected = Stream.NextSeq - Stream.LengthOffset;
    uint32_t available = 0;
    uint16_t skipped = Stream.LengthOffset;
    for (const auto& [start, segment] : Stream.Segments) {
        if (start != expected) {
            return false;
        }
        available += segment.Length - skipped;
        if (available >= Count) {
            return true;
        }
        skipped = 0;
        expected = segment.EndSeq;
    }
    return false;
}

/// Copies Count octets from NextSeq on into Out and hands them out: used-up segments go,
/// NextSeq moves on. Count octets must be contiguous.
void take(TcpSnoop& Stream, uint8_t* Out, uint32_t Count) {
    while (Count > 0) {
        const auto first = Stream.Segments.begin();
        const uint32_t available = first->second.Length - Stream.LengthOffset;
        const uint32_t taken = std::min(available, Count);
        std::memcpy(Out, first->second.Data.data() + Stream.LengthOffset, taken);
        Out += taken;
        Count -= taken;
        Stream.NextSeq += taken;
        Stream.BufferedBytes -= taken;
        if (taken == available) {
            release(Stream,
                    static_cast<uint32_t>(first->second.Data.capacity()) + TcpSnoop::kSegmentCost);
            Stream.Segments.erase(first);
            Stream.LengthOffset = 0;
        } else {
            Stream.LengthOffset = static_cast<uint16_t>(Stream.LengthOffset + taken);
        }
    }
}

}  // namespace

bool TcpSnoop::SequenceOrder::operator()(uint32_t a, uint32_t b) const {
    return static_cast<int32_t>(a - b) < 0;
}

TcpSnoop::TcpSnoop(bool debug) : Expires(Clock::now() + kInitialTimeout), Debug(debug) {
    if (Debug) {
        syslog(LOG_DEBUG, "Constructing TcpSnoop instance");
    }
}

TcpSnoop::TcpSnoop(bool debug, std::shared_ptr<TcpReassemblyBudget> budget,
                   std::shared_ptr<TcpReassemblyBudget::Share> share)
    : TcpSnoop(debug) {
    Budget = std::move(budget);
    Share = std::move(share);
    if (Share) {
        ++Share->Streams;
    }
}

TcpSnoop::~TcpSnoop() {
    release(*this, ChargedBytes);
    if (Share) {
        --Share->Streams;
    }
}

bool TcpSnoop::addPacket(const uint8_t* Segment, uint16_t SegmentLength, long Timeout) {
    BudgetRefused = false;
    if (Segment == nullptr || SegmentLength < kMinHeaderLength) {
        return false;
    }
    uint32_t seq;
    std::memcpy(&seq, Segment + 4, sizeof(seq));
    seq = ntohl(seq);
    const auto headerLength = static_cast<uint16_t>(4 * (Segment[12] >> 4));
    const uint8_t flags = Segment[13];
    if (headerLength < kMinHeaderLength || headerLength > SegmentLength) {
        return false;
    }

    if ((flags & kSyn) != 0 && (!SynSeen || seq != InitialSeq)) {
        // The first SYN, or one of a new connection on the same addresses and ports; a
        // retransmitted SYN changes nothing.
        empty(*this);
        SynSeen = true;
        InitialSeq = seq;
        NextSeq = seq + 1;
    }
    if (headerLength == SegmentLength) {
        return false;
    }
    if (Debug) {
        syslog(LOG_DEBUG,
               "TcpSnoop: Parsing packet of size %u (header %u), sequence number %u, flags fin: "
               "%u, syn %u, rst %u, push %u, ack %u",
               static_cast<unsigned>(SegmentLength), static_cast<unsigned>(headerLength), seq,
               flag(flags, kFin), flag(flags, kSyn), flag(flags, kRst), flag(flags, kPsh),
               flag(flags, kAck));
    }
    if (!SynSeen || Overflowed) {
        return false;
    }
    // The SYN itself takes one sequence number: data sent with it starts after it.
    const uint32_t payloadSeq = (flags & kSyn) != 0 ? seq + 1 : seq;
    const uint32_t added = store(*this, payloadSeq, Segment + headerLength,
                                 static_cast<uint32_t>(SegmentLength - headerLength));
    if (added == 0) {
        return false;
    }
    Expires = Clock::now() + Timeout;
    return BufferedBytes >= (MessageLength == 0 ? 2u : MessageLength);
}

uint16_t TcpSnoop::getDnsMessage(uint8_t* Buffer) {
    if (Overflowed) {
        return 0;
    }
    for (;;) {
        if (MessageLength == 0) {
            if (!contiguous(*this, 2)) {
                return 0;
            }
            uint8_t prefix[2];
            take(*this, prefix, sizeof(prefix));
            const auto length = static_cast<uint16_t>((prefix[0] << 8) | prefix[1]);
            if (Debug) {
                syslog(LOG_DEBUG, "TcpSnoop: DNS Message length %u", static_cast<unsigned>(length));
            }
            if (length == 0) {
                continue;  // an empty message has nothing to hand out
            }
            MessageLength = length;
        }
        if (!contiguous(*this, MessageLength)) {
            return 0;
        }
        const uint16_t length = MessageLength;
        take(*this, Buffer, length);
        MessageLength = 0;
        return length;
    }
}
