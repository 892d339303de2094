/*
 * Fetches the descriptions that devices announce over SSDP, without blocking, by driving a libcurl
 * multi handle from an outside epoll loop. request checks and de-duplicates an announcement, then
 * starts or queues it. libcurl states its sockets and its next deadline through onSocket and
 * onTimer; the loop answers through handleSocket and handleTimeout, which run finishDone after
 * letting libcurl act. finishDone frees slots, starts queued work and reports results. PendingKeys
 * holds pairs queued or running, Fetched those recently fetched with success. No lock guards this
 * state, so the calls belong on one thread.
 */
#include "sources/DescriptionFetcher.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <syslog.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "sources/SsdpLocation.h"

/// One running fetch: who asked, the parsed URL handed to libcurl, and the body so far.
struct DescriptionFetcher::Transfer {
    std::string IpAddress;
    std::string Location;
    std::string Body;
    bool TooLarge = false;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> Easy{nullptr, curl_easy_cleanup};
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> Url{nullptr, curl_url_cleanup};
};

namespace {

// The newline keeps pairs apart: request builds a key only after the sender has parsed as an IPv4
// address, which contains no newline.
std::string keyOf(const std::string& senderIp, const std::string& location) {
    return senderIp + '\n' + location;
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
    auto& body = *static_cast<std::string*>(user);
    const size_t length = size * count;  // libcurl always passes size 1
    // Subtracting is sound because this same test keeps the body from exceeding kMaxBody; a body
    // of exactly that size is accepted.
    if (length > SsdpLocation::kMaxBody - body.size()) {
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    body.append(data, length);
    return length;
}

/// The URL parsed as libcurl will use it; null when it does not parse.
std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parseUrl(const std::string& location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        url.reset();
    }
    return url;
}

std::string urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return "";
    }
    // libcurl allocated the text, so it is copied and then released with curl_free.
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace

bool DescriptionFetcher::fetchableFrom(const std::string& senderIp, const std::string& location,
                                       const std::set<std::string>& ownAddresses) {
    in_addr sender{};
    if (inet_pton(AF_INET, senderIp.c_str(), &sender) != 1 || ownAddresses.count(senderIp) != 0) {
        return false;
    }
    const uint32_t address = ntohl(sender.s_addr);
    // Refuses senders that cannot be a single remote device: the zero address, loopback, multicast
    // (a first octet of 224 to 239 has 0xE as its upper four bits) and broadcast.
    if (address == 0 || (address >> 24) == 127 || (address >> 28) == 0xE ||
        address == 0xFFFFFFFFu) {
        return false;
    }
    const auto url = parseUrl(location);
    if (!url || urlPart(url.get(), CURLUPART_SCHEME) != "http") {
        return false;
    }
    // libcurl writes every IPv4 form it accepts ("3232248321", "0xc0.0xa8...") as the dotted
    // quad it connects to; a name stays a name and is refused here.
    const std::string host = urlPart(url.get(), CURLUPART_HOST);
    in_addr target{};
    return inet_pton(AF_INET, host.c_str(), &target) == 1 && target.s_addr == sender.s_addr;
}

