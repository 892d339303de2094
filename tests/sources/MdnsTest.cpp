// The mDNS parser on messages built with libtins, and the listener on a router of its own:
// which interfaces it joins the group on, and what a drain of its socket reports. The run
// against a real responder (python3-zeroconf) is in WsDiscoveryTest.cpp, which drives both
// multicast sources of the LAN in one world.
#include "sources/Mdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <tins/dns.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::LogCapture;
using vornel::test::NetworkNamespace;
using vornel::test::Socket;

namespace {

constexpr const char* kMalformed = "Mdns: malformed mDNS TXT record";

struct Rr {
    std::string name;
    std::string data;
    Tins::DNS::QueryType type;
};

/// The data of a TXT record: each string behind its length octet.
std::string txt(const std::vector<std::string>& strings) {
    std::string data;
    for (const auto& s : strings) {
        data += static_cast<char>(s.size());
        data += s;
    }
    return data;
}

/// SRV data: priority 0, weight 0, port 631, target printer.local.
const std::string kSrvData = std::string("\0\0\0\0\x02\x77", 6) + "\x07printer\x05local" + '\0';

std::vector<uint8_t> response(const std::vector<Rr>& answers, const std::vector<Rr>& additionals) {
    Tins::DNS dns;
    dns.type(Tins::DNS::RESPONSE);
    dns.authoritative_answer(1);
    for (const auto& rr : answers) {
        dns.add_answer(Tins::DNS::resource(rr.name, rr.data, rr.type, Tins::DNS::INTERNET, 120));
    }
    for (const auto& rr : additionals) {
        dns.add_additional(
            Tins::DNS::resource(rr.name, rr.data, rr.type, Tins::DNS::INTERNET, 120));
    }
    return dns.serialize();
}

std::vector<uint8_t> query(const std::string& name) {
    Tins::DNS dns;
    dns.add_query(Tins::DNS::query(name, Tins::DNS::PTR, Tins::DNS::INTERNET));
    return dns.serialize();
}

/// The printer of the examples: PTR among the answers, its TXT among the additional records.
std::vector<uint8_t> printerResponse() {
    return response(
        {{"_ipp._tcp.local", "Printer._ipp._tcp.local", Tins::DNS::PTR}},
        {{"Printer._ipp._tcp.local", txt({"usb_MFG=Acme", "usb_MDL=Laser 1"}), Tins::DNS::TXT}});
}

/// A response of exactly size octets; its last octet ends the TXT string usb_MDL=Big.
std::vector<uint8_t> paddedResponse(size_t size) {
    const auto build = [](const std::vector<std::string>& strings) {
        return response({{"_ipp._tcp.local", "Big._ipp._tcp.local", Tins::DNS::PTR},
                         {"Big._ipp._tcp.local", txt(strings), Tins::DNS::TXT}},
                        {});
    };
    std::vector<std::string> strings = {"usb_MDL=Big"};
    size_t missing = size - build(strings).size();
    // Filler strings hold no "=", so they name nothing.
    while (missing > 0) {
        const size_t chunk = std::min<size_t>(missing, 256);
        strings.insert(strings.begin(), std::string(chunk - 1, 'f'));
        missing -= chunk;
    }
    return build(strings);
}

/// Octets written out, for messages libtins would not build.
std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

/// A response as responders send it, with its names compressed: the PTR data and the TXT
/// owner point back at names written before them.
std::vector<uint8_t> compressedResponse() {
    const std::string txtData = txt({"usb_MDL=Laser 1"});
    return bytes(std::string("\0\0\x84\0\0\0\0\x02\0\0\0\0", 12) +
                 std::string("\x04_ipp\x04_tcp\x05local\0", 17) +       // at 12
                 std::string("\0\x0c\0\x01\0\0\0\x78\0\x0a", 10) +      // PTR, data at 39
                 "\x07Printer\xc0\x0c" +                                // Printer + ->12
                 std::string("\xc0\x27\0\x10\0\x01\0\0\0\x78\0", 11) +  // ->39, TXT
                 static_cast<char>(txtData.size()) + txtData);
}

/// Hostname, Os, Hw, DeviceUrl, Manufacturer, ModelName.
std::vector<std::string> fieldsOf(const MdnsHost& h) {
    return {h.Hostname, h.Os, h.Hw, h.DeviceUrl, h.Manufacturer, h.ModelName};
}

class MdnsParserTest : public vornel::test::LoggingTest {
protected:
    /// Parses a copy of message held in a buffer of exactly its size, so that a read past its
    /// end is caught.
    bool parse(const std::vector<uint8_t>& message, MdnsHost& out) {
        const std::vector<unsigned char> exact(message.begin(), message.end());
        auto host = std::make_shared<MdnsHost>();
        const bool parsed = mdns.parseMessage(host, exact.data(), static_cast<int>(exact.size()));
        out = *host;
        return parsed;
    }

