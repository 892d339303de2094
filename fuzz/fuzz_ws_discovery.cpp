// One WS-Discovery datagram through the answer parser. The texts taken must lie on one line,
// before the first zero octet, and fit the bound of discovery texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sources/DiscoveryParsers.h"
#include "sources/DiscoveryText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const Parsed<WsDiscoveryHost> parsed =
        parseWsDiscoveryMessage(std::string_view(reinterpret_cast<const char*>(Data), Size), false);
    for (const std::string* text : {&parsed.Value.Types, &parsed.Value.XAddrs}) {
        if (text->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
            text->size() > DiscoveryText::kMaxOctets) {
            std::abort();
        }
    }
    if (parsed.ok() == (parsed.Value.Types.empty() && parsed.Value.XAddrs.empty())) {
        std::abort();
    }
    return 0;
}
