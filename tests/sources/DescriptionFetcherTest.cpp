// The description fetcher driven by an epoll loop of the test's own, as the daemon drives it,
// inside a network namespace whose loopback holds a few LAN addresses: an HTTP server of the
// test (documents, a 404, a server that holds the connection, one that trickles), an address
// whose packets vanish, and the router's own address.
#include "sources/DescriptionFetcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::EnterNamespace;
using vornel::test::NamespaceProcess;
using vornel::test::NetworkNamespace;
using vornel::test::Socket;
using vornel::test::TempDir;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kDevice = "192.168.50.10";     // runs the HTTP server
constexpr const char* kNeighbour = "192.168.50.11";  // another device
constexpr const char* kRouter = "192.168.50.1";      // the router's own; a server runs here too
constexpr const char* kBlackHole = "192.168.50.99";  // its packets are dropped

/// Prints "GET <path>" for every request. /hold/* answers nothing until the client goes,
/// /trickle/* sends three octets every 100 ms for 30 s, /missing/* is a 404, anything else a
/// small description document naming the path.
constexpr const char* kServer = R"(
import sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
lock = threading.Lock()
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *args):
        pass
    def do_GET(self):
        with lock:  # one write per line: the handlers run on threads of their own
            sys.stdout.write("GET " + self.path + "\n")
            sys.stdout.flush()
        try:
            if self.path.startswith("/hold"):
                self.connection.settimeout(30)
                self.connection.recv(1)
            elif self.path.startswith("/trickle"):
                self.send_response(200)
                self.end_headers()
                for _ in range(300):
                    self.wfile.write(b"<x>")
                    self.wfile.flush()
                    time.sleep(0.1)
            elif self.path.startswith("/missing"):
                self.send_error(404)
            else:
                body = ("<root><device><friendlyName>Lamp " + self.path +
                        "</friendlyName><modelName>L1</modelName></device></root>").encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
        except Exception:
            pass
ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
)";

// Every test gets a namespace, two servers, an epoll descriptor and a fetcher of its own. The
// fetcher's callback appends to results, and the tests turn the loop with pump(). Two clocks are
// in play: the pinned Clock moves just when a test pins it and decides how old a document is,
// while the fetch time-outs and the limits here pass in real time.
class DescriptionFetcherTest : public vornel::test::PinnedClockTest {
protected:
    void SetUp() override {
        PinnedClockTest::SetUp();
        // The counters are static and outlive a test, so they start from zero here; the tests
        // compare them with exact numbers.
        DropCounters::reset();
        // Chained with && so that a failure of any step makes the whole command return non-zero.
        // The DROP rule discards packets without an answer: a connection to kBlackHole is not
        // refused but hangs, which is what the time-out test needs.
        ASSERT_EQ(ns.run(std::string("ip addr add ") + kDevice + "/24 dev lo && ip addr add " +
                         kNeighbour + "/32 dev lo && ip addr add " + kRouter +
                         "/32 dev lo && ip addr add " + kBlackHole +
                         "/32 dev lo && iptables -A INPUT -d " + kBlackHole + " -j DROP"),
                  0);
        const std::string script = dir.write("server.py", kServer);
        // What a server prints goes to a file of its own, so device->output() and router->output()
        // tell which of the two a request reached.
        device.emplace(ns, std::vector<std::string>{"python3", script, kDevice, "8080"},
                       dir.file("device.out"));
        router.emplace(ns, std::vector<std::string>{"python3", script, kRouter, "8080"},
                       dir.file("router.out"));
        // A socket belongs to the network namespace its thread is in when it is created. Entering
        // has to come before the probes below and before the fetcher opens connections, or neither
        // would find these addresses.
        inside.emplace(ns);
        ASSERT_TRUE(waitForListener(kDevice));
        ASSERT_TRUE(waitForListener(kRouter));
        EpollFd = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(EpollFd, 0);
        fetcher.emplace(
            EpollFd, OwnAddresses,
            [this](const DescriptionFetcher::Result& result) { results.push_back(result); }, false);
    }

