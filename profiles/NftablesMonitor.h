#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "daemon/iDeviceInfoSource.h"

struct mnl_socket;
struct nlmsghdr;

/// Hears the kernel's ruleset notifications (netlink group NFNLGRP_NFTABLES) and tells when
/// someone else deleted something of the daemon's nftables table, family inet: the table, a
/// chain, rules, a set or set elements (a firewall reload, "nft flush ruleset"), so that the
/// enforcement is checked and sent again at once rather than at the next match run.
///
/// The notifications of one transaction end with a new-generation message that names the
/// process that committed it: transactions of this process (the daemon's own set updates and
/// rule replacements, which delete rules and elements as well) are passed over, so that a
/// repair cannot set off another. Notifications lost to a full receive buffer (the kernel
/// reports ENOBUFS) count as a change to be checked; a message not from the kernel is dropped
/// ("nftables.not-from-kernel"). Runs on the loop's thread only.
class NftablesMonitor : public iDeviceInfoSource {
public:
    /// The socket's receive buffer (octets): the daemon's own fills of large sets are heard
    /// as well, one message per element.
    static constexpr int kReceiveBuffer = 4 << 20;
    /// Most reads per processEvent; what is left then counts as lost.
    static constexpr size_t kMaxReads = 4096;

    /// Change is called at most once per processEvent: with true when someone else deleted
    /// something of Table, with false when notifications were lost.
    NftablesMonitor(std::string Table, std::function<void(bool Deleted)> Change, bool Debug);
    ~NftablesMonitor() override;
    NftablesMonitor(const NftablesMonitor&) = delete;
    NftablesMonitor& operator=(const NftablesMonitor&) = delete;

    int getFileHandle() override;
    /// Reads every notification the socket holds. Returns true.
    bool processEvent(epoll_event& event) override;
    /// Opens the socket on the nftables group; both arguments are unused. Returns the
    /// descriptor; throws std::system_error when the socket cannot be opened, bound or joined.
    int Open(std::string Interface, unsigned int Parameter) override;
    bool Close() override;
    void releaseFileHandle() override;

    /// The ruleset's generation, which every committed transaction changes (one netlink round
    /// trip on a socket of its own, in the calling thread's network namespace); nothing when
    /// the kernel could not be asked. Equal generations mean an unchanged ruleset.
    static std::optional<uint32_t> generation();

    /// The process id the kernel names for this process's transactions: getpid(), unless the
    /// process runs in a pid namespace of its own, where the kernel names another. Own
    /// transactions are known by their generation then (OwnGeneration).
    pid_t Self;
    /// Whether a generation is one this process's enforcer made; may be empty.
    std::function<bool(uint32_t Generation)> OwnGeneration;

    /// Transactions of other processes that deleted something of the table, so far.
    size_t outsideDeletions() const { return OutsideDeletions; }

private:
    /// Notes what one message says; Deleted is set at the end of another process's
    /// transaction that deleted something of the table.
    void handle(const nlmsghdr* Message, bool& Deleted);
    /// Whether the message names the table in family inet.
    bool namesTable(const nlmsghdr* Message) const;

    std::string Table;
    std::function<void(bool)> Change;
    bool Debug;
    mnl_socket* Socket = nullptr;
    /// The transaction being heard deleted something of the table.
    bool Touched = false;
    size_t OutsideDeletions = 0;
};
