/*
 * Stamps DHCP data with an absolute deadline that each renewal replaces.
 */
#include "inventory/DhcpRequest.h"

#include "base/Clock.h"

DhcpRequest::DhcpRequest(long seconds) {
    Expires = Clock::now() + seconds;
}

time_t DhcpRequest::setExpiration(long seconds) {
    // Counts from now, not from the old deadline, so a renewal may shorten it.
    Expires = Clock::now() + seconds;
    return Expires;
}

time_t DhcpRequest::getExpiration() const {
    return Expires;
}

bool DhcpRequest::isExpired() const {
    return Clock::now() >= Expires;
}

uint32_t DhcpRequest::Prune(bool) {
    return 0;
}