    void TearDown() override {
        // The fetcher goes first, while the epoll descriptor its sockets are registered with is
        // still open and results, which its callback writes to, still exists.
        fetcher.reset();
        // TearDown also runs when an ASSERT in SetUp failed, so the descriptor may still be -1 and
        // the optionals empty; resetting an empty optional does nothing.
        if (EpollFd >= 0) {
            close(EpollFd);
        }
        inside.reset();
        device.reset();
        router.reset();
        DropCounters::reset();
        PinnedClockTest::TearDown();
    }

    /// Whether a TCP connection to address port 8080 is accepted within a few seconds.
    static bool waitForListener(const char* address) {
        // Python needs a moment to start. Until it listens, a connection to a local address is
        // refused at once, so this comes to a try about every 50 ms, for ten seconds at most.
        const auto end = SteadyClock::now() + 10s;
        while (SteadyClock::now() < end) {
            // A fresh socket for each try, since one whose connect failed cannot portably be used
            // again. The successful probe sends no request, so it leaves no GET line in the output
            // that the tests count.
            Socket probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(8080);
            inet_pton(AF_INET, address, &target.sin_addr);
            if (connect(probe.fd(), reinterpret_cast<const sockaddr*>(&target), sizeof target) ==
                0) {
                return true;
            }
            usleep(50000);
        }
        return false;
    }

    /// Runs the loop as the daemon does until done() holds or limit passes: waits no longer
    /// than the fetcher's timer allows, hands its sockets' events to it and every other
    /// descriptor's to other. Returns done().
    bool pump(std::chrono::milliseconds limit, const std::function<bool()>& done,
              const std::function<void(int)>& other = {}) {
        const auto end = SteadyClock::now() + limit;
        // done() is asked first, so a condition that already holds returns without waiting. A
        // done() that is always false turns this into running the loop for the length of limit.
        while (!done() && SteadyClock::now() < end) {
            epoll_event events[16];
            const int count = epoll_wait(EpollFd, events, 16, fetcher->waitMilliseconds(50));
            // When epoll_wait fails, for example interrupted by a signal, count is -1: no event is
            // handled and the round goes on to the timer.
            for (int i = 0; i < count; ++i) {
                if (fetcher->ownsDescriptor(events[i].data.fd)) {
                    fetcher->handleSocket(events[i].data.fd, events[i].events);
                } else if (other) {
                    other(events[i].data.fd);
                }
            }
            // Called in every round, events or not, and after the whole batch: it also ends the
            // batch for the fetcher, which from then on disowns descriptors closed during it.
            // Inside the for loop it would do so while later events of the batch still name them.
            fetcher->handleTimeout();
        }
        // Asked again because the last round may have met the condition just as the limit passed.
        return done();
    }

    // Counts failed fetches as well as good ones, and everything since results was last cleared.
    // More than count is accepted, so a test that needs an exact number checks the size itself.
    bool pumpUntilResults(size_t count, std::chrono::milliseconds limit = 15s) {
        return pump(limit, [&] { return results.size() >= count; });
    }

    std::string url(const char* address, const std::string& path) const {
        return std::string("http://") + address + ":8080" + path;
    }

    // Members are destroyed in reverse order, so the processes and the stay in the namespace end
    // before the directory and the namespace they use.
    NetworkNamespace ns;
    TempDir dir;
    std::optional<NamespaceProcess> device;
    std::optional<NamespaceProcess> router;
    std::optional<EnterNamespace> inside;
    std::set<std::string> OwnAddresses{kRouter};
    int EpollFd = -1;
    std::optional<DescriptionFetcher> fetcher;
    std::vector<DescriptionFetcher::Result> results;
};

using Outcome = DescriptionFetcher::Outcome;

