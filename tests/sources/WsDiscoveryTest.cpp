// WS-Discovery: the probe document, the answer parser, and the two multicast sources of the
// LAN (WS-Discovery and mDNS) on a router of the test's own, against crafted datagrams and
// against real peers (wsdd and a python3-zeroconf responder), with captures showing that
// nothing of theirs leaves by the WAN.
#include "sources/WsDiscovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "sources/Mdns.h"
#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::EnterNamespace;
using vornel::test::LogCapture;
using vornel::test::NamespaceProcess;
using vornel::test::NetworkNamespace;
using vornel::test::Socket;
using vornel::test::TempDir;

namespace {

using namespace std::chrono_literals;

const std::regex kMessageId(
    "<wsa:MessageID>urn:uuid:([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"
    "</wsa:MessageID>");

/// The MessageIDs of every probe in text, in order.
std::vector<std::string> messageIdsIn(const std::string& text) {
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kMessageId);
         it != std::sregex_iterator(); ++it) {
        ids.push_back((*it)[1]);
    }
    return ids;
}

/// Standard output of a command run on the host.
std::string outputOf(const std::string& command) {
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    std::string text;
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        text += buffer;
    }
    return text;
}

/// Prints the parsed document: its declaration, then every element (prefixed name, namespace,
/// its own text), one line each, indented by depth.
constexpr const char* kDomDump = R"(import sys, xml.dom.minidom
doc = xml.dom.minidom.parse(sys.argv[1])
print(doc.version, doc.encoding)
def walk(element, depth):
    text = "".join(c.data for c in element.childNodes if c.nodeType == c.TEXT_NODE)
    print("%s%s|%s|%s" % ("  " * depth, element.tagName, element.namespaceURI, text))
    for child in element.childNodes:
        if child.nodeType == child.ELEMENT_NODE:
            walk(child, depth + 1)
walk(doc.documentElement, 0)
)";

TEST(WsDiscoveryProbeTest, IsOneWellFormedDocumentWithAFreshMessageIdEachTime) {
    const std::string soap = "http://www.w3.org/2003/05/soap-envelope";
    const std::string wsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
    const std::string wsd = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
    const std::string expected =
        "1.0 utf-8\n"
        "soap:Envelope|" +
        soap +
        "|\n"
        "  soap:Header|" +
        soap +
        "|\n"
        "    wsa:To|" +
        wsa +
        "|urn:schemas-xmlsoap-org:ws:2005:04:discovery\n"
        "    wsa:Action|" +
        wsa + "|" + wsd +
        "/Probe\n"
        "    wsa:MessageID|" +
        wsa +
        "|urn:uuid:ID\n"
        "  soap:Body|" +
        soap +
        "|\n"
        "    wsd:Probe|" +
        wsd +
        "|\n"
        "      wsd:Types|" +
        wsd + "|wsdp:Device\n";
    const std::regex id("urn:uuid:[0-9a-f-]{36}");
    const TempDir dir;
    const std::string script = dir.write("dump.py", kDomDump);
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        const std::string probe = WsDiscovery::probeMessage();
        EXPECT_EQ(probe.size(), WsDiscovery::kProbeLength);
        EXPECT_EQ(probe.find('\0'), std::string::npos);
        // The wsdp prefix is declared too: the Types text uses it.
        EXPECT_NE(probe.find(" xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\""),
                  std::string::npos);
        const auto found = messageIdsIn(probe);
        ASSERT_EQ(found.size(), 1u) << probe;
        ids.insert(found[0]);

        const std::string file = dir.write("probe.xml", probe);
        const std::string dump = outputOf("/usr/bin/python3 " + script + " " + file + " 2>&1");
        EXPECT_EQ(std::regex_replace(dump, id, "urn:uuid:ID"), expected);
    }
    EXPECT_EQ(ids.size(), 3u) << "a MessageID came twice";
}

