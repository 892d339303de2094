// Fuzz target of the DHCP reader: the input is one UDP payload. Beyond not crashing and not
// reading outside it, a message taken holds texts no longer than one option can carry.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sources/DhcpMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const DhcpMessage message = readDhcpMessage(std::span<const uint8_t>(Data, Size));
    if (message.ok() && (message.Hostname.size() > 255 || message.Vendor.size() > 255)) {
        __builtin_trap();
    }
    if (!message.ok() && (!message.Hostname.empty() || !message.Vendor.empty())) {
        __builtin_trap();
    }
    return 0;
}
