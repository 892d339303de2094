// One SSDP datagram through the header parser. The values taken must be what a header line
// can give: no line break, no blank or tab at either end, no more than the bound of discovery
// texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sources/DiscoveryParsers.h"
#include "sources/DiscoveryText.h"

namespace {

void checkValue(const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos ||
        value.size() > DiscoveryText::kMaxOctets) {
        std::abort();
    }
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                           value.back() == '\t')) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const Parsed<SsdpHost> parsed =
        parseSsdpHeaders(std::string_view(reinterpret_cast<const char*>(Data), Size), false);
    checkValue(parsed.Value.Server);
    checkValue(parsed.Value.Location);
    checkValue(parsed.Value.UserAgent);
    if (parsed.ok() == (parsed.Value.Server.empty() && parsed.Value.Location.empty() &&
                        parsed.Value.UserAgent.empty())) {
        std::abort();
    }
    return 0;
}
