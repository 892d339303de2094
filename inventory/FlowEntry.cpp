/*
 * Gives a flow an absolute deadline, four hours after creation until setExpiration replaces it.
 */
#include "inventory/FlowEntry.h"

#include "base/Clock.h"

FlowEntry::FlowEntry() {
    setExpiration(14400);
}

time_t FlowEntry::setExpiration(long seconds) {
    Expires = Clock::now() + seconds;
    return Expires;
}

time_t FlowEntry::getExpiration() const {
    return Expires;
}

bool FlowEntry::isExpired() const {
    // After a lifetime of 0 this already holds in the same second.
    return Clock::now() >= Expires;
}

uint32_t FlowEntry::Prune(bool) {
    return 0;
}
