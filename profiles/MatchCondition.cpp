/*
 * Turns one key and its pattern into a form that is cheap to compare: the constructor looks the
 * key up once through attributeOf and strips the pattern's wildcard, leaving Value untouched.
 */
#include "profiles/MatchCondition.h"

#include <syslog.h>

#include <array>
#include <utility>

MatchCondition::MatchCondition(std::string key, const nlohmann::json& value, bool debug)
    : Key(std::move(key)), Value(value.get<std::string>()), Debug(debug) {
    // The member Key is read here because the parameter key has already been moved from.
    Text = attributeOf(Key);
    // One '*' at the front makes a suffix test, one at the end (or none) a prefix test; any
    // other '*' is an ordinary character.
    Pattern = Value;
    // The front is tested first, so "*cam*" becomes a suffix test for "cam*", and a lone "*" one
    // with an empty Pattern.
    Suffix = !Pattern.empty() && Pattern.front() == '*';
    if (Suffix) {
        Pattern.erase(0, 1);
    } else if (!Pattern.empty() && Pattern.back() == '*') {
        Pattern.pop_back();
    }
}

MatchCondition::~MatchCondition() {
    if (Debug) {
        syslog(LOG_DEBUG, "Destroying MatchCondition instance");
    }
}

MatchCondition::Attribute MatchCondition::attributeOf(const std::string& Key) {
    // The index found is cast to Attribute, so the order must match the enum: "DhcpHostname" at
    // index 2 yields Attribute::DhcpHostname.
    static constexpr std::array<const char*, static_cast<size_t>(Attribute::Nothing)> kKeys = {
        "MacOid",
        "DhcpVendor",
        "DhcpHostname",
        "SsdpFriendlyName",
        "SsdpManufacturer",
        "SsdpDeviceType",
        "SsdpManufacturerUrl",
        "SsdpModelName",
        "SsdpModelUrl",
        "SsdpSerialNumber",
        "SsdpUserAgent",
        "SsdpServer",
        "SsdpLocation",
        "WsDiscoveryXAddrs",
        "WsDiscoveryTypes",
        "MdnsHostname",
        "MdnsOs",
        "MdnsHw",
        "MdnsDeviceUrl",
        "MdnsManufacturer",
        "MdnsModelName",
    };
    for (size_t i = 0; i < kKeys.size(); ++i) {
        if (Key == kKeys[i]) {
            return static_cast<Attribute>(i);
        }
    }
    return Attribute::Nothing;
}
