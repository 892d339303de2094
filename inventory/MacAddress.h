#pragma once

#include <cstdint>
#include <span>
#include <string>

/// A 48-bit MAC address: the value (first octet most significant, 0 for "no address") keys
/// every MAC-keyed map; the upper-case colon text is what is logged, written, whitelisted and
/// put into ipsets. The two never disagree.
class MacAddress {
public:
    MacAddress() = default;
    explicit MacAddress(uint64_t Mac);
    /// From the six bytes of an Ethernet address field, in transmission order.
    explicit MacAddress(std::span<const uint8_t, 6> Bytes);
    /// Parses text as set() does; throws std::runtime_error when it is no MAC address.
    explicit MacAddress(const std::string& Text);

    /// Parses six colon-separated hexadecimal numbers (as sscanf "%hhx:...:%hhx" does; text
    /// after the sixth is ignored). Throws std::runtime_error and changes nothing otherwise.
    void set(const std::string& Text);
    /// Rebuilds MacString from Mac.
    void create_string();

    uint64_t get() const { return Mac; }
    const std::string& str() const { return MacString; }
    bool isValid() const { return Mac != 0; }

    bool operator==(const MacAddress& other) const { return Mac == other.Mac; }

private:
    uint64_t Mac = 0;
    std::string MacString;
};
