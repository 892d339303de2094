/*
 * Builds the JSON that goes back over the control socket for a parsed request, reading the host
 * cache as it stands at that moment. Status, counters and queries are built whole and leave in one
 * slice. The device and profile lists are written by closures that append a few entries per call
 * and return true with the last piece. Their place is kept in a shared cursor as a map key, not an
 * iterator, so the cache may change between calls. The closures capture this, so the object has to
 * outlive the requests it answers.
 */
#include "control/ControlAnswers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "inventory/Host.h"
#include "inventory/HostCache.h"
#include "inventory/MacAddress.h"
#include "profiles/DeviceProfile.h"

using nlohmann::json;

namespace {

/// Six colon-separated pairs of hexadecimal digits, and nothing else: "fe80:0:0:0:1:2:3:4"
/// is an IPv6 address, never taken for a MAC address.
bool isMacText(const std::string& Text) {
    if (Text.size() != 17) {
        return false;
    }
    for (size_t i = 0; i < Text.size(); ++i) {
        // Six pairs and five colons make 6 * 2 + 5 = 17 characters, with the colons at indices 2,
        // 5, 8, 11 and 14, the ones that leave 2 when divided by 3.
        const bool separator = i % 3 == 2;
        if (separator ? Text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(Text[i]))) {
            return false;
        }
    }
    return true;
}

/// The address in its canonical text, "" when Text is no IPv4 or IPv6 address.
std::string canonicalAddress(const std::string& Text) {
    unsigned char octets[16];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, Text.c_str(), octets) == 1) {
        return inet_ntop(AF_INET, octets, out, sizeof out);
    }
    // Different spellings of one address end as the same text: "FE80:0:0:0:0:0:0:1" gives
    // "fe80::1".
    if (inet_pton(AF_INET6, Text.c_str(), octets) == 1) {
        return inet_ntop(AF_INET6, octets, out, sizeof out);
    }
    return "";
}

std::string lowerCase(std::string Text) {
    std::transform(Text.begin(), Text.end(), Text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return Text;
}

// An address past its expiry that is still in the map is listed with 0 seconds left: expiry 100 at
// Now 130 gives 0, not -30.
template <typename Address>
json learnt(const std::map<Address, time_t>& Addresses, time_t Now) {
    json list = json::array();
    for (const auto& [address, expiry] : Addresses) {
        list.push_back({{"Address", address.to_string()},
                        {"Expires", expiry},
                        {"RemainingSeconds", std::max<time_t>(expiry - Now, 0)}});
    }
    return list;
}

template <typename Address>
json texts(const std::set<Address>& Addresses) {
    json list = json::array();
    for (const auto& address : Addresses) {
        list.push_back(address.to_string());
    }
    return list;
}

/// The elements of a destination set: the fixed endpoints and the learnt addresses, each
/// address once (a fixed endpoint that an answer gave as well is one element).
template <typename Address>
size_t elementCount(const std::set<Address>& Fixed, const std::map<Address, time_t>& Learnt) {
    size_t count = Fixed.size();
    for (const auto& [address, expiry] : Learnt) {
        count += Fixed.count(address) == 0 ? 1 : 0;
    }
    return count;
}

}  // namespace

ControlAnswers::ControlAnswers(HostCache& hosts, StatusSource status, CounterSource counters)
    : Hosts(hosts), Status(std::move(status)), Counters(std::move(counters)) {}

