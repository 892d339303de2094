// One read of the neighbour table's rtnetlink socket: neighbour messages (RTM_NEWNEIGH,
// RTM_DELNEIGH), link and address notifications and the end or error of a dump. The input is
// parsed as one message, then the whole of it is applied to a table of two LAN interfaces with a
// small cap, which must keep to its cap, answer for what it holds and mark an address change
// that starts the read.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "daemon/InterfaceMap.h"
#include "fuzz/FuzzSupport.h"
#include "sources/NeighbourMessage.h"
#include "sources/NeighbourTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    fuzz::quietSyslog();
    const std::span<const uint8_t> input(Data, Size);
    const Parsed<NeighbourMessage> parsed = parseNeighbourMessage(input);
    if (parsed.ok()) {
        static_cast<void>(parsed.Value.Address.text());
    }

    InterfaceMap interfaces({}, {}, false);
    interfaces.LanMap = {{4, "lan0"}, {5, "lan1"}};  // lan0 as in the captured seeds
    NeighbourTable table(interfaces, false);
    table.MaxEntries = 4;
    table.applyMessages(input);
    if (table.size() > table.MaxEntries) {
        std::abort();
    }
    // A usable entry of a LAN interface that is the input's only message is in the table.
    uint32_t length = 0;
    if (Size >= sizeof length) {
        std::memcpy(&length, Data, sizeof length);
    }
    const bool only = Size - length < 4;
    if (parsed.ok() && only && parsed.Value.usable() &&
        interfaces.LanMap.count(parsed.Value.IfIndex) != 0 &&
        !table.lookup(parsed.Value.Address).isValid()) {
        std::abort();
    }
    // An address notification of a whole length that begins the read is seen, whatever follows.
    nlmsghdr header{};
    if (Size >= sizeof header) {
        std::memcpy(&header, Data, sizeof header);
        const bool address = header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR;
        if (address && header.nlmsg_len >= NLMSG_HDRLEN && header.nlmsg_len <= Size &&
            !table.takeAddressChange()) {
            std::abort();
        }
    }
    return 0;
}
