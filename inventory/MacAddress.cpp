#include "inventory/MacAddress.h"

#include <cstdio>
#include <stdexcept>

MacAddress::MacAddress(uint64_t mac) : Mac(mac) {
    create_string();
}

MacAddress::MacAddress(std::span<const uint8_t, 6> bytes) {
    for (const uint8_t octet : bytes) {
        Mac = Mac << 8 | octet;
    }
    create_string();
}

MacAddress::MacAddress(const std::string& text) {
    set(text);
}

void MacAddress::set(const std::string& text) {
    // sscanf on c_str() stops at the terminating NUL, so it never reads past the string. Each
    // %hhx skips leading white space and keeps the low eight bits of the number it reads;
    // whatever follows the sixth number is ignored.
    uint8_t octets[6];
    const int converted = sscanf(text.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &octets[0],
                                 &octets[1], &octets[2], &octets[3], &octets[4], &octets[5]);
    if (converted != 6) {
        throw std::runtime_error("PacketSnoop: invalid mac address format " + text);
    }
    uint64_t value = 0;
    for (const uint8_t octet : octets) {
        value = value << 8 | octet;
    }
    Mac = value;
    create_string();
}

void MacAddress::create_string() {
    // Filled in place from a digit table: every new host and DHCP message makes one.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char text[17];
    for (int i = 0; i < 6; ++i) {
        const unsigned octet = static_cast<unsigned>(Mac >> (40 - 8 * i) & 0xFF);
        text[3 * i] = kDigits[octet >> 4];
        text[3 * i + 1] = kDigits[octet & 0xF];
        if (i < 5) {
            text[3 * i + 2] = ':';
        }
    }
    MacString.assign(text, sizeof text);
}
