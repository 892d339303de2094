/*
 * Turns one JSON element of a profile's identifiers into two confidence levels and two lists of
 * conditions. The constructor does all the work in one pass: first the levels, then "MustMatch",
 * then "MustContain". Each value's type is tested before it is read, so wrong input ends in a
 * default or in LostCondition and not in a JSON exception. LostCondition is only ever raised, and
 * reading goes on after it, so the log can name further bad entries.
 */
#include "profiles/Identifier.h"

#include <syslog.h>

#include <optional>
#include <string>

#include "dns/DnsText.h"

namespace {

/// The level written as "low", "medium" or "high" in any letter case; nothing for any other
/// text.
std::optional<int> levelFromText(const std::string& text) {
    // "none" is not among the accepted words. It gives nullopt, which both callers turn into
    // ConfidenceLevel::None.
    const std::string lower = DnsText::lowerCase(text);
    if (lower == "low") {
        return ConfidenceLevel::Low;
    }
    if (lower == "medium") {
        return ConfidenceLevel::Medium;
    }
    if (lower == "high") {
        return ConfidenceLevel::High;
    }
    return std::nullopt;
}

}  // namespace

Identifier::Identifier(const nlohmann::json& object, bool debug) : Debug(debug) {
    // contains() is false for every key of a value that is not an object, so such an element
    // takes the defaults below and gets no conditions.
    if (!object.contains("IdentifyConfidenceLevel")) {
        // A missing level and one of the wrong type both give Low, which can still match a host;
        // only an unknown word gives None.
        syslog(LOG_INFO, "No IdentifyConfidenceLevel set, defaulting to `Low'");
        IdentifyConfidenceLevel = ConfidenceLevel::Low;
    } else if (const auto& level = object.at("IdentifyConfidenceLevel"); !level.is_string()) {
        syslog(LOG_ERR, "IdentifyConfidenceLevel is not a string, defaulting to `Low'");
        IdentifyConfidenceLevel = ConfidenceLevel::Low;
    } else {
        const std::string text = level.get<std::string>();
        const std::optional<int> value = levelFromText(text);
        if (!value) {
            // A misspelt level must not turn into one that matches: None never reaches Low.
            syslog(LOG_ERR, "Identifier: Unknown IdentifyConfidenceLevel %s, defaulting to `None'",
                   text.c_str());
        }
        // "HIGH" gives 9, while "hihg" gives 0, below the 3 that a match needs.
        IdentifyConfidenceLevel = value.value_or(ConfidenceLevel::None);
    }

    if (!object.contains("EnforceConfidenceLevel")) {
        if (Debug) {
            syslog(LOG_DEBUG, "No EnforceConfidenceLevel set, defaulting to `None'");
        }
        EnforceConfidenceLevel = ConfidenceLevel::None;
    } else if (const auto& level = object.at("EnforceConfidenceLevel"); !level.is_string()) {
        syslog(LOG_ERR, "EnforceConfidenceLevel is not a string, defaulting to `None'");
        EnforceConfidenceLevel = ConfidenceLevel::None;
    } else {
        // Unlike the level above, an unknown word becomes None without a log line.
        EnforceConfidenceLevel =
            levelFromText(level.get<std::string>()).value_or(ConfidenceLevel::None);
    }

    const bool hasMustMatch = object.contains("MustMatch");
    const bool hasMustContain = object.contains("MustContain");
    if (!hasMustMatch && !hasMustContain) {
        syslog(LOG_ERR, "Identifier has no MustMatch and no MustContain restrictions");
        // Leaves both lists empty and LostCondition false, since that flag stands for a condition
        // that was present but could not be read.
        return;
    }

    if (hasMustMatch) {
        const auto& conditions = object.at("MustMatch");
        // items() also walks arrays, with the indexes as keys, so without this test ["x"] would
        // become a condition on a key named "0".
        if (!conditions.is_object()) {
            syslog(LOG_ERR, "MustMatch condition is not a JSON Object");
            LostCondition = true;
        } else {
            // nlohmann::json keeps object keys sorted by default, so conditions are stored in key
            // order, not in the order of the file.
            for (const auto& [key, value] : conditions.items()) {
                if (!value.is_string()) {
                    syslog(LOG_ERR, "MustMatch condition %s is not a string, ignoring it",
                           key.c_str());
                    LostCondition = true;
                    continue;
                }
                if (Debug) {
                    syslog(LOG_DEBUG, "Adding MatchCondition %s", key.c_str());
                }
                MatchConditions.push_back(std::make_shared<MatchCondition>(key, value, Debug));
            }
        }
    }

    if (hasMustContain) {
        const auto& conditions = object.at("MustContain");
        if (!conditions.is_object()) {
            syslog(LOG_ERR, "MustContain condition is not a JSON Object");
            LostCondition = true;
        } else {
            for (const auto& [key, value] : conditions.items()) {
                if (Debug) {
                    syslog(LOG_DEBUG, "Adding ContainCondition %s", key.c_str());
                }
                if (value.is_array()) {
                    auto condition = std::make_shared<ContainCondition>(key, value, Debug);
                    // Has to come before the std::move below, which leaves the pointer null. The
                    // || keeps a loss recorded by an earlier condition.
                    LostCondition = LostCondition || condition->LostValue;
                    ContainConditions.push_back(std::move(condition));
                } else {
                    // A bare string such as "abc" in place of ["abc"] ends here and makes the
                    // whole identifier unusable.
                    LostCondition = true;
                }
            }
        }
    }
}

// The conditions are released by their shared_ptrs. Declaring a destructor also removes the
// implicit move operations, so moving an Identifier copies it, and the copies share their
// conditions.
Identifier::~Identifier() {
    if (Debug) {
        syslog(LOG_DEBUG, "Destroying Identifier instance");
    }
}
