// One UPnP description document body through the description parser. Every text taken must
// lie on one line of the body and fit the bound of discovery texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sources/DiscoveryParsers.h"
#include "sources/DiscoveryText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string_view body(reinterpret_cast<const char*>(Data), Size);
    const SsdpDescription description = parseDescription(body);
    for (const std::optional<std::string>* field :
         {&description.FriendlyName, &description.Manufacturer, &description.ManufacturerUrl,
          &description.ModelName, &description.ModelUrl, &description.DeviceType,
          &description.SerialNumber}) {
        if (*field && (field->value().find_first_of("\r\n") != std::string::npos ||
                       field->value().size() > DiscoveryText::kMaxOctets ||
                       body.find(field->value()) == std::string_view::npos)) {
            std::abort();
        }
    }
    SsdpHost host;
    description.applyTo(host);
    return 0;
}
