/*
 * Finds the address that opened a flow by asking the kernel's conntrack. Open prepares the handle,
 * a reusable query object and the callback; originalSource fills the query and sends it, and
 * onAnswer runs within that call and hands the address back through Found. As Query and Found are
 * shared by all lookups, one object can serve only one lookup at a time.
 */
#include "sources/NatLookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "base/DropCounters.h"

void NatLookup::HandleCloser::operator()(nfct_handle* Opened) const {
    nfct_close(Opened);
}

void NatLookup::ConntrackDeleter::operator()(nf_conntrack* Conntrack) const {
    nfct_destroy(Conntrack);
}

NatLookup::NatLookup() = default;
NatLookup::~NatLookup() = default;

bool NatLookup::Open() {
    if (Handle) {
        return true;
    }
    // Held in locals until the callback is registered, so a failure releases both and leaves
    // isOpen() false.
    std::unique_ptr<nfct_handle, HandleCloser> handle(nfct_open(CONNTRACK, 0));
    std::unique_ptr<nf_conntrack, ConntrackDeleter> query(nfct_new());
    if (!handle || !query) {
        syslog(LOG_WARNING,
               "PacketSnoop: Can't ask conntrack about NAT (%s): a LAN device's query leaving "
               "with the router's address is told from the router's own by the LAN capture alone",
               strerror(errno));
        return false;
    }
    // The library keeps this pointer, so the object must not move while the handle is open.
    if (nfct_callback_register(handle.get(), NFCT_T_ALL, &NatLookup::onAnswer, this) != 0) {
        syslog(LOG_WARNING, "PacketSnoop: nfct_callback_register: %s", strerror(errno));
        return false;
    }
    Handle = std::move(handle);
    Query = std::move(query);
    return true;
}

void NatLookup::Close() {
    Query.reset();
    Handle.reset();
}

// Reads the original direction, whichever one matched. If device D reached server S through router
// R, a packet from S to R matches the reply direction, and the source found is D.
int NatLookup::onAnswer(nf_conntrack_msg_type, nf_conntrack* Conntrack, void* Data) {
    auto& self = *static_cast<NatLookup*>(Data);
    IpAddressValue source;
    if (nfct_get_attr_u8(Conntrack, ATTR_ORIG_L3PROTO) == AF_INET6) {
        source.Ipv6 = true;
        std::memcpy(source.Octets.data(), nfct_get_attr(Conntrack, ATTR_ORIG_IPV6_SRC), 16);
    } else {
        const uint32_t address = nfct_get_attr_u32(Conntrack, ATTR_ORIG_IPV4_SRC);
        std::memcpy(source.Octets.data(), &address, sizeof address);  // network order
    }
    self.Found = source;
    // Read on to the kernel's acknowledgement: left in the socket, it would be taken for the
    // answer to the next question.
    return NFCT_CB_CONTINUE;
}

NatLookup::Answer NatLookup::originalSource(const ParsedFrame& Reply) {
    if (!Handle) {
        return {};
    }
    // The kernel finds a flow by either direction's tuple: the reply's is the packet's own.
    nf_conntrack* query = Query.get();
    // Query is reused, so the whole tuple is set anew for each packet.
    nfct_set_attr_u8(query, ATTR_ORIG_L3PROTO, Reply.Source.Ipv6 ? AF_INET6 : AF_INET);
    if (Reply.Source.Ipv6) {
        nfct_set_attr(query, ATTR_ORIG_IPV6_SRC, Reply.Source.Octets.data());
        nfct_set_attr(query, ATTR_ORIG_IPV6_DST, Reply.Destination.Octets.data());
    } else {
        uint32_t source;
        uint32_t destination;
        std::memcpy(&source, Reply.Source.Octets.data(), sizeof source);
        std::memcpy(&destination, Reply.Destination.Octets.data(), sizeof destination);
        nfct_set_attr_u32(query, ATTR_ORIG_IPV4_SRC, source);
        nfct_set_attr_u32(query, ATTR_ORIG_IPV4_DST, destination);
    }
    nfct_set_attr_u8(query, ATTR_ORIG_L4PROTO, Reply.Protocol);
    // Conntrack takes ports in network order, while the frame's are in host order; the addresses
    // above are already in network order.
    nfct_set_attr_u16(query, ATTR_ORIG_PORT_SRC, htons(Reply.SourcePort));
    nfct_set_attr_u16(query, ATTR_ORIG_PORT_DST, htons(Reply.DestinationPort));
    // Without this, a flow that is not tracked would return the address found for the previous
    // one.
    Found.reset();
    // ENOENT is a valid answer, meaning no such flow: Failed stays false and the address empty.
    if (nfct_query(Handle.get(), NFCT_Q_GET, query) != 0 && errno != ENOENT) {
        DropCounters::bump("dns.nat-lookup-failed");
        return {true, std::nullopt};
    }
    return {false, Found};
}
