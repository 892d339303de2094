// One conntrack netlink event: a whole netlink message as the kernel sends it to the NEW and
// UPDATE groups.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sources/ConntrackFlow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const Parsed<ConntrackFlow> parsed = parseConntrackEvent(std::span<const uint8_t>(Data, Size));
    if (parsed.ok()) {
        static_cast<void>(parsed.Value.Source.str());
        static_cast<void>(parsed.Value.Destination.str());
    }
    return 0;
}
