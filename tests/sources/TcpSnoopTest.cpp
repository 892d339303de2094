/*
 * Feeds hand-built TCP segments to TcpSnoop and checks which DNS messages come out, after which
 * segment, and what the stream keeps stored meanwhile. The helpers build both sides of that
 * comparison: framed makes the stream octets, tcpSegment, offer and drain carry them through the
 * stream, and expectedMessages gives what must come back. The tests read the stream's own fields,
 * such as NextSeq, Segments and ChargedBytes, so changing what one of them means breaks the
 * checks. A stream needs a SYN before its data, and the first data octet has the SYN's sequence
 * number plus one. The budget tests let several streams share one TcpReassemblyBudget and compare
 * its totals with what the streams hold.
 */
#include "sources/TcpSnoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "tests/support/TestSupport.h"

using vornel::test::LogCapture;

namespace {

using Bytes = std::vector<uint8_t>;

// Bits of the TCP flags octet, which tcpSegment writes at index 13 of the header.
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
// Seconds, the unit of the pinned clock that the expiry test adds its timeouts to.
constexpr long kTimeout = 120;

/// A TCP segment from port 40000 to 53: a 20-octet header whose data offset field says
/// OffsetWords, followed by OptionBytes octets of options (by default what the offset claims)
/// and the payload. The vector is exactly as long as the segment, so that reading past it is
/// caught by the address sanitizer.
Bytes tcpSegment(uint32_t seq, uint8_t flags, const Bytes& payload, uint8_t offsetWords = 5,
                 int optionBytes = -1) {
    // Eight offset words give 32 - 20 = 12 octets of options. Offsets below 5 would give a
    // negative count, so they yield none. Passing optionBytes explicitly lets the header claim a
    // length the segment does not have.
    if (optionBytes < 0) {
        optionBytes = std::max(0, offsetWords * 4 - 20);
    }
    // Fields not set below, among them the acknowledgement number and the checksum, stay 0.
    Bytes segment(20 + optionBytes, 0);
    segment[0] = 40000 >> 8;
    segment[1] = 40000 & 0xff;
    segment[3] = 53;
    // Network byte order: the shift runs 24, 16, 8, 0, so the highest octet lands at index 4.
    for (int i = 0; i < 4; ++i) {
        segment[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    }
    // The offset is the upper half of this octet, so 5 words become 0x50. Values above 15 would
    // not fit.
    segment[12] = static_cast<uint8_t>(offsetWords << 4);
    segment[13] = flags;
    segment[14] = 0xff;  // window
    segment[15] = 0xff;
    std::fill(segment.begin() + 20, segment.end(), 0x01);  // NOP options
    segment.insert(segment.end(), payload.begin(), payload.end());
    return segment;
}

bool offer(TcpSnoop& stream, const Bytes& segment, long timeout = kTimeout) {
    // The length is passed in 16 bits, so a segment must not exceed 65535 octets or the stream
    // would be told a shorter length than it has.
    return stream.addPacket(segment.data(), static_cast<uint16_t>(segment.size()), timeout);
}

/// Every message getDnsMessage hands out until it returns 0, copied out of a buffer of exactly
/// the promised 65535 octets.
std::vector<Bytes> drain(TcpSnoop& stream) {
    std::vector<Bytes> messages;
    Bytes buffer(65535);
    // A length of 0 ends the loop, so a zero-length message on the wire cannot show up here as an
    // empty entry. The buffer is reused on each round, which is why every message is copied out.
    while (const uint16_t length = stream.getDnsMessage(buffer.data())) {
        messages.emplace_back(buffer.begin(), buffer.begin() + length);
    }
    return messages;
}

/// Message content that differs between messages (by Tag) and along each message.
Bytes message(size_t length, unsigned tag) {
    Bytes content(length);
    for (size_t i = 0; i < length; ++i) {
        // i * 7 alone repeats every 256 octets; the i / 251 term breaks that period, so data
        // shifted by 256 octets does not compare equal. With tag 0, octet 0 is 0 but octet 256 is
        // 1792 + 1, stored as 1.
        content[i] = static_cast<uint8_t>(tag * 37 + i * 7 + i / 251);
    }
    return content;
}

/// The stream octets of messages of the given lengths, each behind its 2-octet prefix.
Bytes framed(const std::vector<size_t>& lengths) {
    Bytes stream;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // The prefix is big-endian: 300 becomes 0x01 0x2c. Lengths above 65535 would lose their
        // upper bits.
        stream.push_back(static_cast<uint8_t>(lengths[i] >> 8));
        stream.push_back(static_cast<uint8_t>(lengths[i] & 0xff));
        // The index is the tag, and empty messages use one up too. expectedMessages has to count
        // the same way: in {0, 12, 0} the 12-octet message has tag 1.
        const Bytes content = message(lengths[i], static_cast<unsigned>(i));
        stream.insert(stream.end(), content.begin(), content.end());
    }
    return stream;
}

/// The non-empty messages of framed(lengths), in order: what the stream must hand out.
std::vector<Bytes> expectedMessages(const std::vector<size_t>& lengths) {
    std::vector<Bytes> messages;
    for (size_t i = 0; i < lengths.size(); ++i) {
        if (lengths[i] != 0) {
            messages.push_back(message(lengths[i], static_cast<unsigned>(i)));
        }
    }
    return messages;
}

/// Octets [Begin, End) of Stream; the range must lie inside it.
Bytes slice(const Bytes& stream, size_t begin, size_t end) {
    EXPECT_LE(begin, end);
    EXPECT_LE(end, stream.size());
    // A failed EXPECT does not stop the function, so the range is clamped to keep the iterators
    // below valid.
    end = std::min(end, stream.size());
    begin = std::min(begin, end);
    return Bytes(stream.begin() + begin, stream.begin() + end);
}

using Cuts = std::vector<std::pair<size_t, size_t>>;  // [begin, end) of stream octets

/// [Begin, End) cut in order into pieces of Size octets (the last may be shorter).
Cuts inOrder(size_t begin, size_t end, size_t size) {
    Cuts cuts;
    // For 65537 octets in pieces of 1460 this makes 45 cuts; the last starts at 44 * 1460 = 64240
    // and holds 1297 octets.
    for (; begin < end; begin += size) {
        cuts.emplace_back(begin, std::min(end, begin + size));
    }
    return cuts;
}

/// Messages handed out after each of Count segments when all Messages come with the last.
std::vector<size_t> onlyAtLast(size_t count, size_t messages) {
    std::vector<size_t> done(count, 0);
    // Needs a count of at least 1, since back() of an empty vector is undefined. The counts are
    // running totals, hence the zeros before the last entry.
    done.back() = messages;
    return done;
}

/// Checks what every stream must keep true, whatever it was fed.
void expectConsistent(const TcpSnoop& stream) {
    // Reads the stream's fields without changing them, so it can run after any segment. Tests call
    // it after drain, when no complete message should be waiting.
    EXPECT_LE(stream.BufferedBytes, TcpSnoop::kMaxBufferedBytes);
    EXPECT_LE(stream.Segments.size(), TcpSnoop::kMaxSegments);
    if (stream.Overflowed) {
        EXPECT_TRUE(stream.Segments.empty());
        EXPECT_EQ(stream.BufferedBytes, 0u);
    }
    if (stream.Segments.empty()) {
        EXPECT_EQ(stream.BufferedBytes, 0u);
        EXPECT_EQ(stream.LengthOffset, 0);
        return;
    }
    // The signed difference orders sequence numbers across the wrap: with NextSeq at 0xFFFFFFF0,
    // sequence number 0x10 is 32 ahead, although it is the smaller number. It holds for distances
    // below 2^31.
    const auto ahead = [&](uint32_t seq) { return static_cast<int32_t>(seq - stream.NextSeq); };
    const TcpSegment& first = stream.Segments.begin()->second;
    // LengthOffset counts the octets at the front of the first segment that the stream position
    // has already passed. It must stay below that segment's length, because a segment used up
    // completely has to be gone from Segments.
    if (stream.LengthOffset > 0) {
        EXPECT_EQ(first.StartSeq, stream.NextSeq - stream.LengthOffset);
        EXPECT_LT(stream.LengthOffset, first.Length);
    } else {
        // Nothing of the first segment is used up yet: it starts at the stream position or beyond
        // it, behind a gap.
        EXPECT_GE(ahead(first.StartSeq), 0);
    }
    uint64_t stored = 0;
    // Lets the first segment pass the order check, even when it starts before NextSeq and its
    // distance is negative.
    int64_t previousEnd = INT64_MIN;
    for (const auto& [start, segment] : stream.Segments) {
        EXPECT_EQ(start, segment.StartSeq);
        EXPECT_GT(segment.Length, 0);
        EXPECT_EQ(segment.Data.size(), segment.Length);
        EXPECT_EQ(segment.EndSeq, segment.StartSeq + segment.Length);
        // Segments may touch but not overlap. The check walks the map in its own order, so that
        // order has to follow the stream even where sequence numbers wrap around 0.
        EXPECT_GE(ahead(segment.StartSeq), previousEnd) << "segments overlap or are out of order";
        previousEnd = ahead(segment.EndSeq);
        EXPECT_LE(previousEnd, static_cast<int64_t>(TcpSnoop::kMaxBufferedBytes));
        stored += segment.Length;
    }
    // Octets already passed still sit in the first segment's buffer but no longer count as
    // buffered. For example, a 44-octet segment whose first 34 octets are used up leaves 10 in
    // BufferedBytes.
    EXPECT_EQ(stored - stream.LengthOffset, stream.BufferedBytes);
}

class TcpSnoopTest : public vornel::test::PinnedClockTest {};

// Runs each case on a fresh stream and drains it after every segment, so that a message handed out
// too early or too late fails at the segment that caused it. Offsets in the cases count from the
// first data octet, which has sequence number isn + 1.
TEST_F(TcpSnoopTest, ReassemblesMessagesFromSegmentsInAnyOrder) {
    struct Case {
        std::string name;
        uint32_t isn;
        std::vector<size_t> lengths;    // messages on the stream
        Cuts segments;                  // in the order they arrive
        std::vector<size_t> doneAfter;  // messages handed out in all after each segment
    };
    // After a gap at the first octet, one-octet segments in order: merged as they come, they
    // stay far below the limit on stored segments.
    Cuts tiny = inOrder(1, 3002, 1);
    // The missing first octet of the prefix comes last. With it, 3001 + 1 segments cover the 3000
    // octets of the message and its prefix, and the message completes at once.
    tiny.emplace_back(0, 1);
    // Cuts count prefix octets too. For lengths 10, 20 and 30 the frames end at 12, 34 and 66, so
    // the cut {0, 44} completes two messages and holds the first 10 octets of the third; {44, 66}
    // completes it. In the wrap cases the sequence number reaches 0 at offset 15.
    const std::vector<Case> cases = {
        {"prefix 29 and 29 octets in one segment", 1000, {29}, {{0, 31}}, {1}},
        {"prefix and 10 octets, then the rest", 1000, {29}, {{0, 12}, {12, 31}}, {0, 1}},
        {"the same segment twice is stored once",
         1000,
         {29},
         {{0, 12}, {0, 12}, {12, 31}},
         {0, 0, 1}},
        {"segments out of order", 7, {40}, {{30, 42}, {12, 30}, {0, 12}}, {0, 0, 1}},
        {"two pipelined messages in one segment, a third split over the next",
         1000,
         {10, 20, 30},
         {{0, 44}, {44, 66}},
         {2, 3}},
        {"next prefix split over two segments", 1000, {10, 5}, {{0, 13}, {13, 19}}, {1, 2}},
        {"first prefix split over two segments", 1000, {10}, {{0, 1}, {1, 12}}, {0, 1}},
        {"prefix second half first", 1000, {10}, {{1, 12}, {0, 1}}, {0, 1}},
        {"a gap waits for the missing octets",
         1000,
         {30},
         {{0, 10}, {20, 32}, {10, 20}},
         {0, 0, 1}},
        {"a gap inside the prefix waits", 1000, {3, 4}, {{0, 6}, {7, 11}, {6, 7}}, {1, 1, 2}},
        {"overlapping retransmissions with other starts",
         1000,
         {30},
         {{0, 10}, {5, 20}, {15, 32}},
         {0, 0, 1}},
        {"one retransmission over several stored pieces and gaps",
         1000,
         {30},
         {{3, 5}, {10, 15}, {20, 25}, {0, 32}},
         {0, 0, 0, 1}},
        {"a retransmission ending inside a later piece",
         1000,
         {30},
         {{20, 32}, {0, 8}, {4, 25}},
         {0, 0, 1}},
        {"an old retransmission after the message is dropped",
         1000,
         {10, 10},
         {{0, 12}, {0, 12}, {12, 24}},
         {1, 1, 2}},
        {"a retransmission reaching back before the stream position",
         1000,
         {10, 10},
         {{0, 12}, {6, 18}, {0, 24}},
         {1, 1, 2}},
        {"sequence numbers wrap around 0", 0xFFFFFFF0u, {30, 30}, {{0, 20}, {20, 64}}, {0, 2}},
        {"out of order across the wrap",
         0xFFFFFFF0u,
         {30, 30},
         {{40, 64}, {10, 40}, {0, 10}},
         {0, 0, 2}},
        {"an empty message is skipped", 1000, {0, 12, 0}, {{0, 2}, {2, 18}}, {0, 1}},
        {"a message of 65535 octets in 1460-octet segments",
         1000,
         {65535},
         inOrder(0, 65537, 1460),
         onlyAtLast(45, 1)},
        {"one-octet segments behind a gap", 1000, {3000}, tiny, onlyAtLast(3002, 1)},
        {"a message of 65535 octets, its last octets first",
         1000,
         {65535},
         {{65000, 65537}, {0, 65000}},
         {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes octets = framed(c.lengths);
        const Cuts& segments = c.segments;
        // Has to stop the test, because doneAfter is indexed by segment below.
        ASSERT_EQ(segments.size(), c.doneAfter.size());

        TcpSnoop stream(false);
        EXPECT_FALSE(offer(stream, tcpSegment(c.isn, kSyn, {})));
        // The SYN takes up one sequence number itself, so data starts one after it.
        EXPECT_EQ(stream.NextSeq, c.isn + 1);
        std::vector<Bytes> received;
        for (size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            const auto [begin, end] = segments[i];
            // The result is a promise in one direction only: false means drain must find nothing,
            // while true may still come without a message. Draining in both cases is what puts the
            // false answer to the test.
            const bool mayBeComplete =
                offer(stream, tcpSegment(c.isn + 1 + static_cast<uint32_t>(begin), kAck | kPsh,
                                         slice(octets, begin, end)));
            const auto messages = drain(stream);
            if (!mayBeComplete) {
                EXPECT_TRUE(messages.empty()) << "addPacket said no message was complete";
            }
            received.insert(received.end(), messages.begin(), messages.end());
            // received grows over the whole case, so it is compared with the running total, not
            // with the messages of this segment.
            EXPECT_EQ(received.size(), c.doneAfter[i]);
            expectConsistent(stream);
        }
        EXPECT_EQ(received, expectedMessages(c.lengths));
        EXPECT_TRUE(stream.Segments.empty());
        EXPECT_EQ(stream.BufferedBytes, 0u);
        // The position has moved past every prefix as well as the content, including those of
        // empty messages. The sum wraps in 32 bits just as the sequence numbers do.
        EXPECT_EQ(stream.NextSeq, c.isn + 1 + static_cast<uint32_t>(octets.size()));
    }
}

// Each case gives a fresh stream a SYN and then one segment placed exactly at the stream position,
// so that a refusal can only come from the header or from a missing payload.
TEST_F(TcpSnoopTest, MalformedOrEmptySegmentsStoreNothing) {
    const Bytes payload = framed({10});
    struct Case {
        std::string name;
        Bytes segment;
        bool stored;  // the payload is taken (and its message handed out)
    };
    // A header needs at least 5 words, and its claimed length must fit in the segment. Offset 6
    // with 3 octets of options claims 24 octets where 23 exist, one too many. The 13-octet case
    // has 0x50 at index 12, a plausible offset of 5, but ends before the flags octet.
    const std::vector<Case> cases = {
        {"data offset 4 (a 16-octet header)", tcpSegment(1001, kAck, payload, 4), false},
        {"data offset 0", tcpSegment(1001, kAck, payload, 0), false},
        {"header claims 60 octets of a 32-octet segment", tcpSegment(1001, kAck, payload, 15, 0),
         false},
        {"header claims one octet more than the segment", tcpSegment(1001, kAck, {}, 6, 3), false},
        {"header without payload", tcpSegment(1001, kAck, {}), false},
        {"header with options and no payload", tcpSegment(1001, kAck, {}, 15), false},
        {"13 octets, shorter than any header", Bytes(13, 0x50), false},
        {"header with 12 octets of options and payload", tcpSegment(1001, kAck, payload, 8), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpSnoop stream(false);
        offer(stream, tcpSegment(1000, kSyn, {}));
        // The payload is one whole message, so for a well-formed segment being stored and
        // reporting a possible message coincide.
        EXPECT_EQ(offer(stream, c.segment), c.stored);
        const auto messages = drain(stream);
        if (c.stored) {
            EXPECT_EQ(messages, expectedMessages({10}));
        } else {
            EXPECT_TRUE(messages.empty());
            EXPECT_TRUE(stream.Segments.empty());
            EXPECT_EQ(stream.BufferedBytes, 0u);
        }
        // A stored payload moves the position by 2 + 10 octets, to 1013; a refused one must leave
        // it at 1001.
        EXPECT_EQ(stream.NextSeq, c.stored ? 1001u + payload.size() : 1001u);
    }
}

// Collects what a stream hands out over a sequence of offers that differ in where, and whether, a
// SYN appears.
TEST_F(TcpSnoopTest, SynDecidesWhereTheStreamStarts) {
    struct Offer {
        uint32_t seq;
        uint8_t flags;
        Bytes payload;
    };
    const Bytes first = framed({29});
    const Bytes second = framed({12});
    struct Case {
        std::string name;
        std::vector<Offer> offers;
        std::vector<Bytes> expected;  // everything handed out, in order
    };
    // first is 31 octets long, so its second part starts at 1001 + 12 = 1013. In the
    // new-connection case that part arrives after the SYN at 5000 and must not complete the old
    // message. In the last case the SYN has the highest sequence number, so its data starts at 0.
    const std::vector<Case> cases = {
        {"no SYN seen: nothing, even at sequence number 0",
         {{0, kAck, first}, {1001, kAck, first}},
         {}},
        {"a SYN after stray segments starts the stream there",
         {{0, kAck, first}, {1000, kSyn, {}}, {1001, kAck, first}},
         expectedMessages({29})},
        {"a retransmitted SYN keeps what is stored",
         {{1000, kSyn, {}},
          {1001, kAck, slice(first, 0, 12)},
          {1000, kSyn, {}},
          {1013, kAck, slice(first, 12, 31)}},
         expectedMessages({29})},
        {"a SYN of a new connection drops the old stream",
         {{1000, kSyn, {}},
          {1001, kAck, slice(first, 0, 12)},
          {5000, kSyn, {}},
          {5001, kAck, second},
          {1013, kAck, slice(first, 12, 31)}},
         expectedMessages({12})},
        {"data sent with the SYN follows the SYN's own sequence number",
         {{1000, kSyn, first}},
         expectedMessages({29})},
        {"a SYN with a FIN-flagged payload after it",
         {{0xFFFFFFFFu, kSyn, {}}, {0, kFin, first}},
         expectedMessages({29})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpSnoop stream(false);
        std::vector<Bytes> received;
        for (const auto& o : c.offers) {
            offer(stream, tcpSegment(o.seq, o.flags, o.payload));
            const auto messages = drain(stream);
            received.insert(received.end(), messages.begin(), messages.end());
            expectConsistent(stream);
        }
        EXPECT_EQ(received, c.expected);
        // Without a SYN there is no known start, so data must not even be stored, let alone handed
        // out.
        if (!stream.SynSeen) {
            EXPECT_TRUE(stream.Segments.empty());
        }
    }
}

// Each case leaves the first octet of the stream out, so that no message can complete and drain
// the window. It then checks that the stream overflows at exactly the expected segment, or not at
// all.
TEST_F(TcpSnoopTest, OverflowEmptiesTheStreamForGood) {
    // The stream starts with a message of the largest length: until the first of its 65537
    // octets has arrived nothing can be handed out, so everything offered stays stored.
    const Bytes octets = framed({65535, 300});
    struct Case {
        std::string name;
        std::vector<std::pair<uint32_t, size_t>> segments;  // offset from ISN + 1, length
        int overflowAt;                                     // index of the segment; -1: never
    };
    // The window is 65537 octets, a prefix plus the largest message. An end of 64000 + 1537 just
    // fits; 64000 + 1538 does not. The loops below fill cases 3 and 4 by index, so their places in
    // this list matter.
    std::vector<Case> cases = {
        {"the whole window but its first octet, its end first", {{64000, 1537}, {1, 63999}}, -1},
        {"one octet beyond the window", {{64000, 1538}}, 0},
        {"a segment far ahead", {{1, 100}, {1000000, 10}}, 1},
        // The 47th segment, [64401, 65801), ends beyond 65537.
        {"octets ahead of a gap fill the window", {}, 46},
        // One-octet pieces with gaps between them, one more than a stream may hold.
        {"too many separate pieces", {}, static_cast<int>(TcpSnoop::kMaxSegments)},
    };
    // Starts at 1 to leave the first octet missing. The segments touch each other, so this case
    // fills the window by octets rather than by gaps.
    for (uint32_t begin = 1; begin < octets.size(); begin += 1400) {
        cases[3].segments.emplace_back(begin, 1400);
    }
    for (uint32_t i = 0; i <= TcpSnoop::kMaxSegments; ++i) {
        // Offsets 2, 4, 6 and so on leave one octet between the pieces, so they cannot be joined
        // and each takes a place of its own.
        cases[4].segments.emplace_back(2 * i + 2, 1);
    }

    // Offset 4095 has sequence number 0, so limits measured from the stream position must hold
    // across the wrap.
    constexpr uint32_t kIsn = 0xFFFFF000u;  // the window wraps around 0
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpSnoop stream(false);
        offer(stream, tcpSegment(kIsn, kSyn, {}));
        for (size_t i = 0; i < c.segments.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            const auto [offset, length] = c.segments[i];
            // Offsets beyond the prepared stream get filler octets. Their content does not matter,
            // because the segment is expected to overflow the stream.
            const Bytes payload =
                offset < octets.size()
                    ? slice(octets, offset, std::min(octets.size(), offset + length))
                    : Bytes(length, 0xab);
            const bool mayBeComplete = offer(stream, tcpSegment(kIsn + 1 + offset, kAck, payload));
            EXPECT_TRUE(drain(stream).empty());
            const bool overflowed = c.overflowAt >= 0 && static_cast<int>(i) >= c.overflowAt;
            // Stops the test on a mismatch, since the checks after the loop depend on which state
            // the stream is in.
            ASSERT_EQ(stream.Overflowed, overflowed);
            expectConsistent(stream);
            if (overflowed) {
                EXPECT_FALSE(mayBeComplete);
                break;
            }
        }
        if (c.overflowAt < 0) {
            // 1537 + 63999 = 65536 octets are stored, one short of the window: the missing first
            // octet.
            EXPECT_EQ(stream.BufferedBytes, TcpSnoop::kMaxBufferedBytes - 1);
            // The first octet completes the message.
            EXPECT_TRUE(offer(stream, tcpSegment(kIsn + 1, kAck, slice(octets, 0, 1))));
            EXPECT_EQ(drain(stream), std::vector<Bytes>{message(65535, 0)});
            continue;
        }
        // An overflowed stream takes nothing more, not even a message complete in itself.
        EXPECT_FALSE(offer(stream, tcpSegment(stream.NextSeq, kAck, framed({10}))));
        EXPECT_TRUE(drain(stream).empty());
        EXPECT_TRUE(stream.Segments.empty());
        EXPECT_EQ(stream.BufferedBytes, 0u);
    }
}

// Steps the clock before each segment and follows the expected expiry alongside the stream's own.
// The cases share one stream, so their order matters: each relies on what the earlier ones stored.
TEST_F(TcpSnoopTest, OnlyASegmentThatStoresOctetsRefreshesExpiry) {
    // A budget with room for the two segments of 31 and 29 octets and no more (nothing is
    // handed out here).
    auto budget = std::make_shared<TcpReassemblyBudget>();
    // The charge counts a buffer's capacity, not its length, so this limit has room for both
    // segments only if their buffers are allocated without slack.
    budget->Limit = 31 + 29 + 2 * TcpSnoop::kSegmentCost;
    TcpSnoop stream(false, budget, nullptr);
    // The constructor sets a first expiry of its own, before any segment has arrived.
    EXPECT_EQ(stream.Expires, kStart + 120);
    struct Case {
        std::string name;
        Bytes segment;
        long timeout;
        bool refreshes;
    };
    const std::vector<Case> cases = {
        {"SYN", tcpSegment(1000, kSyn, {}), 120, false},
        {"data", tcpSegment(1001, kAck, framed({29})), 120, true},
        {"the same data again", tcpSegment(1001, kAck, framed({29})), 30, false},
        {"header only", tcpSegment(1032, kAck, {}), 120, false},
        {"malformed header", tcpSegment(1032, kAck, framed({3}), 3), 60, false},
        {"too short for a header", Bytes(8, 0), 120, false},
        {"data behind a gap", tcpSegment(1100, kAck, Bytes(29, 7)), 60, true},
        {"data the budget refuses", tcpSegment(1200, kAck, Bytes(29, 7)), 120, false},
        {"the same SYN again", tcpSegment(1000, kSyn, {}), 120, false},
    };
    time_t now = kStart;
    time_t expires = stream.Expires;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The step makes a wrong refresh visible. The data in the second case comes at kStart +
        // 100 and moves the expiry to kStart + 220; the repeat at kStart + 150 with timeout 30
        // would give kStart + 180 if it counted.
        now += 50;
        Clock::pin(now);
        offer(stream, c.segment, c.timeout);
        if (c.refreshes) {
            expires = now + c.timeout;
        }
        EXPECT_EQ(stream.Expires, expires);
        // The flag describes the latest segment only: the SYN after the refused data has to clear
        // it. The comparison goes by the case's name, so both strings must stay the same.
        EXPECT_EQ(stream.BudgetRefused, c.name == "data the budget refuses");
    }
}

TEST_F(TcpSnoopTest, DebugFlagLogsSegmentsAndMessageLengths) {
    for (const bool debug : {true, false}) {
        SCOPED_TRACE(debug ? "debug" : "quiet");
        // Has to exist before the stream, whose constructor already logs a line.
        LogCapture capture;
        TcpSnoop stream(debug);
        offer(stream, tcpSegment(1000, kSyn, {}));
        offer(stream, tcpSegment(1001, kAck | kPsh, framed({29})));
        EXPECT_EQ(drain(stream).size(), 1u);
        const std::string logged = capture.text();
        if (debug) {
            EXPECT_NE(logged.find("Constructing TcpSnoop instance"), std::string::npos);
            // The size is the whole segment: 20 octets of header, 2 of prefix and 29 of message
            // make 51.
            EXPECT_NE(logged.find("TcpSnoop: Parsing packet of size 51 (header 20), sequence "
                                  "number 1001, flags fin: 0, syn 0, rst 0, push 1, ack 1"),
                      std::string::npos)
                << logged;
            EXPECT_NE(logged.find("TcpSnoop: DNS Message length 29"), std::string::npos);
        } else {
            EXPECT_EQ(logged, "");
        }
    }
}

// Feeds one stream at a time with random and often damaged segments, without predicting which
// messages come out. The checks are the invariants of expectConsistent and the meaning of
// addPacket's result.
TEST_F(TcpSnoopTest, RandomSegmentsKeepTheStreamConsistent) {
    // A fixed seed makes a failure repeatable, as the standard defines the sequence of mt19937.
    // Adding or removing a draw changes all input after it.
    std::mt19937 random(20240611);
    // n must not be 0, because it is the divisor.
    const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    auto stream = std::make_unique<TcpSnoop>(false);
    offer(*stream, tcpSegment(below(UINT32_MAX), kSyn, {}));
    size_t handedOut = 0;
    size_t overflows = 0;
    for (int i = 0; i < 5000; ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        // Mostly near the stream position, so that pieces overlap and messages complete;
        // sometimes anywhere at all.
        uint32_t seq = stream->NextSeq + below(3000) - 1000;
        if (below(20) == 0) {
            seq = static_cast<uint32_t>(random());
        }
        Bytes payload(below(20) == 0 ? below(65000) : below(400));
        for (auto& octet : payload) {
            // Small prefixes now and then, so that messages are found.
            octet = static_cast<uint8_t>(below(4) == 0 ? 0 : random());
        }
        const uint8_t offsetWords = below(10) == 0 ? static_cast<uint8_t>(below(16)) : 5;
        // About one segment in 50 is a plain SYN. The others get random flags with the SYN bit
        // cleared, since frequent SYNs would keep restarting the stream.
        const uint8_t flags = below(50) == 0 ? kSyn : static_cast<uint8_t>(random() & ~kSyn);
        // A third of the segments carry no options whatever the offset says, so a claimed header
        // can reach into the payload or past the end.
        Bytes segment = tcpSegment(seq, flags, payload, offsetWords, below(3) == 0 ? 0 : -1);
        if (segment.size() > 65535) {
            segment.resize(65535);
        }
        if (below(30) == 0) {
            // Cuts the segment to a random length from 0 up to its full size. The + 1 allows the
            // full size and keeps the divisor above 0 for an empty segment.
            segment.resize(below(static_cast<uint32_t>(segment.size()) + 1));
        }
        const bool mayBeComplete = offer(*stream, segment);
        const auto messages = drain(*stream);
        if (!mayBeComplete) {
            EXPECT_TRUE(messages.empty());
        }
        for (const auto& m : messages) {
            EXPECT_FALSE(m.empty());
        }
        handedOut += messages.size();
        expectConsistent(*stream);
        // Overflow is permanent, so going on with this stream would leave the remaining rounds
        // without effect.
        if (stream->Overflowed) {
            // The owner replaces an overflowed stream.
            ++overflows;
            stream = std::make_unique<TcpSnoop>(false);
            offer(*stream, tcpSegment(static_cast<uint32_t>(random()), kSyn, {}));
        }
    }
    // The input must reach the interesting paths, or the test shows nothing.
    EXPECT_GT(handedOut, 100u);
    EXPECT_GT(overflows, 10u);
}

// Unlike the random test above, this one knows the content, so it can demand that each message
// arrives once, complete and in order despite reordering and overlap.
TEST_F(TcpSnoopTest, ShuffledRetransmittedStreamYieldsEveryMessageInOrder) {
    std::mt19937 random(7);
    const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    // The first value makes sequence numbers wrap at offset 65535, inside the data; the second
    // stays far from the wrap.
    for (const uint32_t isn : {0xFFFF0000u, 1000u}) {
        SCOPED_TRACE("initial sequence number " + std::to_string(isn));
        std::vector<size_t> lengths;
        for (int i = 0; i < 300; ++i) {
            lengths.push_back(below(10) == 0 ? 0 : below(3000));
        }
        const Bytes octets = framed(lengths);

        // Cut the stream into segments and let each come late by up to 8 places; a third
        // come twice, cut anew, so that retransmissions overlap with other starts.
        Cuts cuts;
        for (size_t begin = 0; begin < octets.size();) {
            // Each cut holds 1 to 1460 octets, so the loop always moves on.
            const size_t end = std::min(octets.size(), begin + 1 + below(1460));
            cuts.emplace_back(begin, end);
            if (below(3) == 0) {
                // Limits the step back to begin, which would otherwise run below 0 near the start:
                // with begin 300 and a draw of 650, from is 0. The copy may also reach up to 699
                // octets beyond end and so bring new data early.
                const size_t from = begin - std::min<size_t>(begin, below(700));
                cuts.emplace_back(from, std::min(octets.size(), end + below(700)));
            }
            begin = end;
        }
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            // A swap reaches at most 8 places ahead, so no cut arrives more than 8 places early.
            // That keeps the data waiting behind a gap small. The min keeps the index inside the
            // list near its end.
            std::swap(cuts[i], cuts[std::min(cuts.size() - 1, i + below(9))]);
        }

        TcpSnoop stream(false);
        offer(stream, tcpSegment(isn, kSyn, {}));
        std::vector<Bytes> received;
        for (const auto& [begin, end] : cuts) {
            offer(stream, tcpSegment(isn + 1 + static_cast<uint32_t>(begin), kAck,
                                     slice(octets, begin, end)));
            const auto messages = drain(stream);
            received.insert(received.end(), messages.begin(), messages.end());
            // An overflow would lose messages for good and make the comparison below meaningless,
            // so the test stops here.
            ASSERT_FALSE(stream.Overflowed);
        }
        EXPECT_EQ(received, expectedMessages(lengths));
        EXPECT_TRUE(stream.Segments.empty());
        EXPECT_EQ(stream.NextSeq, isn + 1 + static_cast<uint32_t>(octets.size()));
    }
}

}  // namespace

namespace {

/// What a stream must have charged: the heap its segments' buffers hold and kSegmentCost per
/// segment.
uint64_t chargeOf(const TcpSnoop& stream) {
    uint64_t charge = 0;
    for (const auto& [start, segment] : stream.Segments) {
        // Uses capacity rather than size, because a buffer with slack occupies more heap than its
        // octets need.
        charge += segment.Data.capacity() + TcpSnoop::kSegmentCost;
    }
    return charge;
}

TEST_F(TcpSnoopTest, BudgetAccountingStaysExactThroughEverythingAStreamGoesThrough) {
    // Streams of two clients share one small budget; random segments, hand-outs, new SYNs,
    // overflows and destroyed streams all along. After every step the budget holds exactly
    // what the streams hold, within its limits, and nothing once they are gone.
    std::mt19937 random(20261224);
    const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    auto budget = std::make_shared<TcpReassemblyBudget>();
    // The two shares could take 50000 together, more than the common limit, so either limit can be
    // the one that refuses a segment.
    budget->Limit = 40000;
    budget->ShareLimit = 25000;
    std::vector<std::shared_ptr<TcpReassemblyBudget::Share>> shares = {
        std::make_shared<TcpReassemblyBudget::Share>(),
        std::make_shared<TcpReassemblyBudget::Share>()};
    std::vector<std::unique_ptr<TcpSnoop>> streams(6);
    // Streams 0, 2 and 4 belong to the first share, 1, 3 and 5 to the second. The stream count
    // check below spells out the same split.
    const auto shareOf = [](size_t index) { return index % 2; };
    size_t refusals = 0;
    for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const size_t index = below(static_cast<uint32_t>(streams.size()));
        auto& stream = streams[index];
        if (!stream || stream->Overflowed || below(200) == 0) {
            // The new stream is built before the assignment destroys the old one, so both exist
            // for a moment. The totals are compared only after the step, when the old stream's
            // charge must be gone.
            stream = std::make_unique<TcpSnoop>(false, budget, shares[shareOf(index)]);
            offer(*stream, tcpSegment(below(UINT32_MAX), kSyn, {}));
        }
        // Positions lie up to 19999 octets ahead, so most segments wait behind a gap and stay
        // charged. That is what brings the budget to its limits.
        const uint32_t seq = stream->NextSeq + below(20000);
        Bytes payload(below(1400) + 1);
        for (auto& octet : payload) {
            octet = static_cast<uint8_t>(below(8) == 0 ? 0 : random());
        }
        // A SYN in the middle of a stream can drop what is stored, which must give its charge
        // back.
        offer(*stream, tcpSegment(seq, below(100) == 0 ? kSyn : kAck, payload));
        refusals += stream->BudgetRefused ? 1 : 0;
        drain(*stream);

        uint64_t used = 0;
        std::vector<uint64_t> byShare(2, 0);
        for (size_t i = 0; i < streams.size(); ++i) {
            if (streams[i]) {
                // Checks the stream's own figure against its segments first, so a mismatch in the
                // sums below points to the budget or the share.
                ASSERT_EQ(streams[i]->ChargedBytes, chargeOf(*streams[i]));
                used += streams[i]->ChargedBytes;
                byShare[shareOf(i)] += streams[i]->ChargedBytes;
            }
        }
        ASSERT_EQ(budget->Used, used);
        ASSERT_LE(budget->Used, budget->Limit);
        for (size_t s = 0; s < shares.size(); ++s) {
            ASSERT_EQ(shares[s]->Bytes, byShare[s]);
            ASSERT_LE(shares[s]->Bytes, budget->ShareLimit);
            // Three streams per share, less those whose place is still empty. After the first step
            // one share counts 1 stream and the other 0. The offsets 2 and 4 assume six streams
            // split by shareOf.
            ASSERT_EQ(shares[s]->Streams, 3u - (streams[s].get() == nullptr ? 1u : 0u) -
                                              (streams[s + 2].get() == nullptr ? 1u : 0u) -
                                              (streams[s + 4].get() == nullptr ? 1u : 0u));
        }
    }
    EXPECT_GT(refusals, 0u) << "the budget was never reached; the test proves nothing";
    streams.clear();
    EXPECT_EQ(budget->Used, 0u);
    for (const auto& share : shares) {
        EXPECT_EQ(share->Bytes, 0u);
        EXPECT_EQ(share->Streams, 0u);
    }
}

TEST_F(TcpSnoopTest, RefusedSegmentIsStoredOnceTheBudgetHasRoom) {
    // The budget holds one segment of 102 octets. A stream waiting behind a gap holds it; a
    // second stream's segment is refused, whole and without harm to the stream, and its
    // retransmission is stored once the first stream is gone.
    const Bytes octets = framed({200});
    auto budget = std::make_shared<TcpReassemblyBudget>();
    budget->Limit = 102 + TcpSnoop::kSegmentCost;
    auto first = std::make_unique<TcpSnoop>(false, budget, nullptr);
    TcpSnoop second(false, budget, nullptr);
    offer(*first, tcpSegment(1000, kSyn, {}));
    offer(second, tcpSegment(5000, kSyn, {}));
    // Starts 100 octets after the stream position, so it cannot be handed out and keeps its charge
    // until the stream is destroyed.
    offer(*first, tcpSegment(1001 + 100, kAck, slice(octets, 100, 202)));
    EXPECT_TRUE(drain(*first).empty());
    EXPECT_FALSE(first->BudgetRefused);
    EXPECT_EQ(budget->Used, budget->Limit);

    const Bytes small = framed({20});
    // These 22 octets hold a complete message that could be handed out at once, yet they are
    // refused, because storing them needs room in the budget first.
    EXPECT_FALSE(offer(second, tcpSegment(5001, kAck, small)));
    EXPECT_TRUE(second.BudgetRefused);
    // A refusal is temporary, unlike an overflow: the stream must stay usable for the
    // retransmission.
    EXPECT_FALSE(second.Overflowed);
    EXPECT_TRUE(second.Segments.empty());
    EXPECT_EQ(second.ChargedBytes, 0u);

    // Destroying the stream is what returns its charge; nothing else in this test frees room.
    first.reset();
    EXPECT_EQ(budget->Used, 0u);
    EXPECT_TRUE(offer(second, tcpSegment(5001, kAck, small)));
    EXPECT_FALSE(second.BudgetRefused);
    EXPECT_EQ(drain(second), std::vector<Bytes>{message(20, 0)});
    EXPECT_EQ(budget->Used, 0u);  // handed out: given back
}

}  // namespace
