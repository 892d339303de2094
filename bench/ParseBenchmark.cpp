// How many captured frames per second the daemon's whole frame path (PacketSnoop::Parse into a
// HostCache: frame checks, DNS or DHCP reading, recording) takes, against libtins decoding the
// same whole frames (Ethernet, IP, UDP, then the DNS or DHCP message) and doing nothing with
// them. The mix is what a router's two captures see while LAN devices look up names that are
// new in almost every lookup: the device's query and the router's answer on the LAN, the
// router's query and the resolver's answer on the WAN, and a DHCP REQUEST now and then.

#include <benchmark/benchmark.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <tins/dhcp.h>
#include <tins/dns.h>
#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "sources/DhcpMessage.h"
#include "sources/DnsMessage.h"
#include "sources/FrameParser.h"
#include "sources/PacketSnoop.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kWanIndex = 4242;      // known to the interface map only
constexpr unsigned kDevices = 32;    // LAN devices asking
constexpr unsigned kLookups = 4096;  // one distinct name each

const std::string kRouterMac = "02:00:00:00:00:01";
const std::string kRouterWanMac = "02:00:00:00:01:01";
const std::string kUpstreamMac = "02:00:00:00:01:fe";
const std::string kRouterIp = "192.168.50.1";
const std::string kRouterWanIp = "203.0.113.2";
const std::string kResolverIp = "198.51.100.53";

std::string deviceMac(unsigned device) {
    char text[18];
    snprintf(text, sizeof text, "02:00:00:00:10:%02x", device);
    return text;
}

std::string deviceIp(unsigned device) {
    return "192.168.50." + std::to_string(100 + device);
}

Bytes udpFrame(const std::string& sourceMac, const std::string& sourceIp, uint16_t sourcePort,
               const std::string& destinationMac, const std::string& destinationIp,
               uint16_t destinationPort, const Bytes& payload) {
    Tins::EthernetII frame(destinationMac, sourceMac);
    frame /= Tins::IP(destinationIp, sourceIp);
    frame /= Tins::UDP(destinationPort, sourcePort);
    frame /= Tins::RawPDU(payload);
    return frame.serialize();
}

Tins::DNS::resource optRecord() {
    return Tins::DNS::resource("", "", Tins::DNS::OPT, 1232, 0);
}

Bytes query(uint16_t id, const std::string& name, Tins::DNS::QueryType type, bool withOpt) {
    Tins::DNS dns;
    dns.id(id);
    dns.type(Tins::DNS::QUERY);
    dns.recursion_desired(1);
    dns.add_query(Tins::DNS::query(name, type, Tins::DNS::INTERNET));
    if (withOpt) {
        dns.add_additional(optRecord());
    }
    return dns.serialize();
}

/// A resolver's answer: the name is an alias of a CDN edge, which has an IPv4 address and,
/// for every other name, an IPv6 address too.
Bytes answer(uint16_t id, const std::string& name, Tins::DNS::QueryType type, unsigned n) {
    const std::string edge = "edge" + std::to_string(n) + ".cdn.example.net";
    Tins::DNS dns;
    dns.id(id);
    dns.type(Tins::DNS::RESPONSE);
    dns.recursion_desired(1);
    dns.recursion_available(1);
    dns.add_query(Tins::DNS::query(name, type, Tins::DNS::INTERNET));
    dns.add_answer(Tins::DNS::resource(name, edge, Tins::DNS::CNAME, Tins::DNS::INTERNET, 300));
    dns.add_answer(Tins::DNS::resource(edge, "192.0.2." + std::to_string(1 + n % 200), Tins::DNS::A,
                                       Tins::DNS::INTERNET, 60));
    if (n % 2 == 0) {
        dns.add_answer(Tins::DNS::resource(edge, "2001:db8::" + std::to_string(1 + n % 200),
                                           Tins::DNS::AAAA, Tins::DNS::INTERNET, 60));
    }
    dns.add_additional(optRecord());
    return dns.serialize();
}

Bytes dhcpRequest(unsigned device) {
    Tins::DHCP dhcp;
    dhcp.opcode(Tins::BootP::BOOTREQUEST);
    dhcp.htype(1);
    dhcp.hlen(6);
    dhcp.xid(0x1000 + device);
    dhcp.chaddr(Tins::HWAddress<6>(deviceMac(device)));
    dhcp.type(Tins::DHCP::REQUEST);
    dhcp.hostname("device-" + std::to_string(device));
    const std::string vendor = "android-dhcp-13";
    dhcp.add_option(
        Tins::DHCP::option(Tins::DHCP::VENDOR_CLASS_IDENTIFIER, vendor.begin(), vendor.end()));
    dhcp.end();
    return dhcp.serialize();
}

/// The frames of kLookups lookups, each with a name of its own, and which capture sees each.
struct Capture {
    InterfaceMap interfaces{{"lo"}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, false};
    PacketSnoop lan{cache, false};
    PacketSnoop wan{cache, false};

    struct Frame {
        PacketSnoop* snoop;
        Bytes bytes;
        bool dhcp;
        uint8_t packetType;  ///< what the ring says: the router's own frames are outgoing
    };
    std::vector<Frame> frames;

