#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/// The configured LAN and WAN interface names resolved to kernel interface indices. Loaded at
/// start-up; refresh() looks the names up again, so that an interface deleted and created anew
/// (a PPPoE reconnect, a bridge rebuilt) is found under its new index. Names that do not exist
/// are left out until they do.
class InterfaceMap {
public:
    std::unordered_map<unsigned int, std::string> LanMap;  ///< index to name, LAN interfaces
    std::unordered_map<unsigned int, std::string> WanMap;  ///< index to name, WAN interfaces
    bool Debug;

    /// One configured name whose index differs from the last load: gone (NewIndex 0), back or
    /// new (OldIndex 0), or replaced by an interface of the same name (both set).
    struct Change {
        std::string Name;
        unsigned int OldIndex = 0;
        unsigned int NewIndex = 0;
        bool Lan = false;  ///< a LAN name (a name in both lists is reported as LAN)
    };

    InterfaceMap(std::unordered_set<std::string> LanInterfaces,
                 std::unordered_set<std::string> WanInterfaces, bool Debug);
    ~InterfaceMap();
    InterfaceMap(const InterfaceMap&) = delete;
    InterfaceMap& operator=(const InterfaceMap&) = delete;

    /// Refills map from names; returns true when at least one name did not resolve.
    bool LoadInterfaces(const std::unordered_set<std::string>& names,
                        std::unordered_map<unsigned int, std::string>& map);

    /// Looks every configured name up again and updates both maps in place (the maps keep
    /// their identity, so references to them stay valid). Each change is logged once, when it
    /// is seen: a name that stays missing is not logged again. Returns the changes.
    std::vector<Change> refresh();

    /// The LAN names that resolved, in the map's order.
    std::vector<std::string> getLanInterfaces() const;

    /// Whether an interface of this name exists and is administratively up.
    static bool isUp(const std::string& Name);

private:
    std::unordered_set<std::string> LanNames;  ///< as configured
    std::unordered_set<std::string> WanNames;
};
