/*
 * Pins down which fields SsdpHost's equality looks at. A fully filled record serves as the base;
 * for each text field in the table, a fresh copy has just that field changed and is compared with
 * the base in both directions. DeviceType is the one listed field whose change must leave the
 * records equal, so a change to operator== that adds or drops one of these fields fails here under
 * the field's name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/SsdpHost.h"

namespace {

TEST(DiscoveryRecordsTest, SsdpRecordsDifferingOnlyInDeviceTypeAreEqual) {
    SsdpHost base;
    base.IpAddress = "192.168.50.20";
    base.FriendlyName = "Living Room";
    base.Manufacturer = "Example Corp";
    base.ManufacturerUrl = "http://example.com/";
    base.ModelName = "Speaker";
    base.ModelUrl = "http://example.com/speaker";
    base.DeviceType = "urn:schemas-upnp-org:device:MediaRenderer:1";
    base.SerialNumber = "12345";
    base.UserAgent = "Linux/5.10 UPnP/1.0";
    base.Server = "Linux/5.10 UPnP/1.0 Speaker/1.0";
    base.Location = "http://192.168.50.20:49152/description.xml";

    struct Case {
        std::string name;
        std::string SsdpHost::*field;
        bool equal;  // after changing only this field
    };
    const std::vector<Case> cases = {
        {"IpAddress", &SsdpHost::IpAddress, false},
        {"FriendlyName", &SsdpHost::FriendlyName, false},
        {"Manufacturer", &SsdpHost::Manufacturer, false},
        {"ManufacturerUrl", &SsdpHost::ManufacturerUrl, false},
        {"ModelName", &SsdpHost::ModelName, false},
        {"ModelUrl", &SsdpHost::ModelUrl, false},
        {"DeviceType", &SsdpHost::DeviceType, true},
        {"SerialNumber", &SsdpHost::SerialNumber, false},
        {"UserAgent", &SsdpHost::UserAgent, false},
        {"Server", &SsdpHost::Server, false},
        {"Location", &SsdpHost::Location, false},
    };
    EXPECT_TRUE(base == SsdpHost(base));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SsdpHost changed = base;
        // Appending makes the field differ whatever its base value is.
        changed.*c.field += "x";
        EXPECT_EQ(changed == base, c.equal);
        EXPECT_EQ(base == changed, c.equal);
    }
}

}  // namespace
