/*
 * Turns the configured LAN and WAN names into kernel interface indices and keeps one index-to-name
 * map for each list. The constructor fills both maps through LoadInterfaces, which logs a name
 * that does not resolve. refresh() later resolves the same names into a new map, compares it name
 * by name with the old one and hands back the differences. isUp() uses neither map and asks the
 * kernel directly.
 */
#include "daemon/InterfaceMap.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "base/ScopedFd.h"

namespace {

/// The index of each name in map, 0 for a name it does not hold.
unsigned int indexOf(const std::unordered_map<unsigned int, std::string>& map,
                     const std::string& name) {
    // The map is keyed by index, so finding a name takes a walk over its entries. 0 can stand for
    // absent because if_nametoindex returns it only on failure.
    for (const auto& [index, entry] : map) {
        if (entry == name) {
            return index;
        }
    }
    return 0;
}

}  // namespace

InterfaceMap::InterfaceMap(std::unordered_set<std::string> LanInterfaces,
                           std::unordered_set<std::string> WanInterfaces, bool debug)
    : Debug(debug), LanNames(std::move(LanInterfaces)), WanNames(std::move(WanInterfaces)) {
    if (Debug) {
        syslog(LOG_DEBUG, "InterfaceMap: constructing instance");
        syslog(LOG_DEBUG, "InterfaceMap: loading interfaces");
    }
    // A name that fails here does not stop construction; the names are kept, so refresh() can pick
    // it up later.
    LoadInterfaces(LanNames, LanMap);
    LoadInterfaces(WanNames, WanMap);
}

InterfaceMap::~InterfaceMap() {
    if (Debug) {
        syslog(LOG_DEBUG, "InterfaceMap: deleting instance");
    }
}

bool InterfaceMap::LoadInterfaces(const std::unordered_set<std::string>& names,
                                  std::unordered_map<unsigned int, std::string>& map) {
    map.clear();
    bool failed = false;
    for (const auto& name : names) {
        if (Debug) {
            syslog(LOG_DEBUG, "InterfaceMap: Looking up interface %s", name.c_str());
        }
        const unsigned int index = if_nametoindex(name.c_str());
        if (index == 0) {
            syslog(LOG_ERR, "Can't find interface %s", name.c_str());
            failed = true;
            continue;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "Interface: %s -> Index %d", name.c_str(), static_cast<int>(index));
        }
        map[index] = name;
    }
    return failed;
}

std::vector<InterfaceMap::Change> InterfaceMap::refresh() {
    std::vector<Change> changes;
    const auto reload = [&](const std::unordered_set<std::string>& names,
                            std::unordered_map<unsigned int, std::string>& map, bool lan) {
        // Filled completely before the comparison, while map still holds the indices of the last
        // load.
        std::unordered_map<unsigned int, std::string> fresh;
        for (const auto& name : names) {
            const unsigned int index = if_nametoindex(name.c_str());
            if (index != 0) {
                fresh[index] = name;
            }
        }
        for (const auto& name : names) {
            const unsigned int before = indexOf(map, name);
            const unsigned int now = indexOf(fresh, name);
            // With eth0 at 3 before and 7 now, the change {eth0, 3, 7} follows; a name missing
            // both times compares 0 with 0 and stays silent.
            if (before == now) {
                continue;
            }
            // A name in both lists is told once, as the LAN interface it also is.
            if (!lan && LanNames.count(name) != 0) {
                // Only the report is skipped: the WAN map still takes the new index below.
                continue;
            }
            changes.push_back({name, before, now, lan || LanNames.count(name) != 0});
            if (now == 0) {
                syslog(LOG_WARNING, "InterfaceMap: Interface %s is gone", name.c_str());
            } else if (before == 0) {
                syslog(LOG_NOTICE, "InterfaceMap: Interface %s is back -> Index %u", name.c_str(),
                       now);
            } else {
                syslog(LOG_NOTICE, "InterfaceMap: Interface %s -> new Index %u (was %u)",
                       name.c_str(), now, before);
            }
        }
        map = std::move(fresh);  // the same map object, so references to it stay valid
    };
    reload(LanNames, LanMap, true);
    reload(WanNames, WanMap, false);
    return changes;
}

std::vector<std::string> InterfaceMap::getLanInterfaces() const {
    std::vector<std::string> names;
    names.reserve(LanMap.size());
    for (const auto& entry : LanMap) {
        names.push_back(entry.second);
    }
    return names;
}

bool InterfaceMap::isUp(const std::string& Name) {
    // IFNAMSIZ counts the terminating null byte, so with its value of 16 the longest name has 15
    // characters; a longer one would overrun ifr_name in the copy below.
    if (Name.empty() || Name.size() >= IFNAMSIZ) {
        return false;
    }
    const ScopedFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        return false;
    }
    // Zeroed, since the copy below leaves out the terminator.
    ifreq request{};
    std::memcpy(request.ifr_name, Name.c_str(), Name.size());
    return ioctl(sock.get(), SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
}