// The one allowed request runs beside nine refused ones, and the servers' own output shows that no
// refused request was sent.
TEST_F(DescriptionFetcherTest, FetchesOnlyFromTheAddressTheAnnouncementCameFrom) {
    struct Case {
        std::string name;
        std::string sender;
        std::string location;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"the sender's own server", kDevice, url(kDevice, "/own.xml"), Outcome::Started},
        {"another device's server", kNeighbour, url(kDevice, "/neighbour.xml"), Outcome::NotSender},
        {"the router's server named by a device", kDevice, url(kRouter, "/router.xml"),
         Outcome::NotSender},
        {"the router's own address as the sender", kRouter, url(kRouter, "/spoofed.xml"),
         Outcome::NotSender},
        {"an internet host", kDevice, "http://198.51.100.7:8080/internet.xml", Outcome::NotSender},
        {"a name, even one for the sender", kDevice, "http://localhost:8080/name.xml",
         Outcome::NotSender},
        {"loopback", "127.0.0.1", "http://127.0.0.1:8080/loopback.xml", Outcome::NotSender},
        {"https", kDevice, std::string("https://") + kDevice + ":8080/tls.xml", Outcome::NotSender},
        {"no URL at all", kDevice, "rootDesc.xml", Outcome::NotSender},
        {"user part naming the sender", kDevice,
         std::string("http://") + kDevice + "@" + kNeighbour + ":8080/userinfo.xml",
         Outcome::NotSender},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fetcher->request(c.sender, c.location), c.outcome);
    }
    ASSERT_TRUE(pumpUntilResults(1));
    // Nothing else runs that could still reach a server.
    EXPECT_EQ(fetcher->running(), 0u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].Ok);
    EXPECT_EQ(results[0].IpAddress, kDevice);
    EXPECT_EQ(results[0].Location, url(kDevice, "/own.xml"));
    // The server puts the requested path into the name, so this shows that the parsed document is
    // the answer to this very request.
    EXPECT_EQ(results[0].Description.FriendlyName.value_or(""), "Lamp /own.xml");
    EXPECT_EQ(results[0].Description.ModelName.value_or(""), "L1");
    // The whole output is compared, not a count, so a request for any other path would show up
    // here.
    EXPECT_EQ(device->output(), "GET /own.xml\n");
    EXPECT_EQ(router->output(), "");
    // Ten cases less the one that started: nine refusals, each counted once.
    EXPECT_EQ(DropCounters::get("ssdp.location-not-sender"), cases.size() - 1);
}

TEST_F(DescriptionFetcherTest, FetchesADocumentOncePerHourUnlessItFailed) {
    const std::string good = url(kDevice, "/desc.xml");
    const std::string missing = url(kDevice, "/missing.xml");
    ASSERT_EQ(fetcher->request(kDevice, good), Outcome::Started);
    // The loop has not run since the first request, so that fetch cannot have finished and the
    // second request joins it instead of starting another.
    EXPECT_EQ(fetcher->request(kDevice, good), Outcome::Pending);
    ASSERT_EQ(fetcher->request(kDevice, missing), Outcome::Started);
    ASSERT_TRUE(pumpUntilResults(2));
    EXPECT_EQ(countOf(device->output(), "GET /desc.xml\n"), 1u);
    EXPECT_EQ(countOf(device->output(), "GET /missing.xml\n"), 1u);
    for (const auto& result : results) {
        // The two fetches run side by side and may finish in either order, so each result is
        // judged by its location.
        EXPECT_EQ(result.Ok, result.Location == good) << result.Location;
    }

    struct Case {
        std::string name;
        time_t at;
        std::string location;
        Outcome outcome;
    };
    // The rows run in order and build on each other. The document was fetched at kStart: at an age
    // of 3599 seconds it is still recent, at 3600 it is fetched again. Being asked for in between
    // does not extend the hour, or the last row would be Recent too. A failure leaves no such
    // mark, so the missing one starts again at the same second.
    const std::vector<Case> cases = {
        {"the document again at once", kStart, good, Outcome::Recent},
        {"the failed one again", kStart, missing, Outcome::Started},
        {"the document just under an hour later", kStart + 3599, good, Outcome::Recent},
        {"the document an hour later", kStart + 3600, good, Outcome::Started},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::pin(c.at);
        // Without this, the wait below would be satisfied by a result of an earlier case.
        results.clear();
        EXPECT_EQ(fetcher->request(kDevice, c.location), c.outcome);
        // The fetch has to finish before the next row, which would otherwise find it pending.
        if (c.outcome == Outcome::Started) {
            EXPECT_TRUE(pumpUntilResults(1));
        }
    }
    EXPECT_EQ(countOf(device->output(), "GET /desc.xml\n"), 2u);
    EXPECT_EQ(countOf(device->output(), "GET /missing.xml\n"), 2u);
}

