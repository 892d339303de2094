#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/// The configured LAN and WAN interface names resolved to kernel interface indices, once, at
/// start-up. Names that do not exist then are left out; the map is never reloaded.
class InterfaceMap {
public:
    std::unordered_map<unsigned int, std::string> LanMap;  ///< index to name, LAN interfaces
    std::unordered_map<unsigned int, std::string> WanMap;  ///< index to name, WAN interfaces
    bool Debug;

    InterfaceMap(std::unordered_set<std::string> LanInterfaces,
                 std::unordered_set<std::string> WanInterfaces, bool Debug);
    ~InterfaceMap();
    InterfaceMap(const InterfaceMap&) = delete;
    InterfaceMap& operator=(const InterfaceMap&) = delete;

    /// Refills map from names; returns true when at least one name did not resolve.
    bool LoadInterfaces(const std::unordered_set<std::string>& names,
                        std::unordered_map<unsigned int, std::string>& map);

    /// The LAN names that resolved, in the map's order.
    std::vector<std::string> getLanInterfaces() const;
};
