// The device dump and matches files and the two reports, made from hosts built out of the
// input: a sequence of records, each a kind octet followed by its fields, as the event sources
// would report them. Whatever the texts hold (invalid UTF-8, control characters), both files
// must be valid JSON with one object per host, reading the matches file back must give back
// every matched host, and building and handing over the reports (to no server) must not throw.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "daemon/InterfaceMap.h"
#include "fuzz/FuzzSupport.h"
#include "inventory/HostCache.h"
#include "inventory/MacAddress.h"
#include "sources/MdnsHost.h"
#include "sources/SsdpHost.h"
#include "sources/WsDiscoveryHost.h"

namespace {

/// Reads the record fields from the input; past its end every field is empty or zero.
class Fields {
public:
    Fields(const uint8_t* Data, size_t Size) : data_(Data), left_(Size) {}

    bool empty() const { return left_ == 0; }

    uint8_t octet() {
        if (left_ == 0) {
            return 0;
        }
        --left_;
        return *data_++;
    }

    uint16_t port() {
        const uint16_t high = octet();
        return static_cast<uint16_t>(high << 8 | octet());
    }

    /// A length octet, then that many octets (fewer when the input ends first).
    std::string text() {
        const size_t wanted = octet();
        const size_t n = wanted < left_ ? wanted : left_;
        std::string result(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        left_ -= n;
        return result;
    }

    /// Mostly an address of the LAN, so that the records meet the same hosts; 255 gives any
    /// text.
    std::string address() {
        const uint8_t last = octet();
        return last == 255 ? text() : "192.168.50." + std::to_string(last);
    }

    /// Mostly one of a few MAC addresses; 255 gives any six octets.
    MacAddress mac() {
        const uint8_t last = octet();
        if (last != 255) {
            return MacAddress(uint64_t{0x020000000000} | last);
        }
        uint64_t value = 0;
        for (int i = 0; i < 6; ++i) {
            value = value << 8 | octet();
        }
        return MacAddress(value);
    }

private:
    const uint8_t* data_;
    size_t left_;
};

/// The six members of every object of the device matches file, all strings.
constexpr const char* kMatchMembers[] = {"DeviceProfileUuid", "Ipv4Address",      "Ipv6Address",
                                         "MacAddress",        "SsdpManufacturer", "SsdpModelName"};

/// Parses File strictly (invalid UTF-8 throws, which ends the run) and aborts unless it holds
/// null for no host, else one object per host in the order of Macs (the MAC texts in ascending
/// MAC order), each with the six string members of the matches file; with Exact, no others.
void readBack(const std::string& File, const std::vector<std::string>& Macs, bool Exact) {
    std::ifstream in(File);
    const nlohmann::json value = nlohmann::json::parse(in);
    if (Macs.empty()) {
        if (!value.is_null()) {
            std::abort();
        }
        return;
    }
    if (!value.is_array() || value.size() != Macs.size()) {
        std::abort();
    }
    for (size_t i = 0; i < Macs.size(); ++i) {
        const nlohmann::json& object = value[i];
        if (!object.is_object() || (Exact && object.size() != std::size(kMatchMembers))) {
            std::abort();
        }
        for (const char* member : kMatchMembers) {
            const auto found = object.find(member);
            if (found == object.end() || !found->is_string()) {
                std::abort();
            }
        }
        if (object["MacAddress"] != Macs[i]) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    fuzz::quietSyslog();
    InterfaceMap interfaces({}, {}, false);
    HostCache cache(interfaces, "", 3600, "", false, false);
    Fields in(Data, Size);
    for (int record = 0; record < 64 && !in.empty(); ++record) {
        switch (in.octet() % 8) {
            case 0: {
                const std::string ip = in.address();
                const MacAddress mac = in.mac();
                const std::string hostname = in.text();
                cache.AddDhcpRequest(ip, mac, hostname, in.text());
                break;
            }
            case 1: {
                auto info = std::make_shared<SsdpHost>();
                info->IpAddress = in.address();
                for (std::string* field :
                     {&info->FriendlyName, &info->Manufacturer, &info->ManufacturerUrl,
                      &info->ModelName, &info->ModelUrl, &info->DeviceType, &info->SerialNumber,
                      &info->UserAgent, &info->Server, &info->Location}) {
                    *field = in.text();
                }
                // Stored as a finished record: AddSsdpInfo would fetch the LOCATION document,
                // and a fuzz target must not reach the network.
                if (const auto host = cache.FindOrCreateHostByIp(info->IpAddress, "")) {
                    host->Ssdp = *info;
                }
                break;
            }
            case 2: {
                auto info = std::make_shared<MdnsHost>();
                info->IpAddress = in.address();
                for (std::string* field : {&info->Hostname, &info->Os, &info->Hw, &info->DeviceUrl,
                                           &info->Manufacturer, &info->ModelName}) {
                    *field = in.text();
                }
                cache.AddMdnsInfo(info);
                break;
            }
            case 3: {
                auto info = std::make_shared<WsDiscoveryHost>();
                info->IpAddress = in.address();
                info->Types = in.text();
                info->XAddrs = in.text();
                cache.AddWsDiscoveryInfo(info);
                break;
            }
            case 4: {
                const std::string ip = in.address();
                const std::string fqdn = in.text();
                if (const auto host = cache.FindOrCreateHostByIp(ip, "")) {
                    host->addorupdateDnsQueryList(fqdn);
                }
                break;
            }
            case 5: {
                const std::string source = in.address();
                const uint16_t sourcePort = in.port();
                const std::string destination = in.octet() % 2 ? in.text() : "203.0.113.7";
                const uint16_t destinationPort = in.port();
                cache.AddFlow(source, sourcePort, destination, destinationPort, in.octet(), 0);
                break;
            }
            case 6: {
                // An answer seen for a name; the profiles map is empty, so no kernel set.
                const std::string fqdn = in.text();
                const uint8_t last = in.octet();
                const time_t expiry = Clock::now() + in.port();
                if (last % 2 == 0) {
                    cache.addorupdateDnsIpCache(
                        fqdn, Tins::IPv4Address("203.0.113." + std::to_string(last)), expiry);
                } else {
                    cache.addorupdateDnsCnameCache(fqdn, in.text(), expiry);
                }
                break;
            }
            default: {
                // A match, as a match run would set it.
                const std::string ip = in.address();
                const std::string uuid = in.text();
                if (const auto host = cache.FindOrCreateHostByIp(ip, "")) {
                    host->Uuid = uuid;
                }
                break;
            }
        }
    }

    size_t matched = 0;
    std::vector<std::string> macs;
    for (const auto& [mac, host] : cache.HostMap) {
        matched += host->Uuid.empty() ? 0 : 1;
        macs.push_back(host->Mac.str());
    }
    const std::string dump = fuzz::scratchFile("DeviceDump.json");
    const std::string matches = fuzz::scratchFile("DeviceMatches.json");
    if (!cache.ExportDeviceProfileMatches(dump, true) ||
        !cache.ExportDeviceProfileMatches(matches, false)) {
        std::abort();  // the folder is ours: the write cannot fail
    }
    readBack(dump, macs, false);
    readBack(matches, macs, true);

    // The reports, built and handed to the upload as the timers do, without a server: an
    // exception here would end the daemon.
    std::vector<std::future<unsigned int>> uploads;
    cache.UploadDeviceStats(uploads, "", "", false);
    cache.UploadTrafficStats(uploads, 3600, Size % 2 == 0, "", "", false);
    for (auto& upload : uploads) {
        upload.get();
    }

    // The start-up read of the matches file makes a host for every matched object (none is
    // entered into a profile: this cache has none).
    HostCache restarted(interfaces, "", 3600, "", false, false);
    restarted.ImportDeviceProfileMatches(matches);
    if (restarted.HostMap.size() != matched) {
        std::abort();
    }
    return 0;
}
