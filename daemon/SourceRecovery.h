#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "daemon/iDeviceInfoSource.h"

class FlowTrack;
class PacketSnoop;

/// Brings the loop's event sources back once they were lost, so that a WAN flap or a rebuilt
/// LAN bridge does not silence them until a restart.
///
/// A capture's socket reports an error when its interface goes down or is removed (a PPPoE
/// reconnect removes the WAN interface and makes a new one with another index): the capture is
/// closed and reopened by interface name, with the interface's current index, on a retry once
/// the interface is up again. Conntrack is reopened at once after an error while the process
/// holds CAP_NET_ADMIN in its effective set (it keeps it after the privilege drop for this),
/// whatever its user; when that fails it is held lost for the retries. A discovery socket
/// closed after an error is retried likewise, and reopen() rejoins its groups on new interface
/// indexes. Each loss and each return is logged once (LOG_WARNING, LOG_NOTICE); a retry that
/// fails again logs nothing, whatever the source's Open would log.
class SourceRecovery {
public:
    /// Sources is the loop's map from registered descriptor to source; the sources and the map
    /// are not owned and outlive this object.
    SourceRecovery(int EpollFd, std::map<int, iDeviceInfoSource*>& Sources);

    /// Watches a capture opened on its InterfaceName.
    void watchCapture(PacketSnoop& Capture);
    /// Watches a capture of Interface that could not be opened because the interface does not
    /// exist yet (a PPPoE interface made only once the line is up): it is held lost, logged
    /// once, and opened by the retries once the interface is up.
    void watchMissingCapture(PacketSnoop& Capture, const std::string& Interface);
    /// Watches conntrack. In file mode its descriptor is not registered with epoll: the loop
    /// reads the table on a timer (FlowTrack::readTable).
    void watchConntrack(FlowTrack& Flows);
    /// Watches a discovery socket, opened with Open("", 0); Name is how it is logged ("SSDP").
    void watchDiscovery(iDeviceInfoSource& Source, const std::string& Name);

    /// After an error event on Fd, which the caller has logged: takes the descriptor out of
    /// epoll and the source map and closes it, then reopens conntrack at once or holds the
    /// source lost for retryLost(). Conntrack without CAP_NET_ADMIN, and a descriptor of no
    /// watched source, are closed for good ("Vornel: Closing file description without
    /// re-opening it %d"). Never throws.
    void handleError(int Fd);

    /// Closes a watched source and opens it again now (a lost one is just opened); a failure
    /// holds it lost, logged once. True when it is open afterwards.
    bool reopen(iDeviceInfoSource& Source);

    /// Retries every lost source (a capture only once its interface is up), and reopens an open
    /// capture whose interface now has another index than the one it is bound to. Returns how
    /// many sources came back.
    size_t retryLost();

    bool isLost(const iDeviceInfoSource& Source) const;

    /// What the control socket's status tells of each watched source.
    struct State {
        std::string Label;
        bool Lost = false;
        time_t LostSince = 0;   ///< when it was lost; 0 while open
        unsigned Attempts = 0;  ///< reopening attempts since it was lost
        std::string Reason;     ///< why it was lost
    };
    std::vector<State> states() const;

    /// Whether the process holds CAP_NET_ADMIN in its effective set.
    static bool holdsNetAdmin();

private:
    enum class Kind { Capture, Conntrack, Discovery };
    struct Entry {
        iDeviceInfoSource* Source;
        Kind What;
        std::string Label;      ///< how it is logged: "Capture on interface wan0", "Conntrack"
        std::string Interface;  ///< a capture's interface name
        bool Lost = false;
        bool FailureLogged = false;  ///< a failed retry of this loss was logged
        time_t LostSince = 0;
        unsigned Attempts = 0;
        std::string Reason = "";  ///< why it was lost
    };

    Entry* find(const iDeviceInfoSource& Source);
    /// Takes the source's descriptor out of epoll and the map and closes the source.
    void closeSource(Entry& entry);
    /// Opens the source and registers its descriptor; false (source closed, Failure set) when
    /// that fails.
    bool open(Entry& entry, std::string& Failure);
    void markLost(Entry& entry, const std::string& Reason);

    int EpollFd;
    std::map<int, iDeviceInfoSource*>& Sources;
    std::vector<Entry> Entries;
};
