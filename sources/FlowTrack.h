#pragma once

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

#include <cstdio>
#include <set>
#include <string>

#include "daemon/Config.h"
#include "daemon/iDeviceInfoSource.h"
#include "inventory/HostCache.h"

/// Tells the host cache which remote endpoints the LAN devices talk to, from the kernel's
/// connection tracking: netlink events through libnetfilter_conntrack (filtered in the
/// kernel), or the lines of /proc/net/nf_conntrack when so configured and present.
class FlowTrack : public iDeviceInfoSource {
public:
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

    int getFileHandle() override;
    /// Handles every pending conntrack event (netlink mode) or every readable line (file
    /// mode). Each overrun of the socket's buffer (ENOBUFS; also the error epoll reports) is
    /// counted as "conntrack.overruns", and the events the kernel dropped in it, as it counts
    /// them for the socket, as "conntrack.lost"; reading goes on behind the gap.
    bool processEvent(epoll_event& event) override;
    /// Opens file or netlink mode; returns 0. Throws std::system_error on failure.
    int Open(std::string Interface, unsigned int Parameter) override;
    bool Close() override;
    /// Closes the handle or file after the loop gave up its descriptor.
    void releaseFileHandle() override;

    /// Reads one line of the conntrack file (parseConntrackLine) and reports its flow, or
    /// counts its drop reason; -1 when nothing more can be read.
    int parseLogLine();

private:
    uint32_t ReportedDrops = 0;  ///< the socket's drop count already added to the counters
    /// Adds the events the kernel dropped on the socket since the last call to "conntrack.lost".
    void countDroppedEvents();
};

/// Reports the flow of one conntrack event (conntrackFlowOf; data is the HostCache) or, for a
/// destroy event, removes it from its host (HostCache::RemoveFlow), or counts its drop reason.
/// Returns NFCT_CB_CONTINUE, so that nfct_catch goes on with the next event until the socket is
/// empty.
int netfilter_cb(enum nf_conntrack_msg_type Type, struct nf_conntrack* Conntrack, void* Data);
