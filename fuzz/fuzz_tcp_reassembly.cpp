// Fuzz target of the reassembly of DNS over TCP. The input is a sequence of segments, each a
// 2-octet big-endian length and that many octets from the TCP header on; they are fed to one
// stream in order, and every complete message is drained after each. Beyond not crashing, it
// checks the stream's bounds: never more than kMaxBufferedBytes held in kMaxSegments segments,
// stored segments never overlapping, a handed-out message never longer than the buffer, and
// the budget the stream charges (small here, so that refusals happen) always exactly what it
// stores, within the budget's limit, and all of it given back when the stream goes.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "sources/TcpSnoop.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void checkBounds(const TcpSnoop& stream, const TcpReassemblyBudget& budget) {
    check(stream.BufferedBytes <= TcpSnoop::kMaxBufferedBytes);
    check(stream.Segments.size() <= TcpSnoop::kMaxSegments);
    uint32_t stored = 0;
    size_t capacity = 0;
    const TcpSegment* previous = nullptr;
    for (const auto& [start, segment] : stream.Segments) {
        check(start == segment.StartSeq && segment.Data.size() == segment.Length);
        check(segment.EndSeq == segment.StartSeq + segment.Length);
        if (previous != nullptr) {
            check(static_cast<int32_t>(segment.StartSeq - previous->EndSeq) >= 0);
        }
        stored += segment.Length;
        capacity += segment.Data.capacity();
        previous = &segment;
    }
    check(stored - stream.LengthOffset == stream.BufferedBytes);
    check(stream.ChargedBytes == capacity + stream.Segments.size() * TcpSnoop::kSegmentCost);
    check(budget.Used == stream.ChargedBytes && budget.Used <= budget.Limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    auto budget = std::make_shared<TcpReassemblyBudget>();
    budget->Limit = 70000;
    auto owned = std::make_unique<TcpSnoop>(false, budget, nullptr);
    TcpSnoop& stream = *owned;
    std::vector<uint8_t> message(65535);
    size_t offset = 0;
    while (Size - offset >= 2) {
        const size_t length = static_cast<size_t>(Data[offset] << 8 | Data[offset + 1]);
        offset += 2;
        if (length > Size - offset) {
            break;
        }
        // An exact copy, so that a read past the segment is caught.
        const std::vector<uint8_t> segment(Data + offset, Data + offset + length);
        offset += length;
        stream.addPacket(segment.data(), static_cast<uint16_t>(segment.size()), 120);
        checkBounds(stream, *budget);
        while (const uint16_t got = stream.getDnsMessage(message.data())) {
            check(got <= message.size());
            checkBounds(stream, *budget);
        }
    }
    owned.reset();
    check(budget->Used == 0);
    return 0;
}
