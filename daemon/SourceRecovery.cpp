/*
 * Keeps the daemon's event sources working after their descriptors fail. The watch methods record
 * each source in an entry; handleError() takes a failed descriptor out of the epoll set and the
 * descriptor map, then reopens conntrack at once or marks the entry lost. retryLost() goes over
 * the lost entries and opens them again, while reopen() does so on request for one source. These
 * paths share closeSource() and open(), which keep the source, the epoll set and the map in step.
 */
#include "daemon/SourceRecovery.h"

#include <net/if.h>
#include <sys/capability.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cstring>
#include <exception>
#include <memory>
#include <type_traits>

#include "daemon/InterfaceMap.h"
#include "daemon/ProcessFrame.h"
#include "sources/FlowTrack.h"
#include "sources/PacketSnoop.h"

namespace {

/// Holds back every message below LOG_EMERG while it lives: a retry of a lost source must not
/// log its Open's failure again at every attempt. The loss and the return are logged by the
/// caller.
class QuietLog {
public:
    // setlogmask returns the mask it replaces, which the destructor puts back. The mask holds for
    // the whole process, so the object should live no longer than the attempt it silences.
    QuietLog() : Previous(setlogmask(LOG_MASK(LOG_EMERG))) {}
    ~QuietLog() { setlogmask(Previous); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    int Previous;
};

/// The error pending on a socket as text ("" when none), which reading it clears.
std::string pendingError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    // A descriptor that is not a socket makes getsockopt fail and so counts as having no error.
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0) {
        return "";
    }
    return std::strerror(error);
}

}  // namespace

SourceRecovery::SourceRecovery(int epollFd, std::map<int, iDeviceInfoSource*>& sources)
    : EpollFd(epollFd), Sources(sources) {}

void SourceRecovery::watchCapture(PacketSnoop& Capture) {
    Entries.push_back({&Capture, Kind::Capture, "Capture on interface " + Capture.InterfaceName,
                       Capture.InterfaceName});
}

void SourceRecovery::watchMissingCapture(PacketSnoop& Capture, const std::string& Interface) {
    Entries.push_back({&Capture, Kind::Capture, "Capture on interface " + Interface, Interface});
    // The entry starts out lost, so retryLost() opens the capture once the interface exists and is
    // up.
    markLost(Entries.back(), "no such interface");
}

void SourceRecovery::watchConntrack(FlowTrack& Flows) {
    Entries.push_back({&Flows, Kind::Conntrack, "Conntrack", ""});
}

void SourceRecovery::watchDiscovery(iDeviceInfoSource& Source, const std::string& Name) {
    Entries.push_back({&Source, Kind::Discovery, Name + " socket", ""});
}

bool SourceRecovery::holdsNetAdmin() {
    const std::unique_ptr<std::remove_pointer_t<cap_t>, decltype(&cap_free)> caps(cap_get_proc(),
                                                                                  &cap_free);
    cap_flag_value_t value = CAP_CLEAR;
    // The effective set decides; a failure to read the capabilities counts as not holding it.
    return caps && cap_get_flag(caps.get(), CAP_NET_ADMIN, CAP_EFFECTIVE, &value) == 0 &&
           value == CAP_SET;
}

SourceRecovery::Entry* SourceRecovery::find(const iDeviceInfoSource& Source) {
    for (auto& entry : Entries) {
        if (entry.Source == &Source) {
            return &entry;
        }
    }
    return nullptr;
}

bool SourceRecovery::isLost(const iDeviceInfoSource& Source) const {
    for (const auto& entry : Entries) {
        if (entry.Source == &Source) {
            return entry.Lost;
        }
    }
    return false;
}

void SourceRecovery::closeSource(Entry& entry) {
    // Fetched before Close(), as the map and epoll entries are found by this number.
    const int fd = entry.Source->getFileHandle();
    if (fd >= 0) {
        if (const auto registered = Sources.find(fd);
            registered != Sources.end() && registered->second == entry.Source) {
            Sources.erase(registered);
        }
        // Explicitly: a capture's mapped ring keeps its socket, and so the registration, alive
        // after a close of the descriptor alone.
        epoll_ctl(EpollFd, EPOLL_CTL_DEL, fd, nullptr);
    }
    entry.Source->Close();
}

bool SourceRecovery::open(Entry& entry, std::string& Failure) {
    try {
        if (entry.What == Kind::Capture) {
            entry.Source->Open(entry.Interface, 64);
            // An interface that went down again since it was looked at leaves the new socket
            // with an error pending, which would be the next error event at once.
            if (const std::string error = pendingError(entry.Source->getFileHandle());
                !error.empty()) {
                // Close() alone is enough, because the socket is not yet in the epoll set or the
                // map.
                entry.Source->Close();
                Failure = error;
                return false;
            }
        } else {
            entry.Source->Open("", 0);
        }
        // Conntrack joins epoll only with UseNfct set; without it, a successful Open is all that
        // is needed. The cast holds because watchConntrack() alone assigns this kind, and it takes
        // a FlowTrack.
        if (entry.What != Kind::Conntrack || static_cast<FlowTrack*>(entry.Source)->UseNfct) {
            add_epoll_filehandle(EpollFd, Sources, *entry.Source);
        }
        return true;
    } catch (const std::exception& e) {
        Failure = e.what();
        // Reached from a failed Open or a failed registration; closeSource() copes with a missing
        // descriptor and with one that was never registered.
        closeSource(entry);
        return false;
    }
}

