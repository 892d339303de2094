#include "sources/DhcpMessage.h"

#include <cstdio>
#include <cstring>

#include "sources/DiscoveryText.h"

namespace {

constexpr size_t kYiaddrOffset = 16;
constexpr size_t kChaddrOffset = 28;
constexpr size_t kCookieOffset = 236;
// The options begin right after the four cookie octets: 236 + 4 = 240. This is also the shortest
// length accepted.
constexpr size_t kOptionsOffset = 240;
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};

constexpr uint8_t kOptionPad = 0;
constexpr uint8_t kOptionHostname = 12;
constexpr uint8_t kOptionMessageType = 53;
constexpr uint8_t kOptionVendorClass = 60;
constexpr uint8_t kOptionEnd = 255;

/// The counter of every text cut to DiscoveryText::kMaxOctets.
constexpr const char* kTextCut = "dhcp.text-cut";

}  // namespace

const char* dhcpDropName(DhcpDrop Reason) {
    switch (Reason) {
        case DhcpDrop::None:
            return "dhcp.none";
        case DhcpDrop::Short:
            return "dhcp.short";
        case DhcpDrop::BadCookie:
            return "dhcp.bad-cookie";
        case DhcpDrop::TruncatedOption:
            return "dhcp.truncated-option";
    }
    return "dhcp.unknown";
}

bool DhcpMessage::describesClient() const {
    // DISCOVER, REQUEST, ACK and INFORM: bits 0, 2, 4 and 7 over (type - 1).
    return Type >= 1 && Type <= 8 && ((0x95u >> (Type - 1)) & 1u) != 0;
}

std::string DhcpMessage::yiaddrText() const {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", Yiaddr[0], Yiaddr[1], Yiaddr[2], Yiaddr[3]);
    return text;
}

DhcpMessage readDhcpMessage(std::span<const uint8_t> Wire) {
    DhcpMessage message;
    const size_t length = Wire.size();
    if (length < kOptionsOffset) {
        message.Drop = DhcpDrop::Short;
        return message;
    }
    const uint8_t* data = Wire.data();
    if (std::memcmp(data + kCookieOffset, kCookie, sizeof kCookie) != 0) {
        message.Drop = DhcpDrop::BadCookie;
        return message;
    }
    std::memcpy(message.Yiaddr.data(), data + kYiaddrOffset, message.Yiaddr.size());
    std::memcpy(message.Chaddr.data(), data + kChaddrOffset, message.Chaddr.size());

    bool typeSeen = false;
    bool hostnameSeen = false;
    bool vendorSeen = false;
    size_t offset = kOptionsOffset;
    // Every step moves at least one octet on: the walk ends within the message.
    while (offset < length) {
        const uint8_t code = data[offset];
        if (code == kOptionEnd) {
            break;
        }
        if (code == kOptionPad) {
            ++offset;
            continue;
        }
        const size_t start = offset + 2;
        if (length - offset < 2 || data[offset + 1] > length - start) {
            // A dropped message says nothing: what was read before the fault goes too.
            DhcpMessage dropped;
            dropped.Drop = DhcpDrop::TruncatedOption;
            return dropped;
        }
        const size_t optionLength = data[offset + 1];
        const auto* value = reinterpret_cast<const char*>(data + start);
        if (code == kOptionMessageType && !typeSeen) {
            typeSeen = true;
            message.Type = optionLength == 1 ? data[start] : 0;
        } else if (code == kOptionHostname && !hostnameSeen) {
            hostnameSeen = true;
            message.Hostname = DiscoveryText::bounded({value, optionLength}, kTextCut);
        } else if (code == kOptionVendorClass && !vendorSeen) {
            vendorSeen = true;
            message.Vendor = DiscoveryText::bounded({value, optionLength}, kTextCut);
        }
        offset = start + optionLength;
    }
    return message;
}