std::string ControlAnswers::text(const json& Document) {
    // With the default error handler dump() would throw on a string that is not valid UTF-8.
    return Document.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

ControlServer::Slices ControlAnswers::answer(const ControlRequest& Request) {
    json document;
    switch (Request.command()) {
        case ControlRequest::Command::Devices:
            return devices();
        case ControlRequest::Command::Profiles:
            return profiles();
        case ControlRequest::Command::Status:
            document = Status ? Status() : json::object();
            break;
        case ControlRequest::Command::Counters:
            document = counters();
            break;
        case ControlRequest::Command::Query:
            document = query(Request.argument());
            break;
    }
    // The shared pointer lets a lambda that is not mutable move the text out. The move spends the
    // string, so the closure serves one call and says so by returning true.
    auto whole = std::make_shared<std::string>(text(document));
    return [whole](std::string& Out) {
        Out = std::move(*whole);
        return true;
    };
}

json ControlAnswers::device(Host& host) const {
    json one;
    host.ExportDeviceInfo(one, true);
    // The export has to leave the host's object as the first element of an array: at(0) throws
    // when there is none.
    json object = std::move(one.at(0));
    object["LastSeen"] = host.LastSeen;
    const auto profile = Hosts.DeviceProfileMap.find(host.Uuid);
    object["DeviceProfile"] =
        profile != Hosts.DeviceProfileMap.end() ? profile->second->Description : "";
    return object;
}

ControlServer::Slices ControlAnswers::devices() {
    // Copies of the closure share this state. First is apart from Started because the opening goes
    // out before a host does, and the comma depends on a host having been written.
    struct Cursor {
        bool Started = false;
        bool First = true;
        uint64_t Next = 0;
    };
    auto cursor = std::make_shared<Cursor>();
    return [this, cursor](std::string& Out) {
        if (!cursor->Started) {
            cursor->Started = true;
            Out += "{\"devices\":[";
        }
        // Finds the first key not below Next. If that host has gone since the last slice, the one
        // with the next larger key takes its place.
        auto host = Hosts.HostMap.lower_bound(cursor->Next);
        // n grows just for hosts written, so whitelisted ones are passed over without using up the
        // slice.
        for (size_t n = 0; n < kHostsPerSlice && host != Hosts.HostMap.end(); ++host) {
            if (Hosts.isWhitelisted(*host->second)) {
                continue;
            }
            Out += cursor->First ? "" : ",";
            cursor->First = false;
            Out += device(*host->second).dump(-1, ' ', false, json::error_handler_t::replace);
            ++n;
        }
        if (host == Hosts.HostMap.end()) {
            Out += "]}\n";
            return true;
        }
        // This host is still to be written or skipped. With 40 hosts, none whitelisted, the slices
        // carry 16, 16 and 8; with 16 the iterator is already at the end and one slice finishes
        // the list.
        cursor->Next = host->first;
        return false;
    };
}

json ControlAnswers::profile(const DeviceProfile& Profile,
                             const Enforcer::RuleCounters* RuleCounters) const {
    const time_t now = Clock::now();
    json object = {
        {"Uuid", Profile.Uuid},
        {"Description", Profile.Description},
        {"TakesPart", Profile.takesPart()},
        {"Hosts", Profile.Hosts},
        {"AllowedFqdns", Profile.AllowedFqdns},
        {"AllowedIpv4Addresses", texts(Profile.AllowedIpv4Addresses)},
        {"AllowedIpv6Addresses", texts(Profile.AllowedIpv6Addresses)},
        {"LearntIpv4Addresses", learnt(Profile.LearntIpv4Addresses, now)},
        {"LearntIpv6Addresses", learnt(Profile.LearntIpv6Addresses, now)},
        // What the daemon keeps in each of the profile's kernel sets.
        {"SetElements",
         {{"Hosts", Profile.Hosts.size()},
          {"Ipv4", elementCount(Profile.AllowedIpv4Addresses, Profile.LearntIpv4Addresses)},
          {"Ipv6", elementCount(Profile.AllowedIpv6Addresses, Profile.LearntIpv6Addresses)}}},
    };
    // Null says that no counters were at hand, which differs from counters that stand at zero.
    object["Counters"] = nullptr;
    if (RuleCounters != nullptr) {
        object["Counters"] = {
            {"Allowed",
             {{"Packets", RuleCounters->AllowedPackets}, {"Bytes", RuleCounters->AllowedBytes}}},
            {"Blocked",
             {{"Packets", RuleCounters->BlockedPackets}, {"Bytes", RuleCounters->BlockedBytes}}},
            {"Logged", {{"Packets", RuleCounters->LoggedPackets}}}};
    }
    return object;
}

// Takes at least two calls: the first starts the counter reading and writes the opening, the later
// ones poll for the reading and then write the profiles.
ControlServer::Slices ControlAnswers::profiles() {
    struct Cursor {
        bool Started = false;
        bool First = true;
        std::string Next;
        std::map<std::string, Enforcer::RuleCounters> Counters;
        std::future<std::map<std::string, Enforcer::RuleCounters>> Reading;
    };
    auto cursor = std::make_shared<Cursor>();
    return [this, cursor](std::string& Out) {
        if (!cursor->Started) {
            cursor->Started = true;
            // The kernel's counters once per request, read beside the loop: the slices wait
            // for them without holding it.
            if (const Enforcer::CounterReader reader = Counters ? Counters() : nullptr) {
                // The task carries its own copy of the reader and may outlast the cursor. A future
                // from a packaged_task, unlike one from std::async, does not block when destroyed,
                // so dropping the closure early does not wait for the thread.
                std::packaged_task<std::map<std::string, Enforcer::RuleCounters>()> task(reader);
                cursor->Reading = task.get_future();
                std::thread(std::move(task)).detach();
            }
            Out += "{\"profiles\":[";
            return false;
        }
        // Not valid when there was no reader, and again once get() has taken the result, so later
        // slices go straight to the profiles.
        if (cursor->Reading.valid()) {
            if (cursor->Reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                return false;  // nothing yet: the server asks again in a moment
            }
            // An exception thrown by the reader comes out here, on the caller's thread.
            cursor->Counters = cursor->Reading.get();
        }
        auto entry = Hosts.DeviceProfileMap.lower_bound(cursor->Next);
        for (size_t n = 0; n < kProfilesPerSlice && entry != Hosts.DeviceProfileMap.end();
             ++n, ++entry) {
            Out += cursor->First ? "" : ",";
            cursor->First = false;
            const auto counters = cursor->Counters.find(entry->first);
            Out += profile(*entry->second,
                           counters != cursor->Counters.end() ? &counters->second : nullptr)
                       .dump(-1, ' ', false, json::error_handler_t::replace);
        }
        if (entry == Hosts.DeviceProfileMap.end()) {
            Out += "]}\n";
            return true;
        }
        cursor->Next = entry->first;
        return false;
    };
}

json ControlAnswers::counters() {
    json drops = json::object();
    json evictions = json::object();
    for (const auto& [name, value] : DropCounters::all()) {
        // The name alone decides the group: one containing "evicted" or "refused" counts as an
        // eviction, anything else as dropped input. A new counter has to be named accordingly.
        const bool eviction =
            name.find("evicted") != std::string::npos || name.find("refused") != std::string::npos;
        (eviction ? evictions : drops)[name] = value;
    }
    return {{"drops", std::move(drops)}, {"evictions", std::move(evictions)}};
}

json ControlAnswers::hostsAsking(const std::string& Name) const {
    json asking = json::array();
    for (const auto& [mac, host] : Hosts.HostMap) {
        const auto asked = host->DnsQueryList.find(Name);
        if (asked != host->DnsQueryList.end() && !Hosts.isWhitelisted(*host)) {
            asking.push_back({{"MacAddress", host->Mac.str()},
                              {"Ipv4Address", host->Ipv4Address},
                              {"LastAsked", asked->second}});
        }
    }
    return asking;
}

// Tries Argument as an IP address, then as a MAC address, and takes what is left for a DNS name.
// An incomplete MAC address such as "aa:bb:cc" is thus looked up as a name.
json ControlAnswers::query(const std::string& Argument) const {
    std::shared_ptr<Host> found;
    if (const std::string address = canonicalAddress(Argument); !address.empty()) {
        for (const auto& [mac, host] : Hosts.HostMap) {
            // Both sides are compared as text, which works as long as to_string() writes the form
            // canonicalAddress() gives.
            const bool ipv6 = std::any_of(host->Ipv6Addresses.begin(), host->Ipv6Addresses.end(),
                                          [&](const auto& a) { return a.to_string() == address; });
            if (host->Ipv4Address == address || ipv6) {
                found = host;
                break;
            }
        }
        // Addresses that the hosts carry themselves come first; the map from IP to MAC is asked
        // when none matched. A MAC without a host leaves found null.
        if (!found) {
            const auto mapped = Hosts.IpMacMap.find(address);
            if (mapped != Hosts.IpMacMap.end()) {
                const auto host = Hosts.HostMap.find(mapped->second);
                found = host != Hosts.HostMap.end() ? host->second : nullptr;
            }
        }
    } else if (isMacText(Argument)) {
        const auto host = Hosts.HostMap.find(MacAddress(Argument).get());
        found = host != Hosts.HostMap.end() ? host->second : nullptr;
    } else {
        const std::string name = lowerCase(Argument);
        json allowing = json::array();
        for (const auto& [uuid, profile] : Hosts.DeviceProfileMap) {
            const bool listed =
                std::any_of(profile->AllowedFqdns.begin(), profile->AllowedFqdns.end(),
                            [&](const std::string& fqdn) { return lowerCase(fqdn) == name; });
            // A second way to a profile: the index may tie the name to it even when its own list
            // does not hold it.
            const auto indexed = Hosts.FqdnDeviceProfileMap.find(name);
            const bool aliased =
                indexed != Hosts.FqdnDeviceProfileMap.end() && indexed->second.count(profile) != 0;
            if (listed || aliased) {
                allowing.push_back({{"Uuid", uuid}, {"Description", profile->Description}});
            }
        }
        return {{"name", name}, {"askedBy", hostsAsking(name)}, {"allowedBy", allowing}};
    }
    // A whitelisted device gets the same answer as an unknown one. The null test must stay first,
    // because the second test dereferences the pointer.
    if (!found || Hosts.isWhitelisted(*found)) {
        return {{"error", "no such device"}, {"argument", Argument}};
    }
    return {{"device", device(*found)}};
}
