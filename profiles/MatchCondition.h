#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

/// One "MustMatch" entry of an identifier: the host text named by Key must fit Value, a
/// prefix pattern ("Acme", "Acme*") or a suffix pattern ("*cam").
class MatchCondition {
public:
    /// The host texts a Key can name, in the order the keys are tested; Nothing for a key
    /// that names none (the empty text).
    enum class Attribute : uint8_t {
        MacOid,
        DhcpVendor,
        DhcpHostname,
        SsdpFriendlyName,
        SsdpManufacturer,
        SsdpDeviceType,
        SsdpManufacturerUrl,
        SsdpModelName,
        SsdpModelUrl,
        SsdpSerialNumber,
        SsdpUserAgent,
        SsdpServer,
        SsdpLocation,
        WsDiscoveryXAddrs,
        WsDiscoveryTypes,
        MdnsHostname,
        MdnsOs,
        MdnsHw,
        MdnsDeviceUrl,
        MdnsManufacturer,
        MdnsModelName,
        Nothing,
    };

    std::string Key;
    std::string Value;  ///< the pattern exactly as written
    bool Debug;
    /// Value taken apart once, as every host of every match run compares with it: the host
    /// text Key names, the pattern without its one '*', and whether that '*' led (a suffix
    /// test) or not (a prefix test).
    Attribute Text = Attribute::Nothing;
    std::string Pattern;
    bool Suffix = false;

    /// Value is the entry's string; throws when it is not a string.
    MatchCondition(std::string Key, const nlohmann::json& Value, bool Debug);
    ~MatchCondition();

    /// The attribute Key names (compared exactly, letter case counts).
    static Attribute attributeOf(const std::string& Key);
};