TEST_F(DescriptionFetcherTest, BlackHoledLocationDoesNotHoldUpOtherEvents) {
    // Another source of the loop: a datagram socket that something else writes to.
    Socket receiver(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(kNeighbour);
    // The port was left at zero, so the kernel picks a free one; getsockname then writes it into
    // address, which serves as the destination further down.
    ASSERT_EQ(bind(receiver.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(receiver.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    epoll_event event{};
    event.events = EPOLLIN;
    // pump() tells descriptors apart by data.fd, so it has to be filled in here.
    event.data.fd = receiver.fd();
    ASSERT_EQ(epoll_ctl(EpollFd, EPOLL_CTL_ADD, receiver.fd(), &event), 0);
    Socket sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));

    const auto started = SteadyClock::now();
    // The black hole is named as sender and as host, so the request passes the sender check and
    // really starts to connect.
    ASSERT_EQ(fetcher->request(kBlackHole, url(kBlackHole, "/desc.xml")), Outcome::Started);
    // Let the connection attempt get under way before the other event arrives.
    pump(300ms, [] { return false; });
    ASSERT_EQ(fetcher->running(), 1u);

    size_t handled = 0;
    size_t handledWhilePending = 0;
    std::chrono::microseconds worstDelay{0};
    for (int i = 0; i < 5; ++i) {
        const auto sent = SteadyClock::now();
        ASSERT_EQ(sendto(sender.fd(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&address),
                         sizeof address),
                  1);
        // The pump below ends as soon as this round's datagram has been counted, not after its
        // full five seconds.
        const size_t before = handled;
        pump(
            5s, [&] { return handled > before; },
            [&](int fd) {
                char octet;
                // Reading takes the datagram off the socket. Left there, the level-triggered
                // registration would report it again in every round.
                if (fd == receiver.fd() && recv(fd, &octet, 1, 0) == 1) {
                    ++handled;
                    // Taken at the moment of handling: the fetch still running then proves that
                    // the datagram did not have to wait for its end.
                    handledWhilePending += fetcher->running() == 1 ? 1 : 0;
                    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
                        SteadyClock::now() - sent);
                    worstDelay = std::max(worstDelay, delay);
                }
            });
        // Spreads the datagrams over the life of the fetch: 300 ms at first and five rounds of
        // about 100 ms come to some 800 ms, well before the time-out.
        pump(100ms, [] { return false; });
    }
    EXPECT_EQ(handled, 5u);
    // All within the fetch's two seconds: none of them waited for the fetch to give up.
    EXPECT_EQ(handledWhilePending, 5u);
    // The delay is reported but not asserted, as it depends on how busy the machine is.
    RecordProperty("worst_event_delay_us", std::to_string(worstDelay.count()));
    std::printf("worst delay of another event while a fetch hung: %lld us\n",
                static_cast<long long>(worstDelay.count()));

    ASSERT_TRUE(pumpUntilResults(1));
    const auto took = SteadyClock::now() - started;
    EXPECT_FALSE(results[0].Ok);
    // Shows that the fetch ended by the time-out and not by some other error, which would give a
    // failed result as well.
    EXPECT_EQ(DropCounters::get("ssdp.fetch-timeout"), 1u);
    // The lower bound leaves a little slack below two seconds for timer rounding, the upper one
    // plenty for a slow machine.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 10s);
}

// Data arrives every 100 ms, so the connection is never idle for long. The limit therefore has to
// cover the fetch as a whole; one on silence alone would not end it.
TEST_F(DescriptionFetcherTest, TricklingServerIsCutAtTheTimeOut) {
    const auto started = SteadyClock::now();
    ASSERT_EQ(fetcher->request(kDevice, url(kDevice, "/trickle.xml")), Outcome::Started);
    ASSERT_TRUE(pumpUntilResults(1));
    const auto took = SteadyClock::now() - started;
    // A 200 status and part of a body had arrived by then, yet an incomplete document counts as a
    // failure.
    EXPECT_FALSE(results[0].Ok);
    EXPECT_EQ(DropCounters::get("ssdp.fetch-timeout"), 1u);
    // The server would go on for 30 s.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(fetcher->running(), 0u);
}

TEST_F(DescriptionFetcherTest, AtMostFourRunAndABoundedQueueWaits) {
    // Every request has a path of its own, since a repeated one would be answered as pending. The
    // loop does not run until all are made, so no slot becomes free in between.
    for (size_t i = 0; i < DescriptionFetcher::kMaxRunning; ++i) {
        EXPECT_EQ(fetcher->request(kDevice, url(kDevice, "/hold/" + std::to_string(i))),
                  Outcome::Started);
    }
    for (size_t i = 0; i < DescriptionFetcher::kMaxQueued; ++i) {
        EXPECT_EQ(fetcher->request(kDevice, url(kDevice, "/queued/" + std::to_string(i))),
                  Outcome::Queued);
    }
    // Running and queued places are all taken, so one more request is refused and counted instead
    // of letting the queue grow.
    EXPECT_EQ(fetcher->request(kDevice, url(kDevice, "/dropped")), Outcome::Dropped);
    EXPECT_EQ(DropCounters::get("ssdp.fetch-queue-full"), 1u);

    // Well inside the held fetches' two seconds, the server has seen exactly those four.
    pump(1000ms, [] { return false; });
    // The two counts together show that the held requests arrived and nothing else did: no queued
    // request went out early.
    EXPECT_EQ(countOf(device->output(), "GET "), DescriptionFetcher::kMaxRunning);
    EXPECT_EQ(countOf(device->output(), "GET /hold/"), DescriptionFetcher::kMaxRunning);
    EXPECT_EQ(fetcher->queued(), DescriptionFetcher::kMaxQueued);

    // The held fetches have to time out first; their places then pass to the queued ones, which
    // the server answers at once.
    ASSERT_TRUE(pumpUntilResults(DescriptionFetcher::kMaxRunning + DescriptionFetcher::kMaxQueued));
    size_t ok = 0;
    for (const auto& result : results) {
        ok += result.Ok ? 1 : 0;
        EXPECT_EQ(result.Ok, result.Location.find("/queued/") != std::string::npos)
            << result.Location;
    }
    EXPECT_EQ(ok, DescriptionFetcher::kMaxQueued);
    // Checked once the queue has drained: a dropped request is not kept and sent later.
    EXPECT_EQ(countOf(device->output(), "GET /dropped"), 0u);
    EXPECT_EQ(fetcher->queued(), 0u);
}

// The loop fetches a batch of events before it handles any: one for a socket that libcurl
// closed while an earlier event of the batch was handled must stay the fetcher's (and be
// dropped), or the loop would take it for a failed descriptor and close whatever holds that
// number by then.
TEST_F(DescriptionFetcherTest, EventForASocketClosedEarlierInTheBatchIsIgnored) {
    ASSERT_EQ(fetcher->request(kDevice, url(kDevice, "/desc.xml")), Outcome::Started);
    std::set<int> seen;
    const auto end = SteadyClock::now() + 10s;
    // Written out instead of using pump(), because the round that delivers the result must stop
    // short of handleTimeout(), which would end the batch.
    while (results.empty() && SteadyClock::now() < end) {
        epoll_event events[16];
        const int count = epoll_wait(EpollFd, events, 16, fetcher->waitMilliseconds(50));
        for (int i = 0; i < count; ++i) {
            // Nothing else is registered with this epoll descriptor, so every event has to be the
            // fetcher's, including one whose socket was closed earlier in the same batch.
            ASSERT_TRUE(fetcher->ownsDescriptor(events[i].data.fd));
            seen.insert(events[i].data.fd);
            fetcher->handleSocket(events[i].data.fd, events[i].events);
        }
        if (results.empty()) {
            fetcher->handleTimeout();
        }
    }
    ASSERT_EQ(results.size(), 1u);
    // With no descriptor seen, the loops below would pass without checking anything.
    ASSERT_FALSE(seen.empty());
    for (const int fd : seen) {
        EXPECT_TRUE(fetcher->ownsDescriptor(fd));
        fetcher->handleSocket(fd, EPOLLIN | EPOLLHUP);  // stale: nothing happens
    }
    // The stale events did not deliver the finished fetch a second time.
    EXPECT_EQ(results.size(), 1u);
    fetcher->handleTimeout();  // the batch is over
    // From here on the kernel may have given these numbers to other files, so the fetcher must no
    // longer claim them.
    for (const int fd : seen) {
        EXPECT_FALSE(fetcher->ownsDescriptor(fd));
    }
}

TEST_F(DescriptionFetcherTest, AFullMemoryDropsTheExpiredThenThePairDueSoonest) {
    const auto document = [&](unsigned n) {
        char path[32];
        std::snprintf(path, sizeof path, "/d%05u.xml", n);
        return url(kDevice, path);
    };
    // Fetches the documents first..last, 16 at a time (within the queue), all successfully.
    const auto fetchAll = [&](unsigned first, unsigned last) {
        for (unsigned n = first; n <= last; n += 16) {
            results.clear();
            const unsigned end = std::min(last + 1, n + 16);
            for (unsigned i = n; i < end; ++i) {
                const Outcome outcome = fetcher->request(kDevice, document(i));
                ASSERT_TRUE(outcome == Outcome::Started || outcome == Outcome::Queued) << i;
            }
            ASSERT_TRUE(pumpUntilResults(end - n));
            for (const auto& result : results) {
                ASSERT_TRUE(result.Ok) << result.Location;
            }
        }
    };
    // A full memory: batch b of 16 may be fetched again from kStart + b + 3600.
    for (unsigned batch = 0; batch < DescriptionFetcher::kMaxRemembered / 16; ++batch) {
        Clock::pin(kStart + batch);
        fetchAll(batch * 16, batch * 16 + 15);
    }
    EXPECT_EQ(fetcher->request(kDevice, document(0)), Outcome::Recent);

    // Batches 0 to 4 are due again: one of them is fetched again (and remembered for an hour),
    // a new one takes the place of the other 79, which go at once.
    Clock::pin(kStart + 4 + 3600);
    fetchAll(0, 0);
    fetchAll(2000, 2000);
    EXPECT_EQ(DropCounters::get("ssdp.fetch-memory-full"), 0u);
    // 78 more fill it; the next one makes room with the pair due soonest, the first of batch 5.
    fetchAll(2001, 2079);
    EXPECT_EQ(DropCounters::get("ssdp.fetch-memory-full"), 1u);
    EXPECT_EQ(fetcher->request(kDevice, document(0)), Outcome::Recent);
    EXPECT_EQ(fetcher->request(kDevice, document(81)), Outcome::Recent);
    EXPECT_EQ(fetcher->request(kDevice, document(2079)), Outcome::Recent);
    EXPECT_EQ(fetcher->request(kDevice, document(80)), Outcome::Started);
    ASSERT_TRUE(pumpUntilResults(1));
}

}  // namespace