std::vector<SourceRecovery::State> SourceRecovery::states() const {
    std::vector<State> result;
    for (const auto& entry : Entries) {
        // An entry keeps its old loss details after it is back, so they are blanked here unless it
        // is lost now.
        result.push_back({entry.Label, entry.Lost, entry.Lost ? entry.LostSince : 0,
                          entry.Lost ? entry.Attempts : 0, entry.Lost ? entry.Reason : ""});
    }
    return result;
}

void SourceRecovery::markLost(Entry& entry, const std::string& Reason) {
    // The start time and the attempt count belong to one loss and restart only when a working
    // source becomes lost.
    if (!entry.Lost) {
        entry.LostSince = time(nullptr);
        entry.Attempts = 0;
    }
    entry.Lost = true;
    entry.Reason = Reason;
    entry.FailureLogged = false;
    syslog(LOG_WARNING, "Vornel: %s lost: %s, reopening %s", entry.Label.c_str(), Reason.c_str(),
           entry.What == Kind::Capture ? "when it is back" : "on the prune timer");
}

void SourceRecovery::handleError(int Fd) {
    iDeviceInfoSource* source = nullptr;
    if (const auto registered = Sources.find(Fd); registered != Sources.end()) {
        source = registered->second;
        Sources.erase(registered);
    }
    Entry* entry = source != nullptr ? find(*source) : nullptr;
    // Without CAP_NET_ADMIN conntrack is closed for good: it is not marked lost, so retryLost()
    // passes over it.
    if (entry == nullptr || (entry->What == Kind::Conntrack && !holdsNetAdmin())) {
        close_failed_filehandle(source, Fd);
        return;
    }
    // Read before closeSource(), since the pending error goes away with the socket.
    std::string reason = pendingError(Fd);
    if (reason.empty()) {
        reason = "error event";
    }
    closeSource(*entry);
    if (entry->What != Kind::Conntrack) {
        markLost(*entry, reason);
        return;
    }
    std::string failure;
    if (open(*entry, failure)) {
        syslog(LOG_NOTICE, "Vornel: Conntrack reopened after an error event (%s)", reason.c_str());
        return;
    }
    markLost(*entry, failure);
    // Set after markLost(), which clears the flag.
    entry->FailureLogged = true;  // the loss told why
}

bool SourceRecovery::reopen(iDeviceInfoSource& Source) {
    Entry* entry = find(Source);
    if (entry == nullptr) {
        return false;
    }
    // A lost source was closed when it was lost; a working one must give up its descriptor and
    // registration before it is opened anew.
    if (!entry->Lost) {
        closeSource(*entry);
    }
    std::string failure;
    if (open(*entry, failure)) {
        if (entry->Lost) {
            entry->Lost = false;
            syslog(LOG_NOTICE, "Vornel: %s is back", entry->Label.c_str());
        }
        return true;
    }
    // A source that was lost already stays so without a new message, and its attempt count is left
    // alone.
    if (!entry->Lost) {
        markLost(*entry, failure);
        entry->FailureLogged = true;
    }
    return false;
}

size_t SourceRecovery::retryLost() {
    size_t back = 0;
    for (auto& entry : Entries) {
        if (!entry.Lost && entry.What == Kind::Capture && entry.Source->getFileHandle() >= 0) {
            // Replaced under the same name (deleted and made anew) before its error event came.
            const auto* capture = static_cast<const PacketSnoop*>(entry.Source);
            const unsigned int index = if_nametoindex(entry.Interface.c_str());
            // A capture bound to index 4 whose name now gives 9 is closed and marked lost, then
            // tried again in this same pass if the interface is up. Index 0 means the name is
            // gone, which is left to the error event.
            if (index == 0 || static_cast<int>(index) == capture->IfIndex) {
                continue;
            }
            closeSource(entry);
            markLost(entry, "the interface has a new index");
        }
        if (!entry.Lost) {
            continue;
        }
        if (entry.What == Kind::Capture && !InterfaceMap::isUp(entry.Interface)) {
            continue;  // nothing to capture yet; no attempt, no message
        }
        std::string failure;
        bool opened = false;
        ++entry.Attempts;
        {
            // The inner scope ends before the messages below, which the mask would otherwise
            // swallow.
            const QuietLog quiet;
            opened = open(entry, failure);
        }
        if (opened) {
            entry.Lost = false;
            ++back;
            syslog(LOG_NOTICE, "Vornel: %s is back", entry.Label.c_str());
        } else if (!entry.FailureLogged) {
            entry.FailureLogged = true;
            syslog(LOG_WARNING, "Vornel: Reopening %s failed: %s, trying again on the prune timer",
                   entry.Label.c_str(), failure.c_str());
        }
    }
    return back;
}
