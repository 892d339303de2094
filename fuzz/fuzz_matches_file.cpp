// The device matches file, read at start-up: every object enters its host into the profile it
// names. The profiles loaded here allow no endpoint, so that no profile takes part and nothing
// reaches the kernel's sets; the firewall rules are off.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "daemon/InterfaceMap.h"
#include "fuzz/FuzzSupport.h"
#include "inventory/HostCache.h"

namespace {

const char kProfiles[] = R"([
  {"DeviceProfileUuid": "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6", "DeviceProfileVersion": 1,
   "Manufacturer": "Vistacam", "Model": " HD indoor camera", "UploadStats": true,
   "Identifiers": [{"IdentifyConfidenceLevel": "Medium",
                    "MustMatch": {"DhcpHostname": "ipcam-*"}}]},
  {"DeviceProfileUuid": "0b7c2a10-5e4f-4a6b-9c8d-7e6f5a4b3c2d", "DeviceProfileVersion": 2,
   "Manufacturer": "Inkwell", "Model": " LaserJet 200", "UploadStats": false,
   "Identifiers": [{"IdentifyConfidenceLevel": "Low",
                    "MustMatch": {"MdnsHostname": "*._ipp._tcp.local"}}]}
])";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    fuzz::quietSyslog();
    const fuzz::MemoryFile profiles(reinterpret_cast<const uint8_t*>(kProfiles),
                                    std::strlen(kProfiles));
    const fuzz::ScratchInput file("DeviceMatches.json", Data, Size);
    InterfaceMap interfaces({}, {}, false);
    HostCache cache(interfaces, "", 3600, "", false, false);
    cache.Whitelists_set({"192.168.50.99"}, {}, {"02:00:00:00:00:99"});
    // A host already known with another profile, so that a conflicting object is refused.
    cache.FindOrCreateHostByMac(MacAddress(uint64_t{0x020000000001}),
                                "0b7c2a10-5e4f-4a6b-9c8d-7e6f5a4b3c2d", "192.168.50.1");
    cache.loadDeviceProfiles(profiles.path());
    cache.ImportDeviceProfileMatches(file.path());
    // Matching afterwards keeps or replaces the imported matches.
    for (const auto& [mac, host] : cache.HostMap) {
        host->Match(cache.DeviceProfileMap);
    }
    return 0;
}
