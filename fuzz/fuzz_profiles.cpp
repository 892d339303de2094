// The device profiles file: loaded twice into a host cache, as at start-up and on SIGHUP, then
// every profile's FQDNs entered into the allow-list map and a few known hosts matched against
// the profiles. No profile has a host, so none touches the kernel's sets.

#include <cstddef>
#include <cstdint>

#include "daemon/InterfaceMap.h"
#include "fuzz/FuzzSupport.h"
#include "inventory/HostCache.h"
#include "inventory/MacAddress.h"
#include "sources/MdnsHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    fuzz::quietSyslog();
    const fuzz::MemoryFile file(Data, Size);
    InterfaceMap interfaces({}, {}, false);
    HostCache cache(interfaces, "", 3600, "", false, false);

    // Hosts with the kinds of data the profiles' conditions look at.
    cache.AddDhcpRequest("192.168.50.10", MacAddress(uint64_t{0x02000000000a}), "ipcam-42",
                         "Vistacam HD");
    cache.AddDhcpRequest("192.168.50.11", MacAddress(uint64_t{0x02000000000b}), "printer",
                         "udhcp 1.36.1");
    if (const auto host = cache.FindOrCreateHostByIp("192.168.50.10", "")) {
        host->addorupdateDnsQueryList("cloud.vistacam.example");
    }
    auto mdns = std::make_shared<MdnsHost>();
    mdns->IpAddress = "192.168.50.11";
    mdns->Hostname = "Inkwell._ipp._tcp.local";
    mdns->Manufacturer = "Inkwell";
    mdns->ModelName = "LaserJet 200";
    cache.AddMdnsInfo(mdns);

    cache.loadDeviceProfiles(file.path());
    cache.loadDeviceProfiles(file.path());
    cache.updateDeviceProfileMatchesDnsData();
    for (const auto& [mac, host] : cache.HostMap) {
        host->Match(cache.DeviceProfileMap);
    }
    return 0;
}
