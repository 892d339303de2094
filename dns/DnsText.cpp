#include "dns/DnsText.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "daemon/AsciiCase.h"

namespace DnsText {

std::string lowerCase(std::string Name) {
    // ASCII letters only, as tolower in the "C" locale the daemon runs in, without a library
    // call per character: every snooped name passes here several times.
    for (char& c : Name) {
        c = AsciiCase::lower(c);
    }
    return Name;
}

const std::string& lowerCased(const std::string& Name, std::string& Scratch) {
    for (const char c : Name) {
        if (c >= 'A' && c <= 'Z') {
            Scratch.assign(Name);  // keeps the scratch's storage from the last name
            for (char& d : Scratch) {
                d = AsciiCase::lower(d);
            }
            return Scratch;
        }
    }
    return Name;
}

std::optional<time_t> expiryFromJson(const nlohmann::json& Value) {
    using Limits = std::numeric_limits<time_t>;
    if (Value.is_number_unsigned()) {
        const auto number = Value.get<nlohmann::json::number_unsigned_t>();
        if (number > static_cast<nlohmann::json::number_unsigned_t>(Limits::max())) {
            return std::nullopt;
        }
        return static_cast<time_t>(number);
    }
    if (Value.is_number_integer()) {
        const auto number = Value.get<nlohmann::json::number_integer_t>();
        if (number < Limits::min() || number > Limits::max()) {
            return std::nullopt;
        }
        return static_cast<time_t>(number);
    }
    if (Value.is_number_float()) {
        // -min is a power of two and therefore exact as a double; max is not.
        const double number = std::trunc(Value.get<nlohmann::json::number_float_t>());
        const double lowest = static_cast<double>(Limits::min());
        if (!(number >= lowest && number < -lowest)) {
            return std::nullopt;
        }
        return static_cast<time_t>(number);
    }
    return std::nullopt;
}

std::vector<bool> latestExpiring(size_t Count, size_t Cap,
                                 const std::function<time_t(size_t)>& Expiry) {
    if (Cap == 0 || Count <= Cap) {
        return std::vector<bool>(Count, true);
    }
    std::vector<std::pair<time_t, size_t>> order;
    order.reserve(Count);
    for (size_t i = 0; i < Count; ++i) {
        order.emplace_back(Expiry(i), i);
    }
    const auto later = [](const auto& A, const auto& B) {
        return A.first != B.first ? A.first > B.first : A.second < B.second;
    };
    std::nth_element(order.begin(), order.begin() + static_cast<long>(Cap), order.end(), later);
    std::vector<bool> kept(Count, false);
    for (size_t i = 0; i < Cap; ++i) {
        kept[order[i].second] = true;
    }
    return kept;
}

}  // namespace DnsText
