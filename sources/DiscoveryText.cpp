#include "sources/DiscoveryText.h"

#include "base/DropCounters.h"

namespace {

/// A UTF-8 character has at most three continuation octets after its first one.
constexpr size_t kMaxContinuations = 3;

bool isContinuation(unsigned char Octet) {
    return (Octet & 0xC0) == 0x80;
}

}  // namespace

size_t DiscoveryText::keptLength(std::string_view Text, size_t Max) {
    if (Text.size() <= Max) {
        return Text.size();
    }
    // Text[Max] is the first octet dropped. When it continues a character, the octet that
    // began that character stands at most three octets before it and goes with it.
    if (!isContinuation(static_cast<unsigned char>(Text[Max]))) {
        return Max;
    }
    for (size_t back = 1; back <= kMaxContinuations && back <= Max; ++back) {
        const auto octet = static_cast<unsigned char>(Text[Max - back]);
        if (isContinuation(octet)) {
            continue;
        }
        // A first octet of a longer character; after an ASCII one the run is no character.
        return octet >= 0xC0 ? Max - back : Max;
    }
    return Max;
}

std::string DiscoveryText::bounded(std::string_view Text, const char* Counter) {
    const size_t kept = keptLength(Text);
    if (kept < Text.size()) {
        DropCounters::bump(Counter);
    }
    return std::string(Text.substr(0, kept));
}
