#include "base/DropCounters.h"

#include <syslog.h>

namespace {

struct Table {
    std::map<std::string, uint64_t, std::less<>> Counts;
    std::map<std::string, uint64_t, std::less<>> Reported;  ///< values at the last takeMovement
};

Table& table() {
    static Table counters;
    return counters;
}

}  // namespace

void DropCounters::bump(std::string_view Name) {
    auto& counts = table().Counts;
    const auto found = counts.find(Name);
    if (found != counts.end()) {
        ++found->second;
    } else {
        counts.emplace(std::string(Name), 1);
    }
}

void DropCounters::add(std::string_view Name, uint64_t Count) {
    if (Count == 0) {
        return;
    }
    auto& counts = table().Counts;
    const auto found = counts.find(Name);
    if (found != counts.end()) {
        found->second += Count;
    } else {
        counts.emplace(std::string(Name), Count);
    }
}

uint64_t DropCounters::get(std::string_view Name) {
    const auto& counts = table().Counts;
    const auto found = counts.find(Name);
    return found != counts.end() ? found->second : 0;
}

const std::map<std::string, uint64_t, std::less<>>& DropCounters::all() {
    return table().Counts;
}

std::string DropCounters::takeMovement() {
    Table& t = table();
    std::string text;
    for (const auto& [name, value] : t.Counts) {
        uint64_t& reported = t.Reported[name];
        if (value == reported) {
            continue;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += name + " +" + std::to_string(value - reported);
        reported = value;
    }
    return text;
}

std::string DropCounters::summary() {
    std::string text;
    for (const auto& [name, value] : table().Counts) {
        if (!text.empty()) {
            text += ", ";
        }
        text += name + " " + std::to_string(value);
    }
    return text;
}

void DropCounters::logAll() {
    const std::string text = summary();
    if (!text.empty()) {
        syslog(LOG_NOTICE, "Vornel: Dropped input counters: %s", text.c_str());
    }
}

void DropCounters::reset() {
    table().Counts.clear();
    table().Reported.clear();
}
