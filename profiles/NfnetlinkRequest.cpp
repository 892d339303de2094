/*
 * Builds one netfilter netlink message in a buffer and exchanges it with the kernel. Callers
 * append attributes through message() before run(), which receives into that same buffer, so the
 * request is overwritten and an object serves one run.
 */
#include "profiles/NfnetlinkRequest.h"

#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <cerrno>

NfnetlinkRequest::NfnetlinkRequest(uint16_t Subsystem, uint8_t Command, uint16_t Flags,
                                   uint8_t Family, size_t BufferSize)
    : Socket(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC), &mnl_socket_close),
      Buffer(BufferSize) {
    if (Socket && mnl_socket_bind(Socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
        // The headers are still written without a socket, so message() stays usable and run()
        // reports the error.
        Socket.reset();
    }
    Request = mnl_nlmsg_put_header(Buffer.data());
    // The subsystem takes the high octet: subsystem 6 with command 1 gives 0x0601.
    Request->nlmsg_type = static_cast<uint16_t>(Subsystem << 8 | Command);
    Request->nlmsg_flags = NLM_F_REQUEST | Flags;
    Request->nlmsg_seq = kSequence;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(Request, sizeof(nfgenmsg)));
    header->nfgen_family = Family;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
}

int NfnetlinkRequest::run(mnl_cb_t Each, void* Data) {
    if (!Socket || mnl_socket_sendto(Socket.get(), Request, Request->nlmsg_len) < 0) {
        return MNL_CB_ERROR;
    }
    const unsigned int portId = mnl_socket_get_portid(Socket.get());
    int result = MNL_CB_OK;
    // A dump may span several reads; MNL_CB_OK asks for another, while MNL_CB_STOP or MNL_CB_ERROR
    // ends the loop.
    while (result > MNL_CB_STOP) {
        const ssize_t length = mnl_socket_recvfrom(Socket.get(), Buffer.data(), Buffer.size());
        if (length < 0) {
            return MNL_CB_ERROR;
        }
        // Cleared so that a stale code is not taken for this answer's error.
        errno = 0;
        result =
            mnl_cb_run(Buffer.data(), static_cast<size_t>(length), kSequence, portId, Each, Data);
    }
    return result;
}