DescriptionFetcher::DescriptionFetcher(int epollFd, const std::set<std::string>& ownAddresses,
                                       Done onDone, bool debug)
    : EpollFd(epollFd), OwnAddresses(ownAddresses), OnDone(std::move(onDone)), Debug(debug) {
    Multi = curl_multi_init();
    if (Multi == nullptr) {
        throw std::runtime_error("curl_multi_init failed");
    }
    curl_multi_setopt(Multi, CURLMOPT_SOCKETFUNCTION, &DescriptionFetcher::onSocket);
    // libcurl keeps this pointer for its callbacks, so the object must stay at one address while
    // Multi exists.
    curl_multi_setopt(Multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(Multi, CURLMOPT_TIMERFUNCTION, &DescriptionFetcher::onTimer);
    curl_multi_setopt(Multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(Multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(kMaxRunning));
}

DescriptionFetcher::~DescriptionFetcher() {
    // Handles must leave the multi handle before Running.clear() cleans them up. Multi itself goes
    // last, while the members its callbacks use still exist.
    for (auto& [easy, transfer] : Running) {
        curl_multi_remove_handle(Multi, easy);
    }
    Running.clear();
    for (const auto& [fd, events] : Sockets) {
        epoll_ctl(EpollFd, EPOLL_CTL_DEL, fd, nullptr);
    }
    curl_multi_cleanup(Multi);
}

DescriptionFetcher::Outcome DescriptionFetcher::request(const std::string& senderIp,
                                                        const std::string& location) {
    if (!fetchableFrom(senderIp, location, OwnAddresses)) {
        DropCounters::bump("ssdp.location-not-sender");
        if (Debug) {
            syslog(LOG_DEBUG, "DescriptionFetcher: not fetching %s announced by %s",
                   location.c_str(), senderIp.c_str());
        }
        return Outcome::NotSender;
    }
    const std::string key = keyOf(senderIp, location);
    if (const auto known = Fetched.find(key); known != Fetched.end()) {
        // ::Clock gives whole seconds as a time_t; the unqualified Clock used for TimerDue is the
        // class's own, which works with chrono durations.
        if (::Clock::now() < known->second) {
            return Outcome::Recent;
        }
        // An expired pair is forgotten before the new attempt, so if that attempt fails the next
        // announcement may try again at once.
        forget(known);
    }
    if (PendingKeys.count(key) != 0) {
        return Outcome::Pending;
    }
    if (Running.size() < kMaxRunning) {
        // Inserted before start, because start takes the key out again when it cannot begin.
        PendingKeys.insert(key);
        start(senderIp, location);
        return Outcome::Started;
    }
    if (Queue.size() >= kMaxQueued) {
        // The key is not marked as pending, so a later announcement of the same pair gets another
        // chance.
        DropCounters::bump("ssdp.fetch-queue-full");
        return Outcome::Dropped;
    }
    PendingKeys.insert(key);
    Queue.emplace_back(senderIp, location);
    return Outcome::Queued;
}

// Expects the pair's key in PendingKeys. If it fails, it removes the key and counts a drop, and
// OnDone is not called for the pair.
void DescriptionFetcher::start(const std::string& senderIp, const std::string& location) {
    auto transfer = std::make_unique<Transfer>();
    transfer->IpAddress = senderIp;
    transfer->Location = location;
    transfer->Easy.reset(curl_easy_init());
    transfer->Url = parseUrl(location);
    if (!transfer->Easy || !transfer->Url) {
        PendingKeys.erase(keyOf(senderIp, location));
        DropCounters::bump("ssdp.fetch-not-started");
        return;
    }
    CURL* easy = transfer->Easy.get();
    // The URL exactly as checked against the sender: libcurl connects to what it parsed here.
    curl_easy_setopt(easy, CURLOPT_CURLU, transfer->Url.get());
    SsdpLocation::restrictTransfer(easy, kTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer->Body);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    // Adding the handle does not fetch yet: libcurl asks for a timer through onTimer, and the
    // transfer gets going when handleTimeout serves it.
    if (curl_multi_add_handle(Multi, easy) != CURLM_OK) {
        PendingKeys.erase(keyOf(senderIp, location));
        DropCounters::bump("ssdp.fetch-not-started");
        return;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "DescriptionFetcher: fetching %s", location.c_str());
    }
    // Keyed by the easy handle because that is what libcurl's completion message carries. Moving
    // the pointer leaves the Transfer where it is, so the address of Body given above stays valid.
    Running.emplace(easy, std::move(transfer));
}

int DescriptionFetcher::onSocket(CURL* /*easy*/, curl_socket_t fd, int what, void* self,
                                 void* /*socketData*/) {
    auto& fetcher = *static_cast<DescriptionFetcher*>(self);
    if (what == CURL_POLL_REMOVE) {
        if (fetcher.Sockets.erase(fd) != 0) {
            epoll_ctl(fetcher.EpollFd, EPOLL_CTL_DEL, fd, nullptr);
            fetcher.Retired.insert(fd);
        }
        return 0;
    }
    epoll_event event{};
    event.events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    event.data.fd = fd;
    // epoll refuses to add a descriptor twice or to modify one it does not know, so Sockets
    // decides which operation applies.
    const bool known = fetcher.Sockets.count(fd) != 0;
    if (epoll_ctl(fetcher.EpollFd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
        DropCounters::bump("ssdp.fetch-epoll-failed");
        return -1;  // libcurl fails the transfer
    }
    fetcher.Sockets[fd] = event.events;
    return 0;
}

int DescriptionFetcher::onTimer(CURLM* /*multi*/, long timeoutMs, void* self) {
    auto& fetcher = *static_cast<DescriptionFetcher*>(self);
    // A negative time-out cancels the timer and 0 means due at once. The deadline is merely
    // stored; handleTimeout acts on it.
    fetcher.TimerSet = timeoutMs >= 0;
    if (fetcher.TimerSet) {
        fetcher.TimerDue = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
}

void DescriptionFetcher::handleSocket(int fd, uint32_t events) {
    if (Sockets.count(fd) == 0) {
        return;  // closed by libcurl after this batch's events were fetched
    }
    int mask = 0;
    if ((events & EPOLLIN) != 0) {
        mask |= CURL_CSELECT_IN;
    }
    if ((events & EPOLLOUT) != 0) {
        mask |= CURL_CSELECT_OUT;
    }
    // epoll reports errors and hang-ups even when they were not asked for; passing them on lets
    // libcurl end the transfer without waiting for its time-out.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        mask |= CURL_CSELECT_ERR;
    }
    int stillRunning = 0;
    curl_multi_socket_action(Multi, fd, mask, &stillRunning);
    finishDone();
}

int DescriptionFetcher::waitMilliseconds(int longest) const {
    if (!TimerSet) {
        return longest;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(TimerDue - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    // Rounded up by one so that the wait does not end a hair before the timer is due.
    return left + 1 < longest ? static_cast<int>(left + 1) : longest;
}

// Clears Retired on every call, even when no timer is due. Descriptors retired by the libcurl call
// below stay listed until the next one.
void DescriptionFetcher::handleTimeout() {
    Retired.clear();
    if (!TimerSet || Clock::now() < TimerDue) {
        return;
    }
    // Reset before the call, because libcurl may set a new deadline through onTimer during it, and
    // a later reset would lose that.
    TimerSet = false;
    int stillRunning = 0;
    curl_multi_socket_action(Multi, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
    finishDone();
}

void DescriptionFetcher::remember(const std::string& key) {
    const time_t now = ::Clock::now();
    // Expired pairs go first; a pair that is still valid is given up only if that frees no room.
    if (Fetched.size() >= kMaxRemembered) {
        while (!FetchedOrder.empty() && FetchedOrder.begin()->first <= now) {
            forget(FetchedOrder.begin()->second);
        }
    }
    if (Fetched.size() >= kMaxRemembered) {
        // The pair that may be fetched again soonest makes room.
        forget(FetchedOrder.begin()->second);
        DropCounters::bump("ssdp.fetch-memory-full");
    }
    const auto [pair, added] = Fetched.try_emplace(key, now + kRefetchSeconds);
    if (!added) {
        // The order entry is found by the old time, so it must go before the time changes.
        FetchedOrder.erase({pair->second, pair});
        pair->second = now + kRefetchSeconds;
    }
    FetchedOrder.emplace(pair->second, pair);
}

void DescriptionFetcher::forget(FetchedMap::iterator Pair) {
    // The order entry is built from the pair's time and iterator, both of which end with the erase
    // from Fetched.
    FetchedOrder.erase({Pair->second, Pair});
    Fetched.erase(Pair);
}

// Collects finished transfers in a local list, refills the free slots and calls OnDone last.
void DescriptionFetcher::finishDone() {
    std::vector<Result> results;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(Multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // Handle and code are copied now, as the message does not survive
        // curl_multi_remove_handle.
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        const auto entry = Running.find(easy);
        if (entry == Running.end()) {
            curl_multi_remove_handle(Multi, easy);
            continue;
        }
        Transfer& transfer = *entry->second;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        Result result;
        result.IpAddress = transfer.IpAddress;
        result.Location = transfer.Location;
        result.Ok = code == CURLE_OK && status >= 200 && status < 300;
        if (code == CURLE_OPERATION_TIMEDOUT) {
            DropCounters::bump("ssdp.fetch-timeout");
            if (Debug) {
                syslog(LOG_DEBUG, "Ssdp info time-out after %d ms for %s", kTimeoutMs,
                       transfer.Location.c_str());
            }
        } else if (code == CURLE_WRITE_ERROR) {
            DropCounters::bump("ssdp.fetch-too-large");
        } else if (!result.Ok) {
            DropCounters::bump("ssdp.fetch-failed");
        }
        if (Debug) {
            syslog(LOG_DEBUG, "HTTP response: %s", transfer.Body.c_str());
        }
        if (result.Ok) {
            result.Description = parseDescription(transfer.Body);
        }
        // Built while transfer still exists; erasing the entry below destroys it.
        const std::string key = keyOf(transfer.IpAddress, transfer.Location);
        PendingKeys.erase(key);
        // Failures are not remembered, so the next announcement may fetch again without waiting.
        if (result.Ok) {
            remember(key);
        }
        curl_multi_remove_handle(Multi, easy);
        Running.erase(entry);
        results.push_back(std::move(result));
    }
    // Free slots go to the queue before anyone hears of the results, so that a result's
    // handler may ask for more without overtaking what waits.
    while (Running.size() < kMaxRunning && !Queue.empty()) {
        // A copy, since pop_front destroys the element before start uses it. If start fails, the
        // slot stays free and the loop takes the next pair.
        const auto [sender, location] = Queue.front();
        Queue.pop_front();
        start(sender, location);
    }
    for (const Result& result : results) {
        if (OnDone) {
            OnDone(result);
        }
    }
}
