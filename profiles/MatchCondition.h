#pragma once

#include <nlohmann/json.hpp>
#include <string>

/// One "MustMatch" entry of an identifier: the host text named by Key must fit Value, a
/// prefix pattern ("Acme", "Acme*") or a suffix pattern ("*cam").
class MatchCondition {
public:
    std::string Key;
    std::string Value;  ///< the pattern exactly as written
    bool Debug;

    /// Value is the entry's string; throws when it is not a string.
    MatchCondition(std::string Key, const nlohmann::json& Value, bool Debug);
    ~MatchCondition();
};