class WsDiscoveryParserTest : public vornel::test::LoggingTest {
protected:
    /// Parses a copy of message held in a buffer of exactly its size, so that a read past its
    /// end is caught.
    bool parse(const std::string& message, WsDiscoveryHost& out) {
        const std::vector<unsigned char> exact(message.begin(), message.end());
        auto host = std::make_shared<WsDiscoveryHost>();
        const bool parsed =
            ws.ParseWsDiscoveryMessage(host, exact.data(), static_cast<int>(exact.size()));
        out = *host;
        return parsed;
    }

    InterfaceMap interfaces{{}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, false};
    WsDiscovery ws{cache, true};  // with every debug message
};

/// A ProbeMatches answer whose elements carry prefix.
std::string probeMatch(const std::string& prefix, const std::string& types,
                       const std::string& xaddrs) {
    std::string body = "<" + prefix + ":ProbeMatches><" + prefix + ":ProbeMatch>";
    if (!types.empty()) {
        body += "<" + prefix + ":Types>" + types + "</" + prefix + ":Types>";
    }
    if (!xaddrs.empty()) {
        body += "<" + prefix + ":XAddrs>" + xaddrs + "</" + prefix + ":XAddrs>";
    }
    body += "</" + prefix + ":ProbeMatch></" + prefix + ":ProbeMatches>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="
           "\"http://www.w3.org/2003/05/soap-envelope\" xmlns:" +
           prefix + "=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><SOAP-ENV:Body>" + body +
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

/// An answer of exactly size octets, none of them zero, that ends with a Types element.
std::string paddedAnswer(size_t size) {
    const std::string tail = "<wsd:Types>dn:Last</wsd:Types>";
    return std::string(size - tail.size(), ' ') + tail;
}

const std::string kCamera = "http://192.168.50.20:8080/onvif/device_service";

TEST_F(WsDiscoveryParserTest, TakesTheFirstWsdTypesAndXAddrsOfWhatWasReceived) {
    struct Case {
        std::string name;
        std::string message;
        bool parsed;
        std::string types;
        std::string xaddrs;
    };
    const std::vector<Case> cases = {
        {"wsd elements", probeMatch("wsd", "dn:NetworkVideoTransmitter", kCamera), true,
         "dn:NetworkVideoTransmitter", kCamera},
        {"another prefix is not taken", probeMatch("d", "dn:NetworkVideoTransmitter", kCamera),
         false, "", ""},
        {"XAddrs only", probeMatch("wsd", "", kCamera), true, "", kCamera},
        {"element names in any case", "<WSD:TYPES>dn:Printer</wsd:types>", true, "dn:Printer", ""},
        {"the first of two elements", "<wsd:Types>a</wsd:Types><wsd:Types>b</wsd:Types>", true, "a",
         ""},
        {"a text over two lines is not taken", "<wsd:Types>dn:A\ndn:B</wsd:Types>", false, "", ""},
        {"a zero octet ends the message",
         "<wsd:XAddrs>" + kCamera + "</wsd:XAddrs>" + std::string(1, '\0') +
             "<wsd:Types>dn:Hidden</wsd:Types>",
         true, "", kCamera},
        {"10000 octets without a zero octet are read to the last", paddedAnswer(10000), true,
         "dn:Last", ""},
    };
    LogCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsDiscoveryHost host;
        EXPECT_EQ(parse(c.message, host), c.parsed);
        EXPECT_EQ(host.Types, c.types);
        EXPECT_EQ(host.XAddrs, c.xaddrs);
    }
}

TEST_F(WsDiscoveryParserTest, ProbeOnAClosedSocketIsALogicError) {
    const auto expectLogicError = [this] {
        try {
            ws.Probe();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(),
                         "WsDiscovery: can't send probe over socket that hasn't been opened");
        }
    };
    LogCapture quiet;
    expectLogicError();
    // Opened (on an ephemeral port, nothing is sent) and closed again.
    ASSERT_GE(ws.Open("", 0), 0);
    EXPECT_TRUE(ws.Close());
    EXPECT_EQ(ws.getFileHandle(), -1);
    EXPECT_FALSE(ws.Close());
    expectLogicError();
}

/// Waits for fd to become readable; the limit only guards against a datagram that never comes.
bool readable(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, 10000) == 1;
}

