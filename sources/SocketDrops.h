#pragma once

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cstdint>

/// What the kernel dropped for a netlink socket because its receive queue was full: the socket's
/// drop count (the "Drops" of /proc/net/netlink, SO_MEMINFO), taken as the rise since the last
/// look. An overrun's ENOBUFS says only that some were lost; this says how many. A new socket
/// counts from 0, so it starts with a new SocketDrops.
class SocketDrops {
public:
    /// The messages dropped for Fd since the last call; 0 when the count cannot be read.
    uint32_t take(int Fd) {
        uint32_t memory[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof memory;
        if (getsockopt(Fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
            length <= SK_MEMINFO_DROPS * sizeof memory[0]) {
            return 0;
        }
        const uint32_t drops = memory[SK_MEMINFO_DROPS];
        const uint32_t lost = drops - Reported;  // modulo 2^32, as the kernel's count
        Reported = drops;
        return lost;
    }

private:
    uint32_t Reported = 0;  ///< the drop count already taken
};
