#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

/// Named counters of dropped input. A parser that rejects a frame, datagram or record bumps the
/// counter of its reason ("dns.forward-pointer", "ssdp.not-from-lan") instead of logging a line
/// per packet, so that nobody on the LAN or the internet can flood the log or the CPU through
/// it. The loop logs what moved once per prune period. One table for the process; it is used
/// from the loop's thread only.
class DropCounters {
public:
    /// Adds one to the counter Name (created at 0 the first time).
    static void bump(std::string_view Name);
    /// Adds Count to the counter Name (created the first time), for losses a kernel reports
    /// as a number; nothing when Count is 0.
    static void add(std::string_view Name, uint64_t Count);
    /// The counter's value since the start; 0 for a name never bumped.
    static uint64_t get(std::string_view Name);
    /// Every counter with its value since the start.
    static const std::map<std::string, uint64_t, std::less<>>& all();
    /// "name +N, ..." for every counter that moved since the last call, "" when none did.
    static std::string takeMovement();
    /// "name N, ..." for every counter with its value since the start, "" when there is none.
    static std::string summary();
    /// Logs summary() at notice level as "Vornel: Dropped input counters: ..."; nothing when
    /// there are no counters.
    static void logAll();
    /// Forgets every counter (for tests).
    static void reset();
};
