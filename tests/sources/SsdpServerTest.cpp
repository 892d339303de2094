// The SSDP listener: header parsing on small datagrams, then a router namespace with a LAN to
// a device namespace and a default route out of a WAN interface, where datagrams of the
// test's own and a real UPnP media server (minidlna) announce themselves.
#include "sources/SsdpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/DropCounters.h"
#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "sources/DescriptionFetcher.h"
#include "sources/DiscoveryText.h"
#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::LogCapture;
using vornel::test::NamespaceProcess;
using vornel::test::NetworkNamespace;
using vornel::test::Socket;
using vornel::test::TempDir;

namespace {

using namespace std::chrono_literals;

class SsdpServerTest : public vornel::test::LoggingTest {
public:
    /// What a datagram gave: whether it was reported, and the three header fields.
    struct Parsed {
        bool reported;
        std::string location;
        std::string server;
        std::string userAgent;
        bool operator==(const Parsed&) const = default;
    };

protected:
    Parsed parse(const char* data, size_t length) {
        auto host = std::make_shared<SsdpHost>();
        const bool reported = ssdp.ParseSsdpMessage(host, data, static_cast<int>(length));
        return {reported, host->Location, host->Server, host->UserAgent};
    }

    // The parser needs no kernel state; the host cache only reads the interface addresses.
    InterfaceMap interfaces{{}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, false};
    SsdpServer ssdp{cache, false};
};

std::ostream& operator<<(std::ostream& out, const SsdpServerTest::Parsed& p) {
    return out << "{" << p.reported << ", \"" << p.location << "\", \"" << p.server << "\", \""
               << p.userAgent << "\"}";
}

TEST_F(SsdpServerTest, ParsesTheHeadersItKeeps) {
    struct Case {
        std::string name;
        std::string datagram;
        Parsed expected;
    };
    const std::vector<Case> cases = {
        {"notify with CR LF line ends",
         "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
         "LOCATION: http://192.168.50.20:49152/description.xml\r\n"
         "SERVER: Linux/5.10 UPnP/1.0 Speaker/1.0\r\nNT: upnp:rootdevice\r\n"
         "NTS: ssdp:alive\r\nUSN: uuid:1234::upnp:rootdevice\r\n\r\n",
         {true, "http://192.168.50.20:49152/description.xml", "Linux/5.10 UPnP/1.0 Speaker/1.0",
          ""}},
        {"names in lower and mixed case",
         "location: http://192.168.50.20/d.xml\r\nServer: s/1\r\nuser-Agent: ua/2\r\n",
         {true, "http://192.168.50.20/d.xml", "s/1", "ua/2"}},
        {"no blank after the colon",
         "LOCATION:http://192.168.50.100:8200/rootDesc.xml\r\n",
         {true, "http://192.168.50.100:8200/rootDesc.xml", "", ""}},
        {"tab after the colon, trailing blanks dropped",
         "SERVER:\tLinux UPnP/1.0 \t \r\nLOCATION:   http://192.168.50.20/d.xml  \r\n",
         {true, "http://192.168.50.20/d.xml", "Linux UPnP/1.0", ""}},
        {"M-SEARCH of another host",
         "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
         "MX: 1\r\nST: ssdp:all\r\nUSER-AGENT: Android/14 UPnP/1.1 App/2.0\r\n\r\n",
         {true, "", "", "Android/14 UPnP/1.1 App/2.0"}},
        {"NT and USN only",
         "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nUSN: uuid:1234::upnp:rootdevice\r\n"
         "NTS: ssdp:byebye\r\n\r\n",
         {false, "", "", ""}},
        {"last line without CR",
         "SERVER: s/1\r\nLOCATION: http://192.168.50.20/d.xml",
         {true, "", "s/1", ""}},
        {"LF alone ends no line",
         "LOCATION: http://192.168.50.20/d.xml\nSERVER: s/1\n",
         {false, "", "", ""}},
        {"LF inside a line is dropped",
         "LOCA\nTION: http://192.168.50.20/d.xml\r\n",
         {true, "http://192.168.50.20/d.xml", "", ""}},
        {"later header overwrites",
         "SERVER: first\r\nSERVER: second\r\n",
         {true, "", "second", ""}},
        {"whole line must match",
         "X-LOCATION: http://192.168.50.20/a\r\nLOCATION : http://192.168.50.20/b\r\n"
         " SERVER: s/1\r\n",
         {false, "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.datagram.data(), c.datagram.size()), c.expected);
    }
}

TEST_F(SsdpServerTest, ReadsNoFurtherThanTheLengthItIsGiven) {
    // A datagram of exactly the buffer's size in an allocation of that size, so that the
    // address sanitizer sees any read past it. One header line fills it to the last octet.
    // The value is kept to its first 256 octets.
    const std::string prefix = "SERVER: ";
    const size_t size = SsdpServer::kBufferSize;
    const auto buffer = std::make_unique<char[]>(size);
    std::memcpy(buffer.get(), prefix.data(), prefix.size());
    std::memset(buffer.get() + prefix.size(), 'a', size - prefix.size() - 1);
    buffer[size - 1] = '\r';
    EXPECT_EQ(parse(buffer.get(), size), (Parsed{true, "", std::string(256, 'a'), ""}));

    buffer[size - 1] = 'a';  // the line no longer ends: not examined
    EXPECT_EQ(parse(buffer.get(), size), (Parsed{false, "", "", ""}));

    const std::string two = "SERVER: s/1\r\nLOCATION: http://192.168.50.20/d.xml\r\n";
    EXPECT_EQ(parse(two.data(), two.find('\n')), (Parsed{true, "", "s/1", ""}));
}

const MacAddress kDevice("02:00:00:00:50:64");
constexpr const char* kDeviceAddress = "192.168.50.100";

/// The group's address as /proc/net/igmp prints it.
std::string igmpGroupText() {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", inet_addr("239.255.255.250"));
    return text;
}

/// The router (lan0 192.168.50.1/24 to the device's eth0, wan0 to an upstream namespace that
/// holds the default route) and the device (192.168.50.100, default route via the router).
class SsdpWorldTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ASSERT_EQ(
            router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                       " && ip link add wan0 type veth peer name uplink0 netns " + upstream.name() +
                       " && ip addr add 192.168.50.1/24 dev lan0"
                       " && ip addr add 198.51.100.2/24 dev wan0"
                       " && ip link set lan0 up && ip link set wan0 up"
                       " && ip route add default via 198.51.100.1"),
            0);
        ASSERT_EQ(device.run("ip link set eth0 address " + kDevice.str() + " && ip addr add " +
                             kDeviceAddress +
                             "/24 dev eth0 && ip link set eth0 up"
                             " && ip route add default via 192.168.50.1"),
                  0);
        ASSERT_EQ(upstream.run("ip addr add 198.51.100.1/24 dev uplink0"
                               " && ip link set uplink0 up"),
                  0);
        inside.emplace(router);
    }

