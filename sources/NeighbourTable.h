#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "daemon/InterfaceMap.h"
#include "daemon/iDeviceInfoSource.h"
#include "inventory/NeighbourLookup.h"
#include "sources/FrameParser.h"
#include "sources/SocketDrops.h"

struct mnl_socket;
struct NeighbourMessage;

/// The kernel's neighbour table of both families (ARP and NDP) for the LAN interfaces, mirrored
/// over rtnetlink: a dump when it opens, then the table's change notifications (RTMGRP_NEIGH).
/// The same socket hears the link and address notifications, which it only marks for the loop
/// (takeLinkChange, takeAddressChange).
/// It holds the entries that name a device's MAC address (NeighbourMessage::usable) on an
/// interface of InterfaceMap::LanMap, at most MaxEntries of them; the host cache asks it for
/// the MAC address of an address before it tries the ARP ioctl. Its socket never reports
/// ENOBUFS: a notification the kernel could not queue shows in the socket's drop count, which
/// is read after every read, and a rise is an overrun ("neighbour.overruns", the messages lost
/// as "neighbour.lost") answered by a fresh dump; so is a read cut short
/// ("neighbour.truncated-read"). A read not from the kernel is dropped
/// ("neighbour.not-from-kernel"); a dump the kernel refused counts as "neighbour.dump-failed",
/// one it flagged as interrupted by changes as "neighbour.dump-interrupted" (the entries it
/// did not confirm then stay, and it is tried again). Runs on the loop's thread only.
///
/// An IPv6 address is bound to the first MAC address the kernel names for it, first come first
/// served as in RFC 6620: the kernel takes any override NA or NS that names another MAC, so a
/// device on the LAN could otherwise take over another's address and with it the other's flows.
/// A later entry for the address with another MAC is counted ("neighbour.ipv6-claim-refused")
/// and lookup keeps giving the first, until the first's own entry fails, is deleted or is no
/// longer in a dump (the kernel named the bound MAC when it went), or its host ages out
/// (hostAgedOut); the next entry then binds the address anew. An entry that fails or goes
/// while it names a refused claimant ends nothing: a forger cannot free the address by letting
/// its own forged entry fail. The binding is the entry itself: refused claims add nothing, and
/// MaxEntries bounds the bindings. IPv4 entries follow the kernel's table as they are (the
/// LAN's DHCP server vouches for IPv4 addresses in the host cache).
class NeighbourTable : public iDeviceInfoSource, public NeighbourLookup {
public:
    /// Entries held at most by default: the kernel's own default limit is 1024 per family.
    static constexpr size_t kDefaultMaxEntries = 4096;
    /// The socket's receive buffer (octets): room for a thousand notifications and more.
    static constexpr int kReceiveBuffer = 1 << 20;

    /// Entries held at most (0: none). A new entry beyond it evicts a batch of the oldest
    /// ("neighbour.evicted"), those of interfaces no longer on the LAN first, then IPv6
    /// bindings the kernel holds no entry for.
    size_t MaxEntries = kDefaultMaxEntries;
    bool Debug;

    /// Interfaces is read for its LanMap at every message; not owned, it outlives the table.
    NeighbourTable(const InterfaceMap& Interfaces, bool Debug);
    ~NeighbourTable() override;
    NeighbourTable(const NeighbourTable&) = delete;
    NeighbourTable& operator=(const NeighbourTable&) = delete;

    int getFileHandle() override;
    /// Reads every notification and dump reply the socket holds (at most kMaxReads reads),
    /// then checks for an overrun. Returns true.
    bool processEvent(epoll_event& event) override;
    /// Opens the rtnetlink socket on the neighbour, link and address groups, asks for a dump of
    /// both families and reads it, waiting for it up to a second (what is still missing then comes
    /// through the loop). Both arguments are unused. Returns the descriptor; throws
    /// std::system_error when the socket cannot be opened or bound.
    int Open(std::string Interface, unsigned int Parameter) override;
    /// Closes the socket and forgets the entries; false when it was closed already.
    bool Close() override;
    void releaseFileHandle() override;

    /// A miss first reads what the socket holds, so that a notification queued behind the
    /// event that asks (a conntrack event of a device just resolved) is not missed.
    MacAddress lookup(const IpAddressValue& Address) override;
    /// When the LAN interface indexes differ from those the table was filled for, drops the
    /// entries of the interfaces that left and asks for a fresh dump.
    void lanInterfacesChanged() override;
    /// The IPv6 addresses bound to Mac are free: one that the kernel names another MAC for
    /// now is bound to that one at once, the others go to the next entry with another MAC.
    void hostAgedOut(const MacAddress& Mac) override;

    /// Applies every message of one receive buffer: neighbour messages (parseNeighbourMessage,
    /// drops counted by reason) and the end or error of a dump. Messages must start at a
    /// four-octet boundary. The loop's path and the fuzz target's.
    void applyMessages(std::span<const uint8_t> Data);

