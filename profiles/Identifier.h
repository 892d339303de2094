#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "profiles/ContainCondition.h"
#include "profiles/MatchCondition.h"

/// How sure a match is. A host is matched to a profile at Low or above; above 8 (High) ends
/// the search through a profile's identifiers.
struct ConfidenceLevel {
    static constexpr int None = 0;
    static constexpr int Low = 3;
    static constexpr int Medium = 6;
    static constexpr int High = 9;
};

/// One way of recognising a profile's device: when every condition holds for a host, the host
/// is that device with IdentifyConfidenceLevel.
class Identifier {
public:
    int IdentifyConfidenceLevel = ConfidenceLevel::Low;
    int EnforceConfidenceLevel = ConfidenceLevel::None;                ///< read and kept
    std::vector<std::shared_ptr<MatchCondition>> MatchConditions;      ///< "MustMatch" key order
    std::vector<std::shared_ptr<ContainCondition>> ContainConditions;  ///< "MustContain" order
    /// A condition of the file was skipped (a "MustMatch" or "MustContain" that is not an
    /// object, a value of the wrong type): the identifier never holds, since without it the
    /// rest would hold for hosts the profile never meant.
    bool LostCondition = false;
    bool Debug;

    /// Reads one element of "Identifiers"; an element that is not an object gives the
    /// defaults and no conditions. Never throws.
    Identifier(const nlohmann::json& Object, bool Debug);
    ~Identifier();
};