    InterfaceMap interfaces{{}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, false};
    Mdns mdns{cache, true};  // with every debug message, whose formats see all the data
};

TEST_F(MdnsParserTest, ResponsesFillTheRecordInOrderAdditionalFirst) {
    struct Case {
        std::string name;
        std::vector<uint8_t> message;
        bool parsed;
        std::vector<std::string> fields;  // Hostname, Os, Hw, DeviceUrl, Manufacturer, ModelName
    };
    const std::vector<Case> cases = {
        {"printer: the TXT record names the host, keys match whatever their case",
         printerResponse(),
         true,
         {"Printer._ipp._tcp.local", "", "", "", "Acme", "Laser 1"}},
        {"a TXT record among the answers names the host over one among the additional",
         response({{"One.local", txt({"os=One OS"}), Tins::DNS::TXT}},
                  {{"Two.local", txt({"hw=Two HW"}), Tins::DNS::TXT}}),
         true,
         {"One.local", "One OS", "Two HW", "", "", ""}},
        {"a later key of the same group overwrites: mdl then md",
         response({{"dev.local", txt({"mdl=A", "md=B"}), Tins::DNS::TXT}}, {}),
         true,
         {"dev.local", "", "", "", "", "B"}},
        {"strings without = are skipped, values keep their case",
         response({{"nas.local",
                    txt({"Duplex", "", "OS=Linux 6.1", "=orphan", "HW=RPi4",
                         "AdminURL=http://192.168.50.20/Admin", "MFG=ACME Corp=1"}),
                    Tins::DNS::TXT}},
                  {}),
         true,
         {"nas.local", "Linux 6.1", "RPi4", "http://192.168.50.20/Admin", "ACME Corp=1", ""}},
        {"without TXT the first PTR or SRV names the host, additional records first",
         response({{"_ipp._tcp.local", "Later._ipp._tcp.local", Tins::DNS::PTR},
                   {"printer.local", "192.168.50.20", Tins::DNS::A}},
                  {{"Srv._ipp._tcp.local", kSrvData, Tins::DNS::SRV}}),
         true,
         {"Srv._ipp._tcp.local", "", "", "", "", ""}},
        {"names compressed by pointers back",
         compressedResponse(),
         true,
         {"Printer._ipp._tcp.local", "", "", "", "", "Laser 1"}},
        {"a query is not used", query("_ipp._tcp.local"), false, {"", "", "", "", "", ""}},
        {"a datagram of 10000 octets is parsed to its last octet",
         paddedResponse(Mdns::kBufferSize),
         true,
         {"Big._ipp._tcp.local", "", "", "", "", "Big"}},
    };
    ASSERT_EQ(cases.back().message.size(), Mdns::kBufferSize);
    LogCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MdnsHost host;
        EXPECT_EQ(parse(c.message, host), c.parsed);
        EXPECT_EQ(fieldsOf(host), c.fields);
    }
}

