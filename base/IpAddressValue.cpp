#include "base/IpAddressValue.h"

#include <arpa/inet.h>

std::string IpAddressValue::text() const {
    if (!Ipv6) {
        // Every LAN query needs its sender's text: made by hand, without a format parser.
        char text[16];
        size_t length = 0;
        for (size_t i = 0; i < 4; ++i) {
            const unsigned octet = Octets[i];
            if (octet >= 100) {
                text[length++] = static_cast<char>('0' + octet / 100);
            }
            if (octet >= 10) {
                text[length++] = static_cast<char>('0' + octet / 10 % 10);
            }
            text[length++] = static_cast<char>('0' + octet % 10);
            if (i < 3) {
                text[length++] = '.';
            }
        }
        return std::string(text, length);
    }
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, Octets.data(), text, sizeof text) == nullptr) {
        return "";
    }
    return text;
}
