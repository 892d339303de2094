// The DNS cache file, read at start-up when the host cache is made. The profiles loaded
// afterwards allow some of the names, so that the refresh of the allow-lists hands the cached
// addresses and CNAME targets to them; no profile has a host, so nothing reaches the kernel's
// sets. A prune and a write of the cache follow, and what is written must be valid JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon/InterfaceMap.h"
#include "fuzz/FuzzSupport.h"
#include "inventory/HostCache.h"

namespace {

const char kProfiles[] = R"([
  {"DeviceProfileUuid": "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6", "DeviceProfileVersion": 1,
   "Manufacturer": "Vistacam", "Model": " HD indoor camera", "UploadStats": true,
   "Identifiers": [{"IdentifyConfidenceLevel": "Medium",
                    "MustMatch": {"DhcpHostname": "ipcam-*"}}],
   "AllowedEndpoints": ["cloud.vistacam.example", "time.vistacam.example", "a.example"]},
  {"DeviceProfileUuid": "0b7c2a10-5e4f-4a6b-9c8d-7e6f5a4b3c2d", "DeviceProfileVersion": 1,
   "Manufacturer": "Inkwell", "Model": " LaserJet 200", "UploadStats": false,
   "Identifiers": [{"IdentifyConfidenceLevel": "Low",
                    "MustMatch": {"MdnsHostname": "*._ipp._tcp.local"}}],
   "AllowedEndpoints": ["updates.inkwell.example", "cloud.vistacam.example", "b.example"]}
])";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    fuzz::quietSyslog();
    const fuzz::MemoryFile profiles(reinterpret_cast<const uint8_t*>(kProfiles),
                                    std::strlen(kProfiles));
    const fuzz::ScratchInput file("DnsCache.json.in", Data, Size);
    InterfaceMap interfaces({}, {}, false);
    HostCache cache(interfaces, file.path(), 3600, "", false, false);
    cache.loadDeviceProfiles(profiles.path());
    cache.updateDeviceProfileMatchesDnsData();
    cache.pruneDnsIpCache(false);

    const std::string output = fuzz::scratchFile("DnsCache.json");
    if (cache.exportDnsCache(output)) {
        std::abort();  // the folder is ours: the write cannot fail
    }
    std::ifstream written(output);
    // Throws, and so ends the run, when the file is not valid JSON (invalid UTF-8 included).
    const nlohmann::json value = nlohmann::json::parse(written);
    // Exactly the two record members, always present; every FQDN holds at least one record,
    // a CNAME exactly one, and every expiry is an integer.
    if (!value.is_object() || value.size() != 2) {
        std::abort();
    }
    for (const char* member : {"AddressRecords", "CnameRecords"}) {
        const auto records = value.find(member);
        if (records == value.end() || !records->is_object()) {
            std::abort();
        }
        const bool cnames = std::string(member) == "CnameRecords";
        for (const auto& [fqdn, targets] : records->items()) {
            if (!targets.is_object() || targets.empty() || (cnames && targets.size() != 1)) {
                std::abort();
            }
            for (const auto& [target, expiry] : targets.items()) {
                if (!expiry.is_number_integer()) {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
