#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Helpers for the texts and numbers of DNS records, shared by the DNS caches and the hosts.
namespace DnsText {

/// The name with every character passed through tolower: DNS names compare case-blind.
std::string lowerCase(std::string Name);

/// Name itself when it holds no upper-case ASCII letter, else Scratch holding its lower-cased
/// copy. Names on the wire are nearly always lower-case already: those need no copy at all.
const std::string& lowerCased(const std::string& Name, std::string& Scratch);

/// Whether two names are equal with ASCII letters compared case-blind (as AsciiCase::equal),
/// eight octets at a time.
bool sameName(std::string_view A, std::string_view B);

/// The expiry of a record in the DNS cache file as time_t; nothing when the value is not a
/// number or does not fit. A floating-point value is cut to its whole seconds.
std::optional<time_t> expiryFromJson(const nlohmann::json& Value);

/// Which of Count records read from the cache file a cache with room for Cap records (0: any
/// number) keeps: all when they fit, else the Cap with the latest expiry, Expiry(i) giving
/// record i's. Of records that expire together, the earlier in the file are kept.
std::vector<bool> latestExpiring(size_t Count, size_t Cap,
                                 const std::function<time_t(size_t)>& Expiry);

/// Hands Keep, in the file's order, each of Records (read from the cache file, each with its
/// Expiry) that a cache with room for Cap records keeps (latestExpiring). Returns how many
/// were left out.
template <typename Record, typename KeepRecord>
size_t keepLatestExpiring(const std::vector<Record>& Records, size_t Cap, KeepRecord Keep) {
    const std::vector<bool> kept =
        latestExpiring(Records.size(), Cap, [&](size_t Index) { return Records[Index].Expiry; });
    size_t dropped = 0;
    for (size_t i = 0; i < Records.size(); ++i) {
        if (kept[i]) {
            Keep(Records[i]);
        } else {
            ++dropped;
        }
    }
    return dropped;
}

}  // namespace DnsText
