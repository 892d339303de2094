#include "profiles/ContainCondition.h"

#include <syslog.h>

#include <utility>

#include "dns/DnsText.h"

ContainCondition::ContainCondition(std::string key, const nlohmann::json& array, bool debug)
    : Key(std::move(key)), Debug(debug) {
    if (!array.is_array()) {
        return;
    }
    for (const auto& element : array) {
        if (!element.is_string()) {
            syslog(LOG_ERR, "Contain condition %s contains a value other than a string",
                   Key.c_str());
            LostValue = true;
            continue;
        }
        // The host's DNS query names are kept in lower case; so are the values they are
        // looked up by.
        Values.insert(DnsText::lowerCase(element.get<std::string>()));
    }
}

ContainCondition::~ContainCondition() {
    if (Debug) {
        syslog(LOG_DEBUG, "Destroying ContainCondition instance");
    }
}
