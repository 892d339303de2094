#pragma once

// Kept-name lists and profiles for the DNS cache tests: what the allow-lists would tell a full
// cache, without the allow-lists behind them.
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "dns/KeptNames.h"
#include "profiles/DeviceProfile.h"

namespace vornel::test {

/// Names a full cache keeps longest, without any profile behind them.
struct KeptNameList : KeptNames {
    std::set<std::string> Names;
    void visitKeptNames(const std::function<void(std::string_view)>& Each) const override {
        for (const auto& name : Names) {
            Each(name);
        }
    }
};

/// Names a full cache keeps longest, changed while the cache holds records, as the allow-lists
/// change theirs.
struct ChangingNames : KeptNames {
    std::set<std::string> Names;
    void change(std::set<std::string> Now) {
        Names = std::move(Now);
        keptNamesChanged();
    }
    void visitKeptNames(const std::function<void(std::string_view)>& Each) const override {
        for (const auto& name : Names) {
            Each(name);
        }
    }
};

/// A profile read from a minimal profile object: valid, with no identifiers and no endpoints.
inline std::shared_ptr<DeviceProfile> makeProfile(const std::string& uuid) {
    return std::make_shared<DeviceProfile>(nlohmann::json{{"DeviceProfileUuid", uuid},
                                                          {"DeviceProfileVersion", 1},
                                                          {"Identifiers", nlohmann::json::array()}},
                                           false);
}

/// Each of the names nameOf(0) .. nameOf(Count - 1) drawn with a chance of one in OneIn.
template <typename NameOf>
std::set<std::string> randomNames(std::mt19937& random, unsigned Count, unsigned OneIn,
                                  const NameOf& nameOf) {
    std::set<std::string> names;
    for (unsigned i = 0; i < Count; ++i) {
        if (random() % OneIn == 0) {
            names.insert(nameOf(i));
        }
    }
    return names;
}

/// An expiry drawn from [From, From + 100000) that is not in used yet, and is now.
inline time_t uniqueExpiry(std::mt19937& random, std::set<time_t>& used, time_t From) {
    time_t expiry = 0;
    do {
        expiry = From + static_cast<time_t>(random() % 100000);
    } while (!used.insert(expiry).second);
    return expiry;
}

}  // namespace vornel::test
