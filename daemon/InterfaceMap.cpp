#include "daemon/InterfaceMap.h"

#include <net/if.h>
#include <syslog.h>

InterfaceMap::InterfaceMap(std::unordered_set<std::string> LanInterfaces,
                           std::unordered_set<std::string> WanInterfaces, bool debug)
    : Debug(debug) {
    if (Debug) {
        syslog(LOG_DEBUG, "InterfaceMap: constructing instance");
        syslog(LOG_DEBUG, "InterfaceMap: loading interfaces");
    }
    LoadInterfaces(LanInterfaces, LanMap);
    LoadInterfaces(WanInterfaces, WanMap);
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

std::vector<std::string> InterfaceMap::getLanInterfaces() const {
    std::vector<std::string> names;
    names.reserve(LanMap.size());
    for (const auto& entry : LanMap) {
        names.push_back(entry.second);
    }
    return names;
}
