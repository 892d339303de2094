#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sources/SsdpHost.h"
#include "sources/WsDiscoveryHost.h"

/// What a parser made of one input: the value it read, or the name of the drop counter
/// (DropCounters) that the input bumps instead.
template <typename T>
struct Parsed {
    const char* Drop = nullptr;  ///< counter name, such as "ssdp.no-header"; null when taken
    T Value{};

    bool ok() const { return Drop == nullptr; }
};

/// The text of the first element "<Name>text</Name>" in Text, as a case-insensitive search for
/// "<Name>(.*?)</Name>" whose "." matches any octet but CR and LF finds it: the leftmost start
/// tag that has an end tag after it on the same line, and the text up to the first such end
/// tag. Name is ASCII; letters are compared without regard to case. One pass over Text, no
/// recursion, no allocation.
std::optional<std::string_view> findElementText(std::string_view Text, std::string_view Name);

/// Reads the header lines of one SSDP datagram into the record's Server, Location and
/// UserAgent (IpAddress stays empty). A CR ends a line, LF octets are dropped wherever they
/// stand, and what follows the last CR is not examined. A line is taken when it is
/// "NAME:" + blanks or tabs + value, NAME one of SERVER, LOCATION, NT, USN and USER-AGENT in
/// any case; trailing blanks and tabs of the value are dropped, and a later line overwrites
/// an earlier one. SERVER and USER-AGENT are cut to DiscoveryText::kMaxOctets
/// ("ssdp.header-cut"); a longer LOCATION is not taken ("ssdp.location-too-long"), since a
/// URL cut short names another document. Dropped as "ssdp.no-header" when none of the three
/// kept headers has a value. With Debug, logs every line and every header taken.
Parsed<SsdpHost> parseSsdpHeaders(std::string_view Datagram, bool Debug);

/// The description fields of a UPnP description document; a field is empty (not set) when
/// its element is absent.
struct SsdpDescription {
    std::optional<std::string> FriendlyName;
    std::optional<std::string> Manufacturer;
    std::optional<std::string> ManufacturerUrl;
    std::optional<std::string> ModelName;
    std::optional<std::string> ModelUrl;
    std::optional<std::string> DeviceType;
    std::optional<std::string> SerialNumber;

    /// Sets the record's fields that the document has; the others keep their value.
    void applyTo(SsdpHost& Host) const;
};

/// The first friendlyName, manufacturer, manufacturerURL, modelName, modelURL, deviceType and
/// serialNumber element of a description document body, each found as findElementText does
/// (element names in any case; a text that spans lines is not taken) and cut to
/// DiscoveryText::kMaxOctets ("ssdp.description-cut").
SsdpDescription parseDescription(std::string_view Body);

/// Reads one WS-Discovery datagram (up to its first zero octet, if it has one) into the
/// record's Types and XAddrs: the texts of its first wsd:Types and wsd:XAddrs elements, found
/// as findElementText does, each cut to DiscoveryText::kMaxOctets ("wsdiscovery.text-cut").
/// Dropped as "wsdiscovery.no-element" when both are empty. With
/// Debug, logs the message and what was taken.
Parsed<WsDiscoveryHost> parseWsDiscoveryMessage(std::string_view Datagram, bool Debug);