    void TearDown() override {
        processes.clear();
        fetcher.reset();
        if (epollFd >= 0) {
            close(epollFd);
            epollFd = -1;
        }
        ssdp.reset();
        cache.reset();
        interfaces.reset();
        inside.reset();
        LoggingTest::TearDown();
    }

    /// Builds the interface map (WAN wan0), the host cache and the listener, and opens it.
    void openListener(const std::unordered_set<std::string>& lans, bool debug = false) {
        ssdp.reset();
        cache.reset();
        interfaces.emplace(lans, std::unordered_set<std::string>{"wan0"}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
        ssdp.emplace(*cache, debug);
        ASSERT_GE(ssdp->Open("", 0), 0);
    }

    /// Puts the listener in an epoll set of the test's own with a description fetcher, wired
    /// to the cache as the daemon wires it.
    void startFetcher() {
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(epollFd, 0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = ssdp->getFileHandle();
        ASSERT_EQ(epoll_ctl(epollFd, EPOLL_CTL_ADD, event.data.fd, &event), 0);
        cache->getInterfaceIpAddresses();
        fetcher.emplace(
            epollFd, cache->LocalIpAddresses,
            [this](const DescriptionFetcher::Result& result) {
                ++fetchesEnded;
                if (result.Ok) {
                    cache->applySsdpDescription(result.IpAddress, result.Location,
                                                result.Description);
                }
            },
            false);
        cache->RequestSsdpDescription = [this](const std::string& ip, const std::string& url) {
            fetcher->request(ip, url);
        };
    }

    /// One turn of the loop as the daemon runs it, waiting at most waitMs.
    void loopOnce(int waitMs) {
        epoll_event events[8];
        const int count = epoll_wait(epollFd, events, 8, fetcher->waitMilliseconds(waitMs));
        for (int i = 0; i < count; ++i) {
            if (fetcher->ownsDescriptor(events[i].data.fd)) {
                fetcher->handleSocket(events[i].data.fd, events[i].events);
            } else {
                EXPECT_TRUE(processEvent());
            }
        }
        fetcher->handleTimeout();
    }

    /// The router's interfaces that have joined the SSDP group.
    std::set<std::string> joinedInterfaces() const {
        std::istringstream igmp(vornel::test::readFile("/proc/thread-self/net/igmp"));
        std::set<std::string> joined;
        std::string line;
        std::string name;
        const std::string group = igmpGroupText();
        while (std::getline(igmp, line)) {
            if (!line.empty() && line[0] != '\t') {
                std::istringstream fields(line);
                std::string index;
                fields >> index >> name;
            } else if (line.find(group) != std::string::npos) {
                joined.insert(name);
            }
        }
        return joined;
    }

    /// A UDP socket of the device, sending multicast out of its eth0.
    int deviceSocket() {
        if (!sender) {
            const EnterNamespace there(device);
            sender.emplace(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ip_mreqn out{};
            out.imr_ifindex = static_cast<int>(if_nametoindex("eth0"));
            EXPECT_EQ(setsockopt(sender->fd(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out), 0);
        }
        return sender->fd();
    }

    void sendFromDevice(const std::string& datagram, const char* to, uint16_t port = 1900) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        inet_pton(AF_INET, to, &target.sin_addr);
        EXPECT_EQ(sendto(deviceSocket(), datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&target), sizeof target),
                  static_cast<ssize_t>(datagram.size()));
    }

    /// Sends a last datagram after the ones sent before to a socket of the router's own on
    /// port 1901 and waits for it: sent later along the same path, it arrives after them, so
    /// everything sent before is waiting at the listener (or was dropped) by then.
    void flushFromDevice() {
        Socket probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(1901);
        local.sin_addr.s_addr = inet_addr("192.168.50.1");
        ASSERT_EQ(bind(probe.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        sendFromDevice("flush", "192.168.50.1", 1901);
        pollfd fds = {probe.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&fds, 1, 10000), 1) << "the flush datagram did not arrive";
    }

    /// Hands the listener one readiness event, as the loop would.
    bool processEvent() {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = ssdp->getFileHandle();
        return ssdp->processEvent(event);
    }

    /// Whether a datagram is still waiting at the listener.
    bool datagramWaiting() {
        char octet;
        return recv(ssdp->getFileHandle(), &octet, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

    const Host* deviceHost() const {
        const auto found = cache->HostMap.find(kDevice.get());
        return found == cache->HostMap.end() ? nullptr : found->second.get();
    }

    NetworkNamespace router;
    NetworkNamespace device;
    NetworkNamespace upstream;
    TempDir dir;
    std::optional<Socket> sender;
    std::vector<std::unique_ptr<NamespaceProcess>> processes;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
    std::optional<SsdpServer> ssdp;
    int epollFd = -1;
    std::optional<DescriptionFetcher> fetcher;
    size_t fetchesEnded = 0;
};

TEST_F(SsdpWorldTest, OpensANonBlockingSocketJoinedOnEveryLanInterface) {
    ASSERT_EQ(router.run("ip link add lan1 type veth peer name lan1peer"
                         " && ip addr add 192.168.51.1/24 dev lan1"
                         " && ip link set lan1 up && ip link set lan1peer up"),
              0);
    struct Case {
        std::string name;
        std::unordered_set<std::string> lans;
        std::set<std::string> joined;
    };
    const std::vector<Case> cases = {
        {"every lan interface", {"lan0", "lan1"}, {"lan0", "lan1"}},
        // Without LAN interfaces a join would land on the interface of the route to the
        // group, the default route's, out to the WAN: there is none.
        {"no lan interface", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(openListener(c.lans));
        const int fd = ssdp->getFileHandle();
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        EXPECT_EQ(ntohs(bound.sin_port), 1900);
        EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
        EXPECT_EQ(joinedInterfaces(), c.joined);

        EXPECT_TRUE(ssdp->Close());
        EXPECT_EQ(ssdp->getFileHandle(), -1);
        EXPECT_FALSE(ssdp->Close());
        EXPECT_EQ(joinedInterfaces(), std::set<std::string>{});
    }
}

TEST_F(SsdpWorldTest, JoinFailingOnALanInterfaceThrows) {
    // The interface went away after the interface map resolved it.
    ASSERT_EQ(router.run("ip link add lan9 type veth peer name lan9peer"), 0);
    interfaces.emplace(std::unordered_set<std::string>{"lan0", "lan9"},
                       std::unordered_set<std::string>{"wan0"}, false);
    ASSERT_EQ(interfaces->LanMap.size(), 2u);
    ASSERT_EQ(router.run("ip link del lan9"), 0);
    cache.emplace(*interfaces, "", 3600, "", false, false);
    ssdp.emplace(*cache, false);
    LogCapture log;
    try {
        ssdp->Open("", 0);
        ADD_FAILURE() << "Open did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENODEV, std::system_category()));
    }
    EXPECT_NE(log.text().find("setsockopt"), std::string::npos);
}

TEST_F(SsdpWorldTest, HearsTheLanButNotThroughAFallbackJoin) {
    struct Case {
        std::string name;
        std::unordered_set<std::string> lans;
        bool multicastHeard;
        bool unicastHeard;
        uint64_t notFromLan;  // datagrams refused
    };
    const std::vector<Case> cases = {
        {"joined on lan0", {"lan0"}, true, true, 0},
        // Without a LAN interface no datagram is from the LAN: the unicast one reaches the
        // socket and is refused; the multicast one does not reach it.
        {"fallback join", {}, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(openListener(c.lans, true));
        DropCounters::reset();
        LogCapture log;
        sendFromDevice("NOTIFY * HTTP/1.1\r\nSERVER: by-multicast\r\n\r\n", "239.255.255.250");
        // Sent to the router's own address after the announcement, it reaches the socket
        // with either join; read after it, the announcement would have been read too.
        sendFromDevice("NOTIFY * HTTP/1.1\r\nSERVER: by-unicast\r\n\r\n", "192.168.50.1");
        ASSERT_NO_FATAL_FAILURE(flushFromDevice());
        EXPECT_TRUE(processEvent());
        EXPECT_FALSE(datagramWaiting());
        const std::string text = log.text();
        EXPECT_EQ(text.find("Matched SSDP regex SERVER by-unicast") != std::string::npos,
                  c.unicastHeard)
            << text;
        EXPECT_EQ(text.find("Matched SSDP regex SERVER by-multicast") != std::string::npos,
                  c.multicastHeard)
            << text;
        EXPECT_EQ(DropCounters::get("ssdp.not-from-lan"), c.notFromLan);
    }
}

TEST_F(SsdpWorldTest, DrainsWhatWaitsAndParsesTheOctetsReceived) {
    ASSERT_EQ(router.run(std::string("ip neigh replace ") + kDeviceAddress + " lladdr " +
                         kDevice.str() + " dev lan0 nud permanent"),
              0);
    ASSERT_NO_FATAL_FAILURE(openListener({"lan0"}));
    const size_t size = SsdpServer::kBufferSize;
    const auto padded = [](std::string text, size_t length) {
        const std::string pad = "X-PAD: ";
        text.insert(0, pad + std::string(length - text.size() - pad.size() - 2, 'p') + "\r\n");
        return text;
    };
    struct Case {
        std::string name;
        std::vector<std::string> datagrams;
        std::string server;  // of the host afterwards
    };
    const std::vector<Case> cases = {
        // Both wait, and the short one is parsed alone, not with the long one's remains.
        {"short datagram after a long one",
         {padded("SERVER: long\r", size), "SERVER: short\r\n"},
         "short"},
        {"exactly the buffer's size", {padded("SERVER: exact\r", size)}, "exact"},
        // The kernel cuts the datagram to the buffer: the line that ends past it is lost.
        {"longer than the buffer",
         {"SERVER: early\r\n" + padded("SERVER: late\r\n", size + 2000)},
         "early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& datagram : c.datagrams) {
            sendFromDevice(datagram, "239.255.255.250");
        }
        ASSERT_NO_FATAL_FAILURE(flushFromDevice());
        EXPECT_TRUE(processEvent());
        EXPECT_FALSE(datagramWaiting());
        const Host* host = deviceHost();
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(host->Ssdp.Server, c.server);
        EXPECT_EQ(host->Ssdp.IpAddress, kDeviceAddress);
    }
    // Nothing waiting: the event still ends well.
    EXPECT_TRUE(processEvent());
}

/// The body of an HTTP GET of path from address:port, read by the test itself; "" on failure.
std::string httpGet(const char* address, uint16_t port, const std::string& path) {
    Socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval patience{10, 0};  // only against a runaway
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, address, &target.sin_addr);
    if (connect(client.fd(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        return "";
    }
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    if (send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return "";
    }
    std::string response;
    char buffer[4096];
    ssize_t length;
    while ((length = recv(client.fd(), buffer, sizeof buffer, 0)) > 0) {
        response.append(buffer, static_cast<size_t>(length));
    }
    const size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

/// The text of the first element called name in an XML document; "" when there is none.
std::string elementText(const std::string& document, const std::string& name) {
    const size_t start = document.find("<" + name + ">");
    if (start == std::string::npos) {
        return "";
    }
    const size_t text = start + name.size() + 2;
    const size_t end = document.find("</" + name + ">", text);
    return end == std::string::npos ? "" : document.substr(text, end - text);
}

TEST_F(SsdpWorldTest, MediaServerOnTheLanIsFoundWithItsDescription) {
    ASSERT_NO_FATAL_FAILURE(openListener({"lan0"}));
    ASSERT_NO_FATAL_FAILURE(startFetcher());
    // Listening before the server starts, so that its first announcements are heard.
    ASSERT_EQ(mkdir(dir.file("media").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("db").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("log").c_str(), 0755), 0);
    const std::string config = dir.write("minidlna.conf", "media_dir=" + dir.file("media") +
                                                              "\n"
                                                              "friendly_name=Vornel Test Library\n"
                                                              "serial=VT-0042\n"
                                                              "network_interface=eth0\n"
                                                              "port=8200\n"
                                                              "inotify=no\n"
                                                              "db_dir=" +
                                                              dir.file("db") +
                                                              "\n"
                                                              "log_dir=" +
                                                              dir.file("log") + "\n");
    processes.push_back(std::make_unique<NamespaceProcess>(
        device,
        std::vector<std::string>{"minidlnad", "-S", "-f", config, "-P", dir.file("minidlna.pid")},
        dir.file("minidlna.out")));

    // Announcements come in bursts; the first from the device's address makes the router
    // resolve its MAC address and fetch the description.
    const auto end = std::chrono::steady_clock::now() + 60s;  // only against a runaway
    const Host* host = nullptr;
    while ((host = deviceHost()) == nullptr || host->Ssdp.FriendlyName.empty()) {
        ASSERT_FALSE(processes.back()->reaped())
            << "minidlna ended:\n"
            << vornel::test::readFile(dir.file("minidlna.out"));
        ASSERT_LT(std::chrono::steady_clock::now(), end)
            << "no description; minidlna said:\n"
            << vornel::test::readFile(dir.file("minidlna.out"));
        loopOnce(1000);
    }

    EXPECT_EQ(host->Mac, kDevice);
    EXPECT_EQ(host->Ssdp.IpAddress, kDeviceAddress);
    EXPECT_EQ(host->Ssdp.Location, std::string("http://") + kDeviceAddress + ":8200/rootDesc.xml");
    EXPECT_NE(host->Ssdp.Server.find("MiniDLNA/"), std::string::npos) << host->Ssdp.Server;
    EXPECT_EQ(host->Ssdp.UserAgent, "");
    EXPECT_EQ(host->Ssdp.FriendlyName, "Vornel Test Library");
    EXPECT_EQ(host->Ssdp.SerialNumber, "VT-0042");
    EXPECT_EQ(host->Ssdp.DeviceType, "urn:schemas-upnp-org:device:MediaServer:1");

    // The rest as the document says, read here without the listener's code.
    const std::string document = httpGet(kDeviceAddress, 8200, "/rootDesc.xml");
    ASSERT_FALSE(document.empty());
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"manufacturer", host->Ssdp.Manufacturer},
        {"manufacturerURL", host->Ssdp.ManufacturerUrl},
        {"modelName", host->Ssdp.ModelName},
        {"modelURL", host->Ssdp.ModelUrl},
    };
    for (const auto& [element, value] : fields) {
        SCOPED_TRACE(element);
        EXPECT_FALSE(value.empty());
        EXPECT_EQ(value, elementText(document, element));
    }
    EXPECT_EQ(cache->HostMap.size(), 1u);
}

// Announcements whose LOCATION points anywhere but at the device that sent them: at the
// router, at an internet host, at a name. Each server logs what it is asked for; only the
// device's own document is ever fetched, although every announcement is filed.
TEST_F(SsdpWorldTest, LocationOnAnotherHostThanTheSenderIsNeverFetched) {
    ASSERT_EQ(router.run(std::string("ip neigh replace ") + kDeviceAddress + " lladdr " +
                         kDevice.str() + " dev lan0 nud permanent"),
              0);
    ASSERT_NO_FATAL_FAILURE(openListener({"lan0"}));
    ASSERT_NO_FATAL_FAILURE(startFetcher());
    DropCounters::reset();
    ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
    dir.write("www/own.xml", "<root><friendlyName>Own Lamp</friendlyName></root>");
    const auto serve = [&](const NetworkNamespace& ns, const char* address, const char* out) {
        processes.push_back(std::make_unique<NamespaceProcess>(
            ns,
            std::vector<std::string>{"python3", "-u", "-m", "http.server", "--bind", address,
                                     "--directory", dir.file("www"), "8080"},
            dir.file(out)));
        ASSERT_TRUE(processes.back()->waitForOutput("Serving HTTP"));
    };
    ASSERT_NO_FATAL_FAILURE(serve(device, kDeviceAddress, "device.out"));
    ASSERT_NO_FATAL_FAILURE(serve(router, "192.168.50.1", "router.out"));
    ASSERT_NO_FATAL_FAILURE(serve(upstream, "198.51.100.1", "upstream.out"));

    const std::vector<std::string> elsewhere = {
        "http://192.168.50.1:8080/router.xml",
        "http://198.51.100.1:8080/internet.xml",
        "http://localhost:8080/name.xml",
    };
    for (const auto& location : elsewhere) {
        sendFromDevice("NOTIFY * HTTP/1.1\r\nLOCATION: " + location + "\r\nSERVER: lamp\r\n",
                       "239.255.255.250");
    }
    sendFromDevice(std::string("NOTIFY * HTTP/1.1\r\nLOCATION: http://") + kDeviceAddress +
                       ":8080/own.xml\r\nSERVER: lamp\r\n",
                   "239.255.255.250");
    const auto end = std::chrono::steady_clock::now() + 20s;  // only against a runaway
    while (fetchesEnded == 0 && std::chrono::steady_clock::now() < end) {
        loopOnce(200);
    }
    ASSERT_EQ(fetchesEnded, 1u);
    const Host* host = deviceHost();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->Ssdp.FriendlyName, "Own Lamp");
    EXPECT_EQ(DropCounters::get("ssdp.location-not-sender"), elsewhere.size());
    EXPECT_EQ(fetcher->running() + fetcher->queued(), 0u);
    EXPECT_EQ(vornel::test::countOf(vornel::test::readFile(dir.file("device.out")), "GET /"), 1u);
    EXPECT_EQ(vornel::test::countOf(vornel::test::readFile(dir.file("router.out")), "GET /"), 0u);
    EXPECT_EQ(vornel::test::countOf(vornel::test::readFile(dir.file("upstream.out")), "GET /"), 0u);
}

TEST_F(SsdpWorldTest, DescriptionFieldsOf64KiBAreStoredCut) {
    ASSERT_EQ(router.run(std::string("ip neigh replace ") + kDeviceAddress + " lladdr " +
                         kDevice.str() + " dev lan0 nud permanent"),
              0);
    ASSERT_NO_FATAL_FAILURE(openListener({"lan0"}));
    ASSERT_NO_FATAL_FAILURE(startFetcher());
    DropCounters::reset();
    // The device's own server: "a" and then é (two octets) up to 64 KiB in three fields, so
    // that the cut at the bound falls inside an é.
    const std::string server = dir.write("server.py", R"(
import socketserver
from http.server import HTTPServer, BaseHTTPRequestHandler
huge = "a" + "\u00e9" * 32767
class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        body = ("<root><device><friendlyName>" + huge + "</friendlyName><manufacturer>" +
                huge + "</manufacturer><modelName>" + huge + "</modelName></device></root>")
        body = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
class Server(HTTPServer):
    def server_bind(self):  # without HTTPServer's name lookup, which no DNS answers here
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "lamp", 8080
        print("Serving", flush=True)
Server(("192.168.50.100", 8080), Handler).serve_forever()
)");
    processes.push_back(std::make_unique<NamespaceProcess>(
        device, std::vector<std::string>{"python3", server}, dir.file("server.out")));
    ASSERT_TRUE(processes.back()->waitForOutput("Serving"));
    sendFromDevice(std::string("NOTIFY * HTTP/1.1\r\nLOCATION: http://") + kDeviceAddress +
                       ":8080/desc.xml\r\nSERVER: lamp\r\n",
                   "239.255.255.250");
    const auto end = std::chrono::steady_clock::now() + 20s;  // only against a runaway
    while (fetchesEnded == 0 && std::chrono::steady_clock::now() < end) {
        loopOnce(200);
    }
    ASSERT_EQ(fetchesEnded, 1u);
    const Host* host = deviceHost();
    ASSERT_NE(host, nullptr);
    std::string cut = "a";
    while (cut.size() + 2 <= DiscoveryText::kMaxOctets) {
        cut += "\xc3\xa9";
    }
    EXPECT_EQ(host->Ssdp.FriendlyName, cut);
    EXPECT_EQ(host->Ssdp.Manufacturer, cut);
    EXPECT_EQ(host->Ssdp.ModelName, cut);
    EXPECT_EQ(DropCounters::get("ssdp.description-cut"), 3u);
}

}  // namespace
