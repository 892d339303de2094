#include "sources/SsdpHost.h"

bool SsdpHost::operator==(const SsdpHost& other) const {
    // DeviceType is left out on purpose: an announcement that differs only in it is not news.
    return IpAddress == other.IpAddress && FriendlyName == other.FriendlyName &&
           Manufacturer == other.Manufacturer && ManufacturerUrl == other.ManufacturerUrl &&
           ModelName == other.ModelName && ModelUrl == other.ModelUrl &&
           SerialNumber == other.SerialNumber && UserAgent == other.UserAgent &&
           Server == other.Server && Location == other.Location;
}
