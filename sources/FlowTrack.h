#pragma once

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

#include <cstdio>
#include <set>
#include <string>

#include "daemon/Config.h"
#include "daemon/iDeviceInfoSource.h"
#include "inventory/HostCache.h"
#include "sources/SocketDrops.h"

/// Tells the host cache which remote endpoints the LAN devices talk to, from the kernel's
/// connection tracking: netlink events through libnetfilter_conntrack (filtered in the
/// kernel), or the lines of /proc/net/nf_conntrack when so configured and present. The table
/// file has no readiness to wait for (a /proc file always polls readable), so in file mode the
/// loop reads it again every kTableInterval, kLinesPerRead lines at a time (readTable).
class FlowTrack : public iDeviceInfoSource {
public:
    /// Seconds between the starts of two reads of the whole table in file mode.
    static constexpr int kTableInterval = 10;
    /// Lines of the table one readTable call reads at most: a busy router's table holds
    /// hundreds of thousands, and the loop must get back to its events in between.
    static constexpr size_t kLinesPerRead = 2048;
    /// Octets of a table line that are parsed; the rest of a longer line is skipped, in pieces
    /// of this size that each count as a line read.
    static constexpr size_t kMaxLine = 512;

    nfct_handle* NfctHandle = nullptr;
    nfct_filter* NfctFilter = nullptr;
    HostCache& Cache;
    Config& Conf;  ///< read for UseNfConntrack, WhitelistedIpv4Addresses, DebugFlowTrack, Debug
    bool UseNfct = false;  ///< netlink mode (true) or file mode
    FILE* ConntrackFile = nullptr;
    bool Debug;
    std::set<std::string> LocalIps;  ///< the router's own addresses

    FlowTrack(HostCache& Cache, Config& Conf, bool Debug, std::set<std::string> LocalIps);
    ~FlowTrack() override;
    FlowTrack(const FlowTrack&) = delete;
    FlowTrack& operator=(const FlowTrack&) = delete;

    /// The netlink socket in netlink mode, the table file's descriptor in file mode (which the
    /// loop does not watch: see readTable); -1 while closed.
    int getFileHandle() override;
    /// Handles every pending conntrack event (netlink mode) or the next kLinesPerRead lines of
    /// the table (file mode). Each overrun of the socket's buffer (ENOBUFS; also the error epoll
    /// reports) is counted as "conntrack.overruns", and the events the kernel dropped in it, as it
    /// counts them for the socket, as "conntrack.lost"; reading goes on behind the gap.
    bool processEvent(epoll_event& event) override;
    /// Opens file or netlink mode; returns 0. Throws std::system_error on failure.
    int Open(std::string Interface, unsigned int Parameter) override;
    bool Close() override;
    /// Closes the handle or file after the loop gave up its descriptor.
    void releaseFileHandle() override;

    /// Reads one line of the conntrack file (parseConntrackLine) and reports its flow, or
    /// counts its drop reason; -1 when nothing more can be read. Of a line longer than
    /// kMaxLine only its head is parsed (it holds the opening tuple); the rest is skipped, one
    /// piece per call, and counted once as "conntrack.line-too-long".
    int parseLogLine();

    /// File mode: reads and reports the next at most MaxLines lines of the table. True when
    /// the read reached the end of the table; the call after that starts again from its top,
    /// so that connections opened since are reported and the known ones renewed. False with
    /// lines left to read, or when no table is open.
    bool readTable(size_t MaxLines);

private:
    bool TableAtEnd = false;  ///< the last readTable reached the end: start over
    bool InLongLine = false;  ///< the rest of an over-long line is being skipped
    SocketDrops Drops;        ///< what the kernel dropped for the socket, added to "conntrack.lost"
    /// Adds the events the kernel dropped on the socket since the last call to "conntrack.lost".
    void countDroppedEvents();
};

/// Reports the flow of one conntrack event (conntrackFlowOf; data is the HostCache) or, for a
/// destroy event, removes it from its host (HostCache::RemoveFlow), or counts its drop reason.
/// Returns NFCT_CB_CONTINUE, so that nfct_catch goes on with the next event until the socket is
/// empty.
int netfilter_cb(enum nf_conntrack_msg_type Type, struct nf_conntrack* Conntrack, void* Data);
