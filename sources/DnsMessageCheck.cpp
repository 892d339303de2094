#include "sources/DnsMessageCheck.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

constexpr size_t kHeaderLength = 12;
constexpr uint16_t kTypeNs = 2;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeSoa = 6;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeMx = 15;
constexpr uint16_t kTypeDname = 39;

uint16_t readBe16(const unsigned char* at) {
    uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return ntohs(value);
}

/// The offset just after the name that starts at offset, or 0 when the name runs past the
/// message or its compression pointers could loop. Every pointer must lead to a point before
/// the labels that led to it (as the pointers of every encoder do, which point back at names
/// already written), so that following them always ends.
size_t skipName(const unsigned char* data, size_t length, size_t offset) {
    size_t end = 0;  // after the name in place; set at its first pointer
    size_t segment = offset;
    size_t at = offset;
    while (true) {
        if (at >= length) {
            return 0;
        }
        const unsigned char octet = data[at];
        if (octet == 0) {
            return end != 0 ? end : at + 1;
        }
        if ((octet & 0xc0) == 0xc0) {
            if (length - at < 2) {
                return 0;
            }
            const size_t target = static_cast<size_t>(readBe16(data + at) & 0x3fff);
            if (end == 0) {
                end = at + 2;
            }
            if (target >= segment) {
                return 0;
            }
            segment = target;
            at = target;
            continue;
        }
        if ((octet & 0xc0) != 0) {
            return 0;  // extended label types are not used in DNS messages
        }
        at += 1 + octet;
    }
}

/// Whether every record the header announces is there and every name libtins expands (owner
/// names, the names in NS, CNAME, DNAME, PTR, MX and SOA data) ends. libtins itself follows a
/// compression pointer that points at itself for ever.
}  // namespace

bool DnsMessageCheck::namesAreSound(const unsigned char* data, size_t length) {
    if (length < kHeaderLength) {
        return false;
    }
    const size_t questions = readBe16(data + 4);
    const size_t records =
        size_t{readBe16(data + 6)} + size_t{readBe16(data + 8)} + size_t{readBe16(data + 10)};
    size_t at = kHeaderLength;
    for (size_t i = 0; i < questions; ++i) {
        at = skipName(data, length, at);
        if (at == 0 || length - at < 4) {
            return false;
        }
        at += 4;  // type, class
    }
    for (size_t i = 0; i < records; ++i) {
        at = skipName(data, length, at);
        if (at == 0 || length - at < 10) {
            return false;
        }
        const uint16_t type = readBe16(data + at);
        const size_t dataLength = readBe16(data + at + 8);
        at += 10;  // type, class, TTL, data length
        if (dataLength > length - at) {
            return false;
        }
        const size_t start = at;
        at += dataLength;
        switch (type) {
            case kTypeNs:
            case kTypeCname:
            case kTypePtr:
            case kTypeDname:
                if (skipName(data, length, start) == 0) {
                    return false;
                }
                break;
            case kTypeMx:  // a preference, then the exchange's name
                if (dataLength < 2 || skipName(data, length, start + 2) == 0) {
                    return false;
                }
                break;
            case kTypeSoa: {  // two names
                const size_t second = skipName(data, length, start);
                if (second == 0 || skipName(data, length, second) == 0) {
                    return false;
                }
                break;
            }
            default:
                break;
        }
    }
    return true;
}