    /// Whether an interface appeared, went, or changed its state since the last call (the
    /// socket also hears the kernel's link notifications, RTMGRP_LINK, or an overrun may have
    /// swallowed one): the loop then looks for its lost sources at once rather than at the
    /// next prune. Clears the mark.
    bool takeLinkChange() { return std::exchange(LinkChanged, false); }
    /// Whether an address was added to, changed on or removed from any interface since the
    /// last call (RTMGRP_IPV4_IFADDR, RTMGRP_IPV6_IFADDR: a new or deprecated LAN prefix, a new
    /// WAN address), or an overrun may have swallowed such a notification: the loop then reads
    /// the LAN subnets and prefixes and the router's own addresses again. The messages are not
    /// parsed; their type is all that counts. Clears the mark.
    bool takeAddressChange() { return std::exchange(AddressChanged, false); }

    size_t size() const { return Entries.size(); }
    /// Whether a dump is under way.
    bool dumping() const { return DumpRunning; }

private:
    static constexpr int kMaxReads = 4096;
    static constexpr size_t kBufferSize = 65536;

    struct Entry {
        uint64_t Mac = 0;
        unsigned IfIndex = 0;
        uint64_t Generation = 0;  ///< the dump (or the time after it) that last confirmed it
        uint64_t Updated = 0;     ///< when it was last renewed, in the order of renewals
        /// IPv6: the MAC address the kernel's own entry names now: Mac, a refused claimant's,
        /// or 0 when the claimant's entry failed or went and the kernel names nobody.
        uint64_t Kernel = 0;
        bool Free = false;  ///< IPv6: the bound host aged out; the next claim takes it
        /// Its key in Evictions: its rank, and a renewal no later than Updated.
        std::pair<int, uint64_t> Filed{};
    };
    using EntryMap = std::map<IpAddressValue, Entry>;

    /// Reads until the socket is empty or Reads reads are done; then the overrun check.
    void readPending(int Reads);
    /// Adds what the kernel dropped since the last call; true when it dropped anything.
    bool countDrops();
    /// Sends a dump request, or marks one to follow the dump that is running.
    void requestDump();
    void applyNeighbour(std::span<const uint8_t> Message);
    /// A non-usable message (failed, incomplete, deleted) for an entry of its interface.
    void applyGone(EntryMap::iterator Found, const NeighbourMessage& Gone);
    /// Whether the entry ends when the kernel's entry for its address fails or goes: always
    /// for IPv4, for IPv6 only while the kernel's entry names the bound MAC address.
    static bool endsWithKernelEntry(const IpAddressValue& Address, const Entry& Bound);
    void finishDump(bool Ok);
    bool isLan(unsigned IfIndex) const;
    std::set<unsigned> lanIndexes() const;
    /// The entry's rank for eviction: those of interfaces no longer on the LAN go first, then
    /// IPv6 bindings the kernel holds no entry for, then the live ones.
    int rankOf(const Entry& Held) const;
    /// Files a new entry in Evictions, or moves it there when its rank changed. A renewal
    /// alone moves nothing: Updated only grows, and evict files a front that lags anew.
    void reorder(EntryMap::iterator Held, bool New);
    void refile(EntryMap::iterator Held, int Rank);
    /// Re-ranks every entry when the LAN interfaces are not those the ranks were given for.
    void followLan();
    EntryMap::iterator erase(EntryMap::iterator Held);
    void clearEntries();
    void evict();

    const InterfaceMap& Interfaces;
    mnl_socket* Socket = nullptr;
    unsigned PortId = 0;
    uint32_t Sequence = 0;  ///< of the last dump request
    bool DumpRunning = false;
    bool LinkChanged = false;      ///< a link notification came since takeLinkChange()
    bool AddressChanged = false;   ///< an address notification came since takeAddressChange()
    bool DumpAgain = false;        ///< an overrun or a change came while a dump ran
    bool DumpInterrupted = false;  ///< the kernel flagged a reply of the running dump
    int InterruptedRetries = 0;    ///< interrupted dumps in a row tried again
    uint64_t Generation = 0;       ///< of the running or last dump
    uint64_t Renewals = 0;
    SocketDrops Drops;              ///< what the kernel dropped for the socket, as "neighbour.lost"
    std::set<unsigned> LanIndexes;  ///< the LAN interfaces the entries were read for
    EntryMap Entries;
    /// Entries in the order they go when the table is full: lowest rank, then renewed longest
    /// ago. Ranks follow the LAN interfaces of RankedFor; another set of them re-ranks all.
    std::map<std::pair<int, uint64_t>, EntryMap::iterator> Evictions;
    std::vector<unsigned> RankedFor;    ///< in the order of LanMap
    std::unique_ptr<uint8_t[]> Buffer;  ///< kBufferSize octets for one read
};
