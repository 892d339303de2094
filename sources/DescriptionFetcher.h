#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "sources/DiscoveryParsers.h"

/// Fetches UPnP description documents without ever blocking the daemon's loop: libcurl's
/// multi interface with its sockets in the loop's own epoll set and its timer folded into the
/// loop's wait. Each fetch has the synchronous fetch's limits (plain HTTP, no redirect, no
/// proxy, kTimeoutMs, SsdpLocation::kMaxBody); at most kMaxRunning run at once, kMaxQueued
/// more wait their turn and the rest are dropped and counted. A LAN device may only make the
/// router fetch from the device itself: the LOCATION's host must be the literal address the
/// announcement came from, and never one of the router's own. A document fetched is not
/// fetched again for the same sender and LOCATION for kRefetchSeconds; one that failed may be.
/// Runs on the loop's thread only.
class DescriptionFetcher {
public:
    static constexpr size_t kMaxRunning = 4;
    static constexpr size_t kMaxQueued = 16;
    static constexpr int kTimeoutMs = 2000;
    static constexpr time_t kRefetchSeconds = 3600;
    /// Sender and LOCATION pairs remembered as recently fetched, at most.
    static constexpr size_t kMaxRemembered = 1024;

    /// What one fetch gave. Ok when the transfer completed with a 2xx status within the limits;
    /// Description is then the document's fields (parseDescription).
    struct Result {
        std::string IpAddress;
        std::string Location;
        bool Ok = false;
        SsdpDescription Description;
    };
    using Done = std::function<void(const Result&)>;

    /// What request() did with a pair.
    enum class Outcome {
        Started,    ///< a transfer runs
        Queued,     ///< waits for a free slot
        NotSender,  ///< the LOCATION is not a plain HTTP URL on the sender's own address
        Recent,     ///< fetched within kRefetchSeconds
        Pending,    ///< already running or queued
        Dropped,    ///< queue full
    };

    /// EpollFd is the loop's epoll set, in which the fetcher adds and removes its sockets
    /// itself (data.fd is the socket). OwnAddresses (numeric texts, not owned) are never
    /// fetched from. OnDone is called for every fetch that ends, from handleSocket or
    /// handleTimeout.
    DescriptionFetcher(int EpollFd, const std::set<std::string>& OwnAddresses, Done OnDone,
                       bool Debug);
    ~DescriptionFetcher();
    DescriptionFetcher(const DescriptionFetcher&) = delete;
    DescriptionFetcher& operator=(const DescriptionFetcher&) = delete;

    /// Asks for the document at Location, announced by SenderIp.
    Outcome request(const std::string& SenderIp, const std::string& Location);

    /// Whether fd is one of the fetcher's sockets in the epoll set, or was one earlier in the
    /// current batch of events: an event already fetched for a socket libcurl has closed since
    /// is the fetcher's to ignore, never the loop's to treat as a failed descriptor (whose
    /// number may belong to another descriptor by then).
    bool ownsDescriptor(int fd) const { return Sockets.count(fd) != 0 || Retired.count(fd) != 0; }
    /// Hands an epoll event on one of its sockets to libcurl; one on a socket closed since is
    /// dropped.
    void handleSocket(int fd, uint32_t Events);
    /// Milliseconds the loop may wait at most before handleTimeout is due, capped at Longest.
    int waitMilliseconds(int Longest) const;
    /// Called once after each batch of events: lets libcurl act on its timer when it is due
    /// and forgets the sockets closed during the batch.
    void handleTimeout();

    size_t running() const { return Running.size(); }
    size_t queued() const { return Queue.size(); }

    /// Whether Location is a plain HTTP URL whose host is the dotted quad SenderIp, and that
    /// address is not one of OwnAddresses or a loopback, multicast or unspecified one.
    static bool fetchableFrom(const std::string& SenderIp, const std::string& Location,
                              const std::set<std::string>& OwnAddresses);

private:
    struct Transfer;
    using Clock = std::chrono::steady_clock;

    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    void start(const std::string& SenderIp, const std::string& Location);
    void finishDone();
    void remember(const std::string& Key);
    using FetchedMap = std::map<std::string, time_t>;
    void forget(FetchedMap::iterator Pair);

    int EpollFd;
    const std::set<std::string>& OwnAddresses;
    Done OnDone;
    bool Debug;
    CURLM* Multi = nullptr;
    std::map<int, uint32_t> Sockets;  ///< registered socket to its epoll events
    std::set<int> Retired;            ///< sockets removed during the current batch
    std::map<CURL*, std::unique_ptr<Transfer>> Running;
    std::deque<std::pair<std::string, std::string>> Queue;  ///< sender and LOCATION
    std::set<std::string> PendingKeys;                      ///< running or queued pairs
    FetchedMap Fetched;  ///< pair to when it may be fetched again
    /// Fetched by when each pair may be fetched again, then pair: the expired lead, and a full
    /// memory gives up its front.
    using FetchedPlace = std::pair<time_t, FetchedMap::iterator>;
    struct FetchedLess {
        bool operator()(const FetchedPlace& a, const FetchedPlace& b) const {
            return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
        }
    };
    std::set<FetchedPlace, FetchedLess> FetchedOrder;
    bool TimerSet = false;
    Clock::time_point TimerDue;
};
