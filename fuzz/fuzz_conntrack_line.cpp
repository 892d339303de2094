// One line of /proc/net/nf_conntrack, as FlowTrack's file mode hands it over.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sources/ConntrackFlow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string_view line(reinterpret_cast<const char*>(Data), Size);
    const Parsed<ConntrackFlow> parsed = parseConntrackLine(line);
    if (parsed.ok()) {
        // The texts FlowTrack hands to the cache.
        static_cast<void>(parsed.Value.Source.str());
        static_cast<void>(parsed.Value.Destination.str());
    }
    return 0;
}