TEST_F(MdnsParserTest, MalformedMessagesThrow) {
    struct Case {
        std::string name;
        std::vector<uint8_t> message;
        std::string logged;  // a message logged on the way, if any
    };
    std::vector<uint8_t> eleven = printerResponse();
    eleven.resize(11);
    std::vector<uint8_t> shortOfPadded = paddedResponse(Mdns::kBufferSize);
    shortOfPadded.pop_back();
    const std::vector<Case> cases = {
        {"a TXT string one octet longer than what its record has left",
         response({{"_ipp._tcp.local", "Printer._ipp._tcp.local", Tins::DNS::PTR},
                   {"Printer._ipp._tcp.local", txt({"usb_MFG=Acme"}) + "\x06" + "abcde",
                    Tins::DNS::TXT}},
                  {}),
         ""},
        {"11 octets", eleven, "Mdns: Malformed mDNS packet smaller than 12 bytes"},
        {"a header announcing an answer that is not there",
         {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0},
         ""},
        {"a datagram cut one octet short", shortOfPadded, ""},
        // Followed blindly, these pointers never end.
        {"an owner name pointing at itself",
         bytes(std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0\xc0\x0c\0\x01\0\x01\0\0\0\x01\0\x04", 24) +
               "\x01\x02\x03\x04"),
         ""},
        {"PTR data pointing at itself",
         bytes(
             std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0\0\0\x0c\0\x01\0\0\0\x01\0\x02\xc0\x17", 25)),
         ""},
        {"a label running back into the pointer that follows it",
         bytes(std::string(
                   "\0\0\x84\0\0\0\0\x01\0\0\0\0\x01\x61\xc0\x0c\0\x01\0\x01\0\0\0\x01\0\x04", 26) +
               "\x01\x02\x03\x04"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        MdnsHost host;
        try {
            parse(c.message, host);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kMalformed);
        }
        const std::string logged = capture.text();
        if (!c.logged.empty()) {
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        }
    }
}

const std::string kDeviceMac = "02:00:00:00:50:0a";

/// A router with a LAN interface to a device, a second LAN interface and a WAN interface that
/// holds the default route (the last two veths whose peers stay in the router).
class MdnsLanTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ASSERT_EQ(router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                             " && ip link add lan1 type veth peer name lan1p"
                             " && ip link add wan0 type veth peer name wan0p"
                             " && ip link set lan1p up && ip link set wan0p up"
                             " && ip addr add 192.168.50.1/24 dev lan0"
                             " && ip addr add 198.51.100.2/24 dev wan0"
                             " && ip link set lan0 up && ip link set lan1 up"
                             " && ip link set wan0 up && ip route add default via 198.51.100.1"),
                  0);
        ASSERT_EQ(device.run("ip link set eth0 address " + kDeviceMac +
                             " && ip addr add 192.168.50.10/24 dev eth0 && ip link set eth0 up"
                             " && ip route add default via 192.168.50.1"),
                  0);
        inside.emplace(router);
    }

    void TearDown() override {
        mdns.reset();
        cache.reset();
        interfaces.reset();
        inside.reset();
        LoggingTest::TearDown();
    }

    void openMdns(const std::unordered_set<std::string>& lan) {
        mdns.reset();
        cache.reset();
        interfaces.emplace(lan, std::unordered_set<std::string>{"wan0"}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
        mdns.emplace(*cache, false);
        ASSERT_GE(mdns->Open("", 0), 0);
    }

    NetworkNamespace router;
    NetworkNamespace device;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
    std::optional<Mdns> mdns;
};

