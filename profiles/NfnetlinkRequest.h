#pragma once

#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

/// One request to a netfilter subsystem (ipset, nftables) on a netlink socket of its own, which
/// the kernel answers at once in the calling thread's network namespace: the short questions
/// the enforcers ask besides what their libraries do for them.
class NfnetlinkRequest {
public:
    /// Room for one read of netlink messages of a dump (what libmnl advises).
    static constexpr size_t kDumpBufferSize = 32768;

    /// Opens and binds the socket and puts the request's headers (sequence 1) into a buffer
    /// of BufferSize octets, which also takes the answers; ok() tells whether the socket could
    /// be had.
    NfnetlinkRequest(uint16_t Subsystem, uint8_t Command, uint16_t Flags, uint8_t Family,
                     size_t BufferSize = MNL_SOCKET_BUFFER_SIZE);
    bool ok() const { return Socket != nullptr; }
    /// The request, for its attributes.
    nlmsghdr* message() { return Request; }

    /// Sends the request and hands every message of the answer to Each with Data, until the
    /// kernel's last. Returns what mnl_cb_run last returned (MNL_CB_ERROR with the kernel's
    /// code in errno for an error answer), or MNL_CB_ERROR when the socket is missing or
    /// sending or receiving failed.
    int run(mnl_cb_t Each, void* Data);

private:
    static constexpr uint32_t kSequence = 1;
    std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)> Socket;
    std::vector<char> Buffer;
    nlmsghdr* Request = nullptr;
};