bool drained(int fd) {
    char octet;
    return recv(fd, &octet, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

void handle(iDeviceInfoSource& source) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = source.getFileHandle();
    EXPECT_TRUE(source.processEvent(event));
}

/// Registers an IPP printer with TXT records, one of them a boolean attribute, and waits.
constexpr const char* kResponder = R"(import socket, time
from zeroconf import IPVersion, ServiceInfo, Zeroconf
info = ServiceInfo("_ipp._tcp.local.", "Printer._ipp._tcp.local.",
                   addresses=[socket.inet_aton("192.168.50.10")], port=631,
                   properties={"usb_MFG": "Acme", "usb_MDL": "Laser 1", "ty": "Acme Laser 1",
                               "Duplex": None},
                   server="printer.local.")
zc = Zeroconf(interfaces=["192.168.50.10"], ip_version=IPVersion.V4Only)
zc.register_service(info)
print("registered", flush=True)
while True:
    time.sleep(60)
)";

const std::string kDeviceMac = "02:00:00:00:50:0a";

/// A router with lan0 to a device, a second LAN interface lan1 (a veth whose peer stays in the
/// router) and wan0 to an upstream that holds the default route.
class LanDiscoveryTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ASSERT_EQ(router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                             " && ip link add lan1 type veth peer name lan1p"
                             " && ip link add wan0 type veth peer name uplink0 netns " +
                             upstream.name() +
                             " && ip addr add 192.168.50.1/24 dev lan0"
                             " && ip addr add 198.51.100.2/24 dev wan0"
                             " && ip link set lan0 up && ip link set lan1 up"
                             " && ip link set lan1p up && ip link set wan0 up"
                             " && ip route add default via 198.51.100.1"),
                  0);
        ASSERT_EQ(device.run("ip link set eth0 address " + kDeviceMac +
                             " && ip addr add 192.168.50.10/24 dev eth0 && ip link set eth0 up"
                             " && ip route add default via 192.168.50.1"),
                  0);
        ASSERT_EQ(upstream.run("ip addr add 198.51.100.1/24 dev uplink0 && ip link set uplink0 up"),
                  0);
        inside.emplace(router);
    }

    void TearDown() override {
        processes.clear();
        closeSources();
        inside.reset();
        LoggingTest::TearDown();
    }

    void closeSources() {
        mdns.reset();
        ws.reset();
        cache.reset();
        interfaces.reset();
    }

    /// Opens WS-Discovery (and mDNS, when asked) with lan as the LAN interfaces.
    void openSources(const std::unordered_set<std::string>& lan, bool withMdns) {
        closeSources();
        interfaces.emplace(lan, std::unordered_set<std::string>{"wan0"}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
        ws.emplace(*cache, false);
        ASSERT_GE(ws->Open("", 0), 0);
        if (withMdns) {
            mdns.emplace(*cache, false);
            ASSERT_GE(mdns->Open("", 0), 0);
        }
    }

    /// A socket inside ns that has joined the WS-Discovery group on the interface of
    /// localAddress and listens on its port.
    static Socket groupReceiver(const NetworkNamespace& ns, const char* localAddress) {
        const EnterNamespace there(ns);
        Socket receiver(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int reuse = 1;
        setsockopt(receiver.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(3702);
        ip_mreqn request{};
        request.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
        request.imr_address.s_addr = inet_addr(localAddress);
        if (bind(receiver.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            setsockopt(receiver.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) !=
                0) {
            throw std::runtime_error("cannot listen to the group in " + ns.name());
        }
        return receiver;
    }

    /// The next count datagrams on fd.
    static std::vector<std::string> receive(int fd, size_t count) {
        std::vector<std::string> datagrams;
        while (datagrams.size() < count && readable(fd)) {
            char buffer[2048];
            const ssize_t length = recv(fd, buffer, sizeof buffer, 0);
            if (length < 0) {
                break;
            }
            datagrams.emplace_back(buffer, static_cast<size_t>(length));
        }
        return datagrams;
    }

    NamespaceProcess& start(const NetworkNamespace& ns, const std::vector<std::string>& args,
                            const std::string& name) {
        processes.push_back(std::make_unique<NamespaceProcess>(ns, args, dir.file(name + ".log")));
        return *processes.back();
    }

    /// Starts tcpdump on an interface of the router, writing to name.pcap, and waits until it
    /// captures.
    void startCapture(const std::string& interface) {
        NamespaceProcess& tcpdump =
            start(router,
                  {"tcpdump", "-i", interface, "-n", "-U", "--immediate-mode", "-Z", "root", "-w",
                   dir.file(interface + ".pcap")},
                  "tcpdump-" + interface);
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (tcpdump.output().find("listening on " + interface) == std::string::npos) {
            ASSERT_FALSE(tcpdump.reaped()) << tcpdump.output();
            ASSERT_TRUE(std::chrono::steady_clock::now() < end) << tcpdump.output();
            std::this_thread::sleep_for(20ms);
        }
    }

    /// What tcpdump reads from the capture of interface that matches filter.
    std::string captured(const std::string& interface, const std::string& filter,
                         const std::string& options = "") {
        return outputOf("tcpdump -n " + options + " -r " + dir.file(interface + ".pcap") + " '" +
                        filter + "' 2>/dev/null");
    }

    /// Waits until the capture of interface holds a packet that matches filter.
    void awaitCaptured(const std::string& interface, const std::string& filter) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (captured(interface, filter).empty()) {
            ASSERT_TRUE(std::chrono::steady_clock::now() < end) << "nothing like " << filter;
            std::this_thread::sleep_for(20ms);
        }
    }

    const Host* deviceHost() const {
        for (const auto& [mac, host] : cache->HostMap) {
            if (host->Mac.str() == "02:00:00:00:50:0A") {
                return host.get();
            }
        }
        return nullptr;
    }

    NetworkNamespace router;
    NetworkNamespace device;
    NetworkNamespace upstream;
    TempDir dir;
    std::vector<std::unique_ptr<NamespaceProcess>> processes;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
    std::optional<WsDiscovery> ws;
    std::optional<Mdns> mdns;
};

TEST_F(LanDiscoveryTest, ProbesGoOutOfEachLanInterfaceAndNowhereWithoutLan) {
    const Socket atDevice = groupReceiver(device, "192.168.50.10");
    const Socket atUpstream = groupReceiver(upstream, "198.51.100.1");

    ASSERT_NO_FATAL_FAILURE(openSources({"lan0", "lan1"}, false));
    EXPECT_TRUE(ws->Probe());
    EXPECT_TRUE(ws->Probe());
    const auto probes = receive(atDevice.fd(), 2);
    ASSERT_EQ(probes.size(), 2u);
    std::set<std::string> ids;
    for (const auto& probe : probes) {
        // The document alone, without a zero octet after it.
        EXPECT_EQ(probe.size(), WsDiscovery::kProbeLength);
        EXPECT_EQ(probe.substr(probe.size() - 16), "</soap:Envelope>");
        const auto found = messageIdsIn(probe);
        ASSERT_EQ(found.size(), 1u) << probe;
        ids.insert(found[0]);
    }
    EXPECT_EQ(ids.size(), 2u) << "both probes carried the same MessageID";

    // One LAN interface down: its send fails, the other one's goes out all the same.
    ASSERT_EQ(router.run("ip link set lan1 down"), 0);
    EXPECT_FALSE(ws->Probe());
    EXPECT_EQ(receive(atDevice.fd(), 1).size(), 1u);
    ASSERT_EQ(router.run("ip link set lan1 up"), 0);

    // Without LAN interfaces the probe would follow the route to the group, the default
    // route out to the WAN: none goes anywhere.
    ASSERT_NO_FATAL_FAILURE(openSources({}, false));
    EXPECT_FALSE(ws->Probe());
    EXPECT_TRUE(receive(atUpstream.fd(), 1).empty());
    EXPECT_TRUE(drained(atUpstream.fd()));
    EXPECT_TRUE(drained(atDevice.fd()));
}

TEST_F(LanDiscoveryTest, AnswersAreReadEachByItsOwnLength) {
    ASSERT_NO_FATAL_FAILURE(openSources({"lan0", "lan1"}, false));
    // The router learns the device's MAC address now, so that every report finds its host.
    ASSERT_EQ(device.run("ping -c 1 -W 5 192.168.50.1 >/dev/null"), 0);
    const Socket sender = [this] {
        const EnterNamespace there(device);
        return Socket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }();
    ASSERT_GE(sender.fd(), 0);
    sockaddr_in target{};
    socklen_t targetLength = sizeof target;
    ASSERT_EQ(getsockname(ws->getFileHandle(), reinterpret_cast<sockaddr*>(&target), &targetLength),
              0);
    target.sin_addr.s_addr = inet_addr("192.168.50.1");

    struct Case {
        std::string name;
        std::vector<std::string> datagrams;  // sent one after the other, read in one drain
        bool hostKnown;
        std::string types;
        std::string xaddrs;
    };
    const std::string longAnswer = std::string(9000, ' ') + "<wsd:Types>dn:Long</wsd:Types>";
    const std::vector<Case> cases = {
        {"another prefix only",
         {probeMatch("d", "dn:NetworkVideoTransmitter", kCamera)},
         false,
         "",
         ""},
        {"Types and XAddrs",
         {probeMatch("wsd", "dn:NetworkVideoTransmitter", kCamera)},
         true,
         "dn:NetworkVideoTransmitter",
         kCamera},
        {"another prefix once the host is known",
         {probeMatch("d", "dn:Other", "http://192.168.50.20/other")},
         true,
         "dn:NetworkVideoTransmitter",
         kCamera},
        // A short answer after a long one must not see what is left of the long one. What
        // an answer does not name stays as the one before left it.
        {"a long answer, then a short one",
         {longAnswer, "<wsd:XAddrs>http://192.168.50.10/short</wsd:XAddrs>"},
         true,
         "dn:Long",
         "http://192.168.50.10/short"},
        {"a zero octet inside",
         {"<wsd:XAddrs>" + kCamera + "</wsd:XAddrs>" + std::string(1, '\0') +
          "<wsd:Types>dn:Hidden</wsd:Types>"},
         true,
         "dn:Long",
         kCamera},
        {"10000 octets", {paddedAnswer(10000)}, true, "dn:Last", kCamera},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& datagram : c.datagrams) {
            ASSERT_EQ(sendto(sender.fd(), datagram.data(), datagram.size(), 0,
                             reinterpret_cast<const sockaddr*>(&target), sizeof target),
                      static_cast<ssize_t>(datagram.size()));
        }
        ASSERT_TRUE(readable(ws->getFileHandle())) << "the answer did not arrive";
        handle(*ws);
        const auto state = [this] {
            const Host* host = deviceHost();
            return host == nullptr
                       ? std::vector<std::string>{}
                       : std::vector<std::string>{host->WsDiscoveryIpAddress,
                                                  host->WsDiscoveryTypes, host->WsDiscoveryXaddrs};
        };
        const std::vector<std::string> expected =
            c.hostKnown ? std::vector<std::string>{"192.168.50.10", c.types, c.xaddrs}
                        : std::vector<std::string>{};
        // Should the datagrams of a case have come apart, the later ones are read now.
        while (state() != expected && readable(ws->getFileHandle())) {
            handle(*ws);
        }
        EXPECT_EQ(state(), expected);
        EXPECT_TRUE(drained(ws->getFileHandle()));
    }
    EXPECT_EQ(cache->HostMap.size(), 1u);
}

TEST_F(LanDiscoveryTest, RealPeersAreFoundAndNothingOfTheirsLeavesByTheWan) {
    // Both captures run before the sources open, so that they see every packet of theirs.
    ASSERT_NO_FATAL_FAILURE(startCapture("wan0"));
    ASSERT_NO_FATAL_FAILURE(startCapture("lan0"));
    ASSERT_NO_FATAL_FAILURE(openSources({"lan0", "lan1"}, true));

    // mDNS first: the responder's announcements are the device's first packets to the router,
    // which then resolves its address through the UDP ping of its ARP lookup.
    const std::string script = dir.write("responder.py", kResponder);
    NamespaceProcess& responder = start(device, {"/usr/bin/python3", script}, "responder");
    const auto end = std::chrono::steady_clock::now() + 60s;  // only against a runaway
    const auto mdnsFound = [this] {
        const Host* host = deviceHost();
        return host != nullptr && !host->MdnsModelName.empty();
    };
    while (!mdnsFound()) {
        ASSERT_FALSE(responder.reaped()) << responder.output();
        ASSERT_TRUE(std::chrono::steady_clock::now() < end) << "no mDNS fields:\n"
                                                            << responder.output();
        if (readable(mdns->getFileHandle())) {
            handle(*mdns);
        }
    }
    const Host* host = deviceHost();
    EXPECT_EQ(host->MdnsHostname, "Printer._ipp._tcp.local");
    EXPECT_EQ(host->MdnsIpAddress, "192.168.50.10");
    EXPECT_EQ(host->MdnsManufacturer, "Acme");
    EXPECT_EQ(host->MdnsModelName, "Laser 1");

    NamespaceProcess& wsdd =
        start(device, {"/usr/bin/python3", "/usr/sbin/wsdd", "-i", "eth0", "-4", "--no-http", "-v"},
              "wsdd");
    // Probes until wsdd has answered one: it may not listen yet when the first ones go out.
    int probes = 0;
    const auto wsFound = [this] {
        const Host* found = deviceHost();
        return found != nullptr && !found->WsDiscoveryTypes.empty();
    };
    while (!wsFound() || probes < 2) {
        ASSERT_FALSE(wsdd.reaped()) << wsdd.output();
        ASSERT_TRUE(std::chrono::steady_clock::now() < end) << "no answer from wsdd:\n"
                                                            << wsdd.output();
        EXPECT_TRUE(ws->Probe());
        ++probes;
        pollfd ready = {ws->getFileHandle(), POLLIN, 0};
        if (poll(&ready, 1, 1000) == 1) {
            handle(*ws);
        }
    }
    host = deviceHost();
    EXPECT_NE(host->WsDiscoveryTypes.find("wsdp:Device"), std::string::npos)
        << host->WsDiscoveryTypes;
    EXPECT_EQ(host->WsDiscoveryXaddrs, "");  // wsdd runs without its HTTP service
    EXPECT_EQ(host->WsDiscoveryIpAddress, "192.168.50.10");
    EXPECT_EQ(cache->HostMap.size(), 1u);

    // A last packet on each interface: once a capture holds it, it holds all before it.
    ASSERT_EQ(router.run("ping -c 1 -W 5 198.51.100.1 >/dev/null"), 0);
    ASSERT_EQ(router.run("ping -c 1 -W 5 192.168.50.10 >/dev/null"), 0);
    ASSERT_NO_FATAL_FAILURE(awaitCaptured("wan0", "icmp[icmptype] = icmp-echoreply"));
    ASSERT_NO_FATAL_FAILURE(awaitCaptured("lan0", "icmp[icmptype] = icmp-echoreply"));
    processes.clear();  // ends tcpdump, wsdd and the responder

    EXPECT_EQ(captured("wan0", "udp port 5353 or udp port 3702 or igmp"), "");
    const std::string lanProbes = captured(
        "lan0", "src host 192.168.50.1 and udp dst port 3702 and dst host 239.255.255.250", "-A");
    EXPECT_EQ(countOf(lanProbes, "UDP, length 624"), static_cast<size_t>(probes)) << lanProbes;
    const auto ids = messageIdsIn(lanProbes);
    EXPECT_EQ(ids.size(), static_cast<size_t>(probes));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size())
        << "a MessageID came twice";
    // The device's address was resolved through the UDP ping to its port 1900.
    EXPECT_NE(captured("lan0", "udp dst port 1900 and dst host 192.168.50.10"), "");
}

}  // namespace
