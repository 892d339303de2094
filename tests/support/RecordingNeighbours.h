#pragma once

#include <map>
#include <string>
#include <vector>

#include "inventory/NeighbourLookup.h"

namespace vornel::test {

/// A NeighbourLookup that answers from a map the test fills and writes down every address it
/// is asked for and every change of interfaces it is told of, so that the host cache's tests
/// see which lookups were made without a socket.
class RecordingNeighbours : public NeighbourLookup {
public:
    std::map<IpAddressValue, MacAddress> Entries;
    std::vector<std::string> Asked;  ///< the text of each address looked up, in order
    int InterfaceChanges = 0;

    MacAddress lookup(const IpAddressValue& Address) override {
        Asked.push_back(Address.text());
        const auto found = Entries.find(Address);
        return found == Entries.end() ? MacAddress(uint64_t{0}) : found->second;
    }
    void lanInterfacesChanged() override { ++InterfaceChanges; }
};

}  // namespace vornel::test