TEST_F(MdnsLanTest, JoinsTheGroupOnEveryLanInterfaceAndNowhereWithoutLan) {
    struct Case {
        std::string name;
        std::unordered_set<std::string> lan;
        std::vector<std::string> joined;
        std::vector<std::string> notJoined;
    };
    const std::vector<Case> cases = {
        {"two LAN interfaces", {"lan0", "lan1"}, {"lan0", "lan1"}, {"wan0"}},
        // Not the default route's, out to the WAN: no membership at all.
        {"no LAN interface: none", {}, {}, {"wan0", "lan0", "lan1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(openMdns(c.lan));
        for (const auto& name : c.joined) {
            EXPECT_NE(router.output("ip maddr show dev " + name).find("224.0.0.251"),
                      std::string::npos)
                << name;
        }
        for (const auto& name : c.notJoined) {
            EXPECT_EQ(router.output("ip maddr show dev " + name).find("224.0.0.251"),
                      std::string::npos)
                << name;
        }
    }
}

TEST_F(MdnsLanTest, ReportsEachWellFormedResponseAndDropsTheRestWhole) {
    ASSERT_NO_FATAL_FAILURE(openMdns({"lan0", "lan1"}));
    // The router learns the device's MAC address now, so that every report finds its host.
    ASSERT_EQ(device.run("ping -c 1 -W 5 192.168.50.1 >/dev/null"), 0);
    const Socket sender = [this] {
        const EnterNamespace there(device);
        return Socket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }();
    ASSERT_GE(sender.fd(), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    group.sin_addr.s_addr = inet_addr("224.0.0.251");

    struct Case {
        std::string name;
        std::vector<uint8_t> message;
        std::vector<std::string> fields;  // what the host holds afterwards; empty: no host
    };
    std::vector<uint8_t> eleven = printerResponse();
    eleven.resize(11);
    // Its first record is fine; the overrun in its second one drops the whole datagram.
    const std::vector<uint8_t> overrun =
        response({{"Wrong.local", txt({"usb_MDL=Wrong"}), Tins::DNS::TXT},
                  {"Wrong.local", "\x09" + std::string("mfg=Acme"), Tins::DNS::TXT}},
                 {});
    const std::vector<std::string> printer = {
        "Printer._ipp._tcp.local", "", "", "", "Acme", "Laser 1"};
    const std::vector<Case> cases = {
        {"11 octets", eleven, {}},
        {"a TXT string overrunning its record", overrun, {}},
        {"a query", query("_ipp._tcp.local"), {}},
        {"the printer's response", printerResponse(), printer},
        // It names no manufacturer: the one the printer gave stays.
        {"a datagram of 10000 octets",
         paddedResponse(Mdns::kBufferSize),
         {"Big._ipp._tcp.local", "", "", "", "Acme", "Big"}},
        {"an overrun once the host is known",
         overrun,
         {"Big._ipp._tcp.local", "", "", "", "Acme", "Big"}},
        {"the printer again", printerResponse(), printer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sendto(sender.fd(), c.message.data(), c.message.size(), 0,
                         reinterpret_cast<const sockaddr*>(&group), sizeof group),
                  static_cast<ssize_t>(c.message.size()));
        pollfd ready = {mdns->getFileHandle(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 10000), 1) << "the datagram did not arrive";
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = mdns->getFileHandle();
        EXPECT_TRUE(mdns->processEvent(event));
        char left;
        EXPECT_LT(recv(mdns->getFileHandle(), &left, 1, MSG_PEEK | MSG_DONTWAIT), 0)
            << "the socket was not drained";

        if (c.fields.empty()) {
            EXPECT_TRUE(cache->HostMap.empty());
            continue;
        }
        ASSERT_EQ(cache->HostMap.size(), 1u);
        const Host& host = *cache->HostMap.begin()->second;
        EXPECT_EQ(host.Mac.str(), "02:00:00:00:50:0A");
        EXPECT_EQ(host.MdnsIpAddress, "192.168.50.10");
        EXPECT_EQ((std::vector<std::string>{host.MdnsHostname, host.MdnsOs, host.MdnsHw,
                                            host.MdnsDeviceUrl, host.MdnsManufacturer,
                                            host.MdnsModelName}),
                  c.fields);
    }
}

}  // namespace
