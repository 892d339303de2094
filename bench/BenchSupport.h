#pragma once

// What more than one benchmark builds its input from.
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vornel::bench {

/// One RTM_NEWNEIGH notification of a reachable IPv6 entry, Address at Mac on the interface
/// IfIndex, as the kernel sends it.
inline std::vector<uint8_t> neighbourNotification(int IfIndex,
                                                  const std::array<uint8_t, 16>& Address,
                                                  const std::array<uint8_t, 6>& Mac) {
    alignas(nlmsghdr) std::array<uint8_t, 128> buffer{};
    nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = RTM_NEWNEIGH;
    auto* entry = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ndmsg)));
    entry->ndm_family = AF_INET6;
    entry->ndm_ifindex = IfIndex;
    entry->ndm_state = NUD_REACHABLE;
    mnl_attr_put(header, NDA_DST, Address.size(), Address.data());
    mnl_attr_put(header, NDA_LLADDR, Mac.size(), Mac.data());
    return {buffer.data(), buffer.data() + header->nlmsg_len};
}

}  // namespace vornel::bench
