// One mDNS datagram through the mDNS parser (and with it the bounded DNS reader).

#include <cstddef>
#include <cstdint>
#include <span>

#include "sources/MdnsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const Parsed<MdnsHost> parsed = parseMdnsMessage(std::span<const uint8_t>(Data, Size), false);
    (void)parsed;
    return 0;
}
