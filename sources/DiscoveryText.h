#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// The one bound on every text the daemon keeps from discovery input: SSDP headers, the fields
/// of a UPnP description document, mDNS names and TXT values, WS-Discovery Types and XAddrs,
/// the DHCP host name and vendor class. Whatever a device sends, a host then holds, dumps and
/// reports at most kMaxOctets per field. Each parser cuts its texts as it takes them and bumps
/// the drop counter it names for each cut.
class DiscoveryText {
public:
    /// UPnP keeps friendlyName and manufacturer under 64 characters and modelName under 32;
    /// 64 characters of UTF-8 are at most 256 octets. DHCP options, TXT strings and DNS names
    /// carry at most 255 octets, so those are cut only should a parser ever join several.
    static constexpr size_t kMaxOctets = 256;

    /// How many octets of Text to keep: all of them when they fit in Max, else at most Max,
    /// backed up to the start of the UTF-8 character that straddles the cut so that none is
    /// split. Octets that are not UTF-8 (a run of continuation octets longer than a character
    /// has) are cut at Max.
    static size_t keptLength(std::string_view Text, size_t Max = kMaxOctets);

    /// Text cut to keptLength; Counter is bumped when something was cut.
    static std::string bounded(std::string_view Text, const char* Counter);
};
