#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control/ControlAnswers.h"
#include "control/ControlServer.h"
#include "daemon/Config.h"
#include "daemon/InterfaceMap.h"
#include "daemon/SourceRecovery.h"
#include "daemon/iDeviceInfoSource.h"
#include "inventory/HostCache.h"
#include "profiles/NftablesEnforcer.h"
#include "profiles/NftablesMonitor.h"
#include "sources/DescriptionFetcher.h"
#include "sources/FlowTrack.h"
#include "sources/Mdns.h"
#include "sources/NeighbourTable.h"
#include "sources/PacketSnoop.h"
#include "sources/SsdpServer.h"
#include "sources/WsDiscovery.h"

/// The daemon process: everything main owns for the life of the process, the start-up in its
/// fixed order, the epoll loop with its five timers and four control signals, and the SIGTERM
/// shutdown. Expects syslog to be open already.
class Daemon {
public:
    Daemon(std::string ConfigFile, bool Debug, bool DaemonMode);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    /// Starts, runs the loop until SIGTERM and shuts down. Returns the exit status: 0 after a
    /// SIGTERM shutdown, 1 when the configuration cannot be read or start-up fails.
    int Run();

private:
    static constexpr int kMaxEvents = 64;
    static constexpr int kWaitMilliseconds = 60000;

    void startUp();
    void setupSignalDescriptor();
    void openEventSources();
    /// SSDP, WS-Discovery and mDNS, or none of them, with a warning, when no LAN interface is
    /// configured.
    void openDiscoverySources();
    void startDescriptionFetcher();
    /// The prune timer's second half, run once the round's events are handled: looks the
    /// interfaces up again, lets the router's addresses, the LAN subnets and prefixes and the
    /// discovery sockets' LAN filters follow, rejoins the discovery groups on LAN interfaces
    /// that came back, and retries every lost source.
    void recoverSources();
    /// Runs recoverSources() when the prune timer asked for it, or a link or address change the
    /// kernel told of did and the last recovery is at least kLinkRecoverySpacing ago.
    void recoverSourcesWhenDue();
    /// How long the loop may wait, at most Milliseconds, before a recovery that a link or
    /// address change asked for is due.
    int recoveryWait(int Milliseconds) const;
    /// File-mode conntrack: reads the next part of the table when it is due.
    void readConntrackTable();
    /// Milliseconds the loop may wait for events before the conntrack table is due.
    int conntrackTableWait();
    void setDeadlines();
    void runLoop();
    void handleEvent(const epoll_event& event);
    void handleErrorEvent(int fd);
    /// Whether an error event is an overrun of the conntrack socket, which is read as usual.
    bool isConntrackOverrun(const epoll_event& event);
    void handleSignalEvent();
    void handleSignal(uint32_t signal);
    void reloadConfiguration();
    /// Gives the configured table caps to the host cache and the captures.
    void applyTableCaps();
    void matchNow();
    /// Returns the heap freed by the reading or writing of the state files to the system.
    void releaseFreedHeap();
    /// Hands the allow-lists' kernel side to the configured backend.
    void startFirewall();
    /// With nftables: listens to the ruleset's notifications, so that a table flushed or
    /// deleted from outside is repaired at once.
    void openNftablesMonitor();
    /// Whether an error event is an overrun of that socket, which is read as usual.
    bool isNftablesOverrun(const epoll_event& event);
    void uploadNow();
    /// Matches and remembers when, how long it took and how many hosts matched.
    void runMatch();
    /// Makes the control socket, when one is configured; a failure is logged and the daemon
    /// runs without it.
    void openControlSocket();
    /// The daemon's part of the control socket's status answer.
    nlohmann::json statusDocument();
    void runTimers();
    /// Gives the uploads just started their API path.
    void noteUploads(const char* Path);
    void collectFinishedUploads();
    void shutDown();
    void waitForRunningUploads();

    std::string ConfigFile;
    bool DaemonMode;
    bool Detached = false;      ///< standard error no longer reaches whoever started us
    bool WrotePidFile = false;  ///< a start that fails after this removes the pid file
    Config config;
    std::optional<InterfaceMap> Interfaces;
    /// The kernel's neighbour table, which the host cache asks; it outlives the cache.
    std::optional<NeighbourTable> Neighbours;
    std::optional<HostCache> Hosts;
    std::vector<std::unique_ptr<PacketSnoop>> PacketSnoops;  ///< one per captured interface
    /// The discovery sources, all three or none (no LAN interface configured).
    std::optional<SsdpServer> Ssdp;
    std::optional<WsDiscovery> WsDiscoverySource;
    std::optional<Mdns> MdnsSource;
    std::optional<FlowTrack> Flows;
    /// The nftables backend, when it is the one in force (owned by the host cache).
    NftablesEnforcer* Nftables = nullptr;
    std::optional<NftablesMonitor> NftablesEvents;
    /// The notifications told of a change to the table: checked and repaired after the round.
    bool EnforcementCheckDue = false;
    /// Reopens the sources above when they are lost to an error or their interface changed.
    std::optional<SourceRecovery> Recovery;
    bool RecoveryDue = false;  ///< the prune timer fired, or an interface changed
    /// A link or address change makes the recovery due at once, but not more than once a
    /// second: a LAN port flapping its carrier, or a burst of address notifications (a prefix
    /// given to several interfaces, lifetimes renewed by router advertisements), must not have
    /// the interfaces looked up round after round; what comes meanwhile is taken together once
    /// a second has passed since the last recovery.
    static constexpr std::chrono::milliseconds kLinkRecoverySpacing{1000};
    std::chrono::steady_clock::time_point LastRecovery{};
    bool InterfaceChangePending = false;  ///< a link or address change waits for its recovery
    /// LAN interfaces that came back while down: a probe goes out once they are up.
    std::set<std::string> LansAwaitingProbe;
    /// When file-mode conntrack reads the table next.
    std::chrono::steady_clock::time_point ConntrackTableDue{};
    /// Description documents fetched for SSDP announcements, its sockets in the loop's epoll
    /// set and its timer in the loop's wait.
    std::optional<DescriptionFetcher> Fetcher;
    std::vector<std::future<unsigned int>> Uploads;  ///< HTTP status of each running upload
    int EpollFd = -1;
    int SignalFd = -1;
    std::map<int, iDeviceInfoSource*> Sources;  ///< registered descriptor to its source
    std::vector<epoll_event> Events;
    bool Stopping = false;
    /// The control socket and what it answers, when one is configured.
    std::optional<ControlAnswers> Answers;
    std::optional<ControlServer> Control;
    time_t StartTime = 0;
    struct MatchRun {
        time_t When = 0;
        double Milliseconds = 0;
        int Matched = 0;
    } LastMatch;
    /// The last result of each report's uploads, by API path, for the control socket.
    struct UploadResult {
        time_t When = 0;
        unsigned int Status = 0;
        std::string Error;
    };
    std::map<std::string, UploadResult> LastUploads;
    /// The API path of each element of Uploads.
    std::vector<std::string> UploadPaths;
    static constexpr const char* kDeviceReportPath = "v1/uploaddevices";
    static constexpr const char* kTrafficReportPath = "v1/uploadstats";

    // Absolute times (seconds) at which each timer is next due; it fires once time() is later.
    time_t MatchDeadline = 0;
    time_t PruneDeadline = 0;
    time_t DeviceReportDeadline = 0;
    time_t TrafficReportDeadline = 0;
    time_t ProbeDeadline = 0;
};
