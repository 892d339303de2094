#pragma once

#include <map>
#include <string>
#include <vector>

#include "inventory/NeighbourLookup.h"

namespace vornel::test {

/// A NeighbourLookup that answers from a map the test fills and writes down every address it
/// is asked for, every change of interfaces and every host aged out it is told of, so that the host
/// cache's tests see which lookups were made without a socket.
class RecordingNeighbours : public NeighbourLookup {
public:
    std::map<IpAddressValue, MacAddress> Entries;
    std::vector<std::string> Asked;  ///< the text of each address looked up, in order
    int InterfaceChanges = 0;
    std::vector<MacAddress> AgedOut;  ///< every host the cache said aged out, in order

    MacAddress lookup(const IpAddressValue& Address) override {
        Asked.push_back(Address.text());
        const auto found = Entries.find(Address);
        return found == Entries.end() ? MacAddress(uint64_t{0}) : found->second;
    }
    void lanInterfacesChanged() override { ++InterfaceChanges; }
    void hostAgedOut(const MacAddress& Mac) override { AgedOut.push_back(Mac); }
};

}  // namespace vornel::test
