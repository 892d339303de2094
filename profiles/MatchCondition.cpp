/*
 * Keeps a pattern taken from JSON and, with Debug set, logs its destruction.
 */
#include "profiles/MatchCondition.h"

#include <syslog.h>

#include <utility>

// If get throws, the destructor never runs, so nothing is logged.
MatchCondition::MatchCondition(std::string key, const nlohmann::json& value, bool debug)
    : Key(std::move(key)), Value(value.get<std::string>()), Debug(debug) {}

MatchCondition::~MatchCondition() {
    if (Debug) {
        syslog(LOG_DEBUG, "Destroying MatchCondition instance");
    }
}
