#pragma once

#include <ctime>

/// Wall-clock time in seconds since the epoch, for every expiry decision. Tests pin it to a
/// fixed second so that boundaries such as "expired at exactly E" can be checked exactly.
/// Used from the loop's thread only.
class Clock {
public:
    static time_t now() { return Pinned != 0 ? Pinned : time(nullptr); }
    /// Pins the clock at seconds; 0 lets it run again.
    static void pin(time_t seconds) { Pinned = seconds; }

private:
    inline static time_t Pinned = 0;
};
