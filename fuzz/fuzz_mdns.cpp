// One mDNS datagram through the mDNS parser (and with it the bounded DNS reader). Every text
// taken fits the bound of discovery texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "sources/DiscoveryText.h"
#include "sources/MdnsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const Parsed<MdnsHost> parsed = parseMdnsMessage(std::span<const uint8_t>(Data, Size), false);
    const MdnsHost& host = parsed.Value;
    for (const std::string* text : {&host.Hostname, &host.Os, &host.Hw, &host.DeviceUrl,
                                    &host.Manufacturer, &host.ModelName}) {
        if (text->size() > DiscoveryText::kMaxOctets) {
            std::abort();
        }
    }
    return 0;
}
