#pragma once

#include "base/IpAddressValue.h"
#include "inventory/MacAddress.h"

/// Where the host cache finds the MAC address of an address on the LAN: NeighbourTable, the
/// kernel's neighbour table of both families as rtnetlink shows it, or in the tests a fake that
/// records what it was asked. An interface so that the host cache needs no socket of its own
/// and a test can see which addresses were looked up.
class NeighbourLookup {
public:
    virtual ~NeighbourLookup() = default;

    /// The MAC address of a usable entry for Address on a LAN interface (for IPv6, the MAC
    /// address the address is bound to); the zero address when there is none.
    virtual MacAddress lookup(const IpAddressValue& Address) = 0;

    /// The LAN interfaces (InterfaceMap::LanMap) may have changed: entries of interfaces that
    /// are no longer LAN interfaces go, and those of new ones are read.
    virtual void lanInterfacesChanged() = 0;

    /// The host of Mac aged out of the host cache: the addresses bound to it need not wait
    /// for its neighbour entries to fail.
    virtual void hostAgedOut(const MacAddress& Mac) = 0;
};
