#pragma once

#include <cstdint>
#include <ctime>

/// An entry that expires and can be pruned: hosts, flow entries and DHCP data.
class iCache {
public:
    time_t Expires = 0;  ///< absolute expiry time, set by setExpiration

    virtual ~iCache() = default;

    /// Makes the entry expire the given number of seconds from now; returns the expiry.
    virtual time_t setExpiration(long Seconds) = 0;
    /// The absolute expiry time.
    virtual time_t getExpiration() const = 0;
    virtual bool isExpired() const = 0;
    /// Removes expired sub-entries (all of them with Force); non-zero when anything went.
    virtual uint32_t Prune(bool Force) = 0;
};
