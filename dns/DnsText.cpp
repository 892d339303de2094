#include "dns/DnsText.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/AsciiCase.h"

namespace {

constexpr uint64_t kOctets = 0x0101010101010101ull;  // 1 in every octet of a word

/// 0x20 in each octet of Word that holds an ASCII capital, 0 in the others: eight octets in a
/// few operations, none of whose sums carries into the next octet.
uint64_t capitalsOf(uint64_t Word) {
    const uint64_t low = Word & kOctets * 0x7f;
    const uint64_t fromA = low + kOctets * (0x80 - 'A');      // top bit: low >= 'A'
    const uint64_t pastZ = low + kOctets * (0x80 - 'Z' - 1);  // top bit: low > 'Z'
    return (fromA & ~pastZ & ~Word & kOctets * 0x80) >> 2;
}

uint64_t wordAt(const char* Data) {
    uint64_t word;
    std::memcpy(&word, Data, sizeof word);
    return word;
}

/// Lower-cases Text in place from octet Start on.
void lowerFrom(std::string& Text, size_t Start) {
    char* data = Text.data();
    size_t i = Start;
    for (; i + 8 <= Text.size(); i += 8) {
        const uint64_t word = wordAt(data + i);
        const uint64_t lowered = word | capitalsOf(word);
        std::memcpy(data + i, &lowered, sizeof lowered);
    }
    for (; i < Text.size(); ++i) {
        data[i] = AsciiCase::lower(data[i]);
    }
}

/// Where Text's first ASCII capital is; npos when it has none.
size_t firstCapital(const std::string& Text) {
    const char* data = Text.data();
    size_t i = 0;
    for (; i + 8 <= Text.size(); i += 8) {
        if (capitalsOf(wordAt(data + i)) != 0) {
            return i;  // lowered from this word on
        }
    }
    for (; i < Text.size(); ++i) {
        if (data[i] >= 'A' && data[i] <= 'Z') {
            return i;
        }
    }
    return std::string::npos;
}

}  // namespace

namespace DnsText {

std::string lowerCase(std::string Name) {
    // ASCII letters only, as tolower in the "C" locale the daemon runs in, eight octets at a
    // time: every snooped name passes here several times.
    lowerFrom(Name, 0);
    return Name;
}

const std::string& lowerCased(const std::string& Name, std::string& Scratch) {
    const size_t first = firstCapital(Name);
    if (first == std::string::npos) {
        return Name;
    }
    Scratch.assign(Name);  // keeps the scratch's storage from the last name
    lowerFrom(Scratch, first);
    return Scratch;
}

bool sameName(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) {
        return false;
    }
    size_t i = 0;
    for (; i + 8 <= A.size(); i += 8) {
        const uint64_t a = wordAt(A.data() + i);
        const uint64_t b = wordAt(B.data() + i);
        if (a != b && (a | capitalsOf(a)) != (b | capitalsOf(b))) {
            return false;
        }
    }
    for (; i < A.size(); ++i) {
        if (AsciiCase::lower(A[i]) != AsciiCase::lower(B[i])) {
            return false;
        }
    }
    return true;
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