    Capture() {
        interfaces.WanMap[kWanIndex] = "wan0";
        lan.IfIndex = static_cast<int>(if_nametoindex("lo"));
        wan.IfIndex = kWanIndex;
        // As in the daemon: the router's own addresses are known, and conntrack is open for
        // the answers whose question a profile allows (none of these names).
        cache.LocalIpAddresses = {kRouterIp, kRouterWanIp};
        wan.Nat.Open();
        for (unsigned k = 0; k < kLookups; ++k) {
            const unsigned device = k % kDevices;
            const std::string name =
                "api" + std::to_string(k) + ".svc" + std::to_string(k % 97) + ".example.com";
            const auto type = k % 4 == 3 ? Tins::DNS::AAAA : Tins::DNS::A;
            const auto lanId = static_cast<uint16_t>(0x4000 + k);
            const auto wanId = static_cast<uint16_t>(0x8000 + k);
            const auto clientPort = static_cast<uint16_t>(40000 + k % 1000);

            add(&lan, udpFrame(deviceMac(device), deviceIp(device), clientPort, kRouterMac,
                               kRouterIp, 53, query(lanId, name, type, k % 3 != 0)));
            add(&wan,
                udpFrame(kRouterWanMac, kRouterWanIp, 41000, kUpstreamMac, kResolverIp, 53,
                         query(wanId, name, type, true)),
                PACKET_OUTGOING);
            add(&wan, udpFrame(kUpstreamMac, kResolverIp, 53, kRouterWanMac, kRouterWanIp, 41000,
                               answer(wanId, name, type, k)));
            add(&lan,
                udpFrame(kRouterMac, kRouterIp, 53, deviceMac(device), deviceIp(device), clientPort,
                         answer(lanId, name, type, k)),
                PACKET_OUTGOING);
            if (k % 16 == 0) {
                frames.push_back({&lan,
                                  udpFrame(deviceMac(device), "0.0.0.0", 68, "ff:ff:ff:ff:ff:ff",
                                           "255.255.255.255", 67, dhcpRequest(device)),
                                  true, PACKET_HOST});
            }
        }
    }

private:
    void add(PacketSnoop* snoop, Bytes frame, uint8_t packetType = PACKET_HOST) {
        frames.push_back({snoop, std::move(frame), false, packetType});
    }
};

void BM_DaemonFramePath(benchmark::State& state) {
    Capture capture;
    size_t next = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const auto& frame = capture.frames[next];
        frame.snoop->Parse(frame.bytes.data(), static_cast<uint32_t>(frame.bytes.size()), 0,
                           frame.packetType);
        bytes += static_cast<int64_t>(frame.bytes.size());
        next = next + 1 == capture.frames.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
    // What the run left in the cache, so that a path that records nothing stands out.
    state.counters["hosts"] = static_cast<double>(capture.cache.HostMap.size());
    state.counters["fqdns"] = static_cast<double>(capture.cache.DnsIpv4Cache.FqdnAddresses.size() +
                                                  capture.cache.DnsIpv6Cache.FqdnAddresses.size());
    state.counters["cnames"] = static_cast<double>(capture.cache.CnameCache.Cnames.size());
    size_t asked = 0;
    for (const auto& [mac, host] : capture.cache.HostMap) {
        asked += host->DnsQueryList.size();
    }
    state.counters["asked"] = static_cast<double>(asked);
}
BENCHMARK(BM_DaemonFramePath);

// The daemon's readers alone on the same frames, recording nothing: what libtins below does.
void BM_DaemonReadersOnly(benchmark::State& state) {
    const Capture capture;
    size_t next = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const auto& frame = capture.frames[next];
        const ParsedFrame parsed = parseFrame(frame.bytes, 0);
        if (frame.dhcp) {
            auto dhcp = readDhcpMessage(parsed.Payload);
            benchmark::DoNotOptimize(dhcp);
        } else {
            auto dns = readDnsMessage(parsed.Payload, DnsMessage::Sections::Answers);
            benchmark::DoNotOptimize(dns);
        }
        bytes += static_cast<int64_t>(frame.bytes.size());
        next = next + 1 == capture.frames.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DaemonReadersOnly);

void BM_TinsWholeFrames(benchmark::State& state) {
    const Capture capture;
    size_t next = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const auto& frame = capture.frames[next];
        const Tins::EthernetII ethernet(frame.bytes.data(),
                                        static_cast<uint32_t>(frame.bytes.size()));
        const auto& payload = ethernet.rfind_pdu<Tins::RawPDU>();
        if (frame.dhcp) {
            const auto dhcp = payload.to<Tins::DHCP>();
            auto hostname = dhcp.hostname();
            benchmark::DoNotOptimize(hostname);
        } else {
            const auto dns = payload.to<Tins::DNS>();
            auto queries = dns.queries();
            auto answers = dns.answers();
            benchmark::DoNotOptimize(queries);
            benchmark::DoNotOptimize(answers);
        }
        bytes += static_cast<int64_t>(frame.bytes.size());
        next = next + 1 == capture.frames.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_TinsWholeFrames);

}  // namespace
