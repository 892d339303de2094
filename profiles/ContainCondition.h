#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

/// One "MustContain" entry of an identifier: every value must be in the host's collection
/// named by Key (only "DnsQueries" exists).
class ContainCondition {
public:
    std::string Key;
    std::unordered_set<std::string> Values;  ///< the array's strings, lower-cased
    /// A value that is not a string was skipped: the condition would ask for less than written.
    bool LostValue = false;
    bool Debug;

    ContainCondition(std::string Key, const nlohmann::json& Array, bool Debug);
    ~ContainCondition();
};
