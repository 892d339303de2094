#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "sources/SsdpHost.h"

/// Fetches the UPnP description document an SSDP record's LOCATION points to (plain HTTP, no
/// redirects, at most kMaxBody octets, within a time-out) and fills the record's description
/// fields from it (parseDescription).
class SsdpLocation {
public:
    /// A longer body ends the transfer and counts as a failed fetch.
    static constexpr size_t kMaxBody = 256 * 1024;

    /// Fills FriendlyName, Manufacturer, ManufacturerUrl, ModelName, ModelUrl, DeviceType and
    /// SerialNumber of Host from the document at Host.Location. False when the fetch took
    /// longer than TimeoutMs milliseconds (the fields then stay as they are), true otherwise.
    static bool Get(SsdpHost& Host, int TimeoutMs, bool Debug);

    /// Sets what every description fetch must keep to on a transfer: a LOCATION comes from a
    /// device on the LAN, so plain HTTP only, no redirect and no proxy that could lead the fetch
    /// anywhere else, no signals (the loop's are blocked), and at most TimeoutMs milliseconds.
    static void restrictTransfer(CURL* Handle, long TimeoutMs);
};
