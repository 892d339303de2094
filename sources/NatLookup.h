#pragma once

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

#include <memory>
#include <optional>

#include "sources/FrameParser.h"

/// Asks the kernel's connection tracking who opened the flow of a packet the router sends out.
/// After NAT a LAN device's packet leaves with the router's address, exactly like the router's
/// own; only conntrack still knows the device's. One netlink request per question, answered by
/// the kernel at once. Opened before the privilege drop; asking needs CAP_NET_ADMIN, which the
/// daemon keeps.
class NatLookup {
public:
    NatLookup();
    ~NatLookup();
    NatLookup(const NatLookup&) = delete;
    NatLookup& operator=(const NatLookup&) = delete;

    /// Opens the netlink handle; false when it cannot (logged).
    bool Open();
    void Close();
    bool isOpen() const { return Handle != nullptr; }

    /// What conntrack says of the flow a TCP or UDP packet that came in answer belongs to.
    struct Answer {
        bool Failed = false;  ///< the kernel could not be asked ("dns.nat-lookup-failed")
        /// The address that opened the flow; nothing when it is not tracked (then no NAT can
        /// have touched it) or when the handle is not open.
        std::optional<IpAddressValue> OriginalSource;
    };
    Answer originalSource(const ParsedFrame& Reply);

private:
    struct HandleCloser {
        void operator()(nfct_handle* Opened) const;
    };
    struct ConntrackDeleter {
        void operator()(nf_conntrack* Conntrack) const;
    };
    static int onAnswer(nf_conntrack_msg_type Type, nf_conntrack* Conntrack, void* Data);

    std::unique_ptr<nfct_handle, HandleCloser> Handle;
    std::unique_ptr<nf_conntrack, ConntrackDeleter> Query;
    std::optional<IpAddressValue> Found;  ///< what the last answer carried
};
