// How many captured frames per second the daemon's whole frame path (PacketSnoop::Parse into a
// HostCache: frame checks, DNS or DHCP reading, recording) takes, against libtins decoding the
// same whole frames (Ethernet, IP, UDP, then the DNS or DHCP message) and doing nothing with
// them. The mix is what a router's two captures see while LAN devices look up names that are
// new in almost every lookup: the device's query and the router's answer on the LAN, the
// router's query and the resolver's answer on the WAN, and a DHCP REQUEST now and then.
//
// A second mix keeps every table at the cap of vornel.yml.sample (filled before any timing) and
// makes every name new: each frame of the timed loop carries a name no earlier frame had. It is
// reported per kind of traffic, each against libtins decoding the same whole frames: questions
// of 250 LAN devices, the router's WAN query followed by the resolver's answer, and DHCP
// REQUESTs of ever new devices.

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
#include <cstring>
#include <memory>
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
Bytes answer(uint16_t id, const std::string& name, Tins::DNS::QueryType type, unsigned n,
             const std::string& edge) {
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

Bytes answer(uint16_t id, const std::string& name, Tins::DNS::QueryType type, unsigned n) {
    return answer(id, name, type, n, "edge" + std::to_string(n) + ".cdn.example.net");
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

/// libtins decoding one frame: Ethernet, IP, UDP, then the DHCP message's host name or the DNS
/// message's questions and answers.
void tinsDecode(const Bytes& Frame, bool Dhcp) {
    const Tins::EthernetII ethernet(Frame.data(), static_cast<uint32_t>(Frame.size()));
    const auto& payload = ethernet.rfind_pdu<Tins::RawPDU>();
    if (Dhcp) {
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
}

void BM_TinsWholeFrames(benchmark::State& state) {
    const Capture capture;
    size_t next = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const auto& frame = capture.frames[next];
        tinsDecode(frame.bytes, frame.dhcp);
        bytes += static_cast<int64_t>(frame.bytes.size());
        next = next + 1 == capture.frames.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_TinsWholeFrames);

// --- Every name new, every table at its cap ---------------------------------------------------

// The caps of vornel.yml.sample, as the daemon gives them to its tables (Daemon::applyTableCaps).
constexpr size_t kSampleMaxHosts = 512;
constexpr size_t kSampleMaxMatchedHosts = 256;
constexpr size_t kSampleMaxDnsQueriesPerHost = 256;
constexpr size_t kSampleMaxFlowsPerHost = 512;
constexpr size_t kSampleMaxIpMacEntries = 1024;
constexpr size_t kSampleMaxDnsAddressRecords = 16384;
constexpr size_t kSampleMaxDnsCnameRecords = 4096;
constexpr size_t kSampleMaxTcpStreams = 1024;

constexpr unsigned kFullDevices = 250;  // LAN devices asking
constexpr unsigned kWanTemplates = 64;  // question suffixes and answer shapes
constexpr size_t kCounterDigits = 10;   // the frame's number, written into its names
const std::string kCounterMark(kCounterDigits, '0');

enum class Kind { LanQueries, WanPairs, Dhcp };

/// A frame whose names carry the number of the frame: every place where the mark stood gets
/// it, so that no two frames stamped with different numbers share a name. A DHCP frame also
/// gets its number as the client's MAC address (Ethernet source and chaddr).
struct Stamped {
    Bytes bytes;
    std::vector<size_t> marks;
    bool dhcp = false;
    uint8_t packetType = PACKET_HOST;
    bool wan = false;

    Stamped(Bytes frame, bool isDhcp, uint8_t type, bool onWan)
        : bytes(std::move(frame)), dhcp(isDhcp), packetType(type), wan(onWan) {
        for (size_t at = 0; at + kCounterDigits <= bytes.size(); ++at) {
            if (std::memcmp(bytes.data() + at, kCounterMark.data(), kCounterDigits) == 0) {
                marks.push_back(at);
                at += kCounterDigits - 1;
            }
        }
        // The stamp changes the payload: no UDP checksum (optional over IPv4; neither side
        // reads it).
        bytes[14 + 20 + 6] = 0;
        bytes[14 + 20 + 7] = 0;
    }

    void stamp(uint64_t number) {
        char digits[kCounterDigits];
        uint64_t rest = number;
        for (size_t i = kCounterDigits; i-- > 0;) {
            digits[i] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
        for (const size_t at : marks) {
            std::memcpy(bytes.data() + at, digits, kCounterDigits);
        }
        if (dhcp) {
            constexpr size_t kChaddr = 14 + 20 + 8 + 28;
            for (const size_t at : {size_t{6}, kChaddr}) {
                bytes[at] = 0x02;
                bytes[at + 1] = 0x01;
                for (size_t i = 0; i < 4; ++i) {
                    bytes[at + 2 + i] = static_cast<uint8_t>(number >> (24 - 8 * i));
                }
            }
        }
    }
};

std::string fullDeviceMac(unsigned device) {
    char text[18];
    snprintf(text, sizeof text, "02:00:00:00:20:%02x", device);
    return text;
}

std::string fullDeviceIp(unsigned device) {
    return "192.168.50." + std::to_string(3 + device);
}

/// The frames of each kind with the mark in place of the number: one LAN question per
/// device, a WAN query and its answer per template, one DHCP REQUEST.
struct FullMixFrames {
    std::vector<Stamped> lan;
    std::vector<Stamped> wan;  // query, answer, query, answer, ...
    std::vector<Stamped> dhcp;

    FullMixFrames() {
        for (unsigned device = 0; device < kFullDevices; ++device) {
            const std::string name =
                "q" + kCounterMark + ".svc" + std::to_string(device % 97) + ".example.com";
            const auto type = device % 4 == 3 ? Tins::DNS::AAAA : Tins::DNS::A;
            lan.emplace_back(
                udpFrame(
                    fullDeviceMac(device), fullDeviceIp(device),
                    static_cast<uint16_t>(40000 + device), kRouterMac, kRouterIp, 53,
                    query(static_cast<uint16_t>(0x4000 + device), name, type, device % 3 != 0)),
                false, PACKET_HOST, false);
        }
        for (unsigned k = 0; k < kWanTemplates; ++k) {
            const std::string name =
                "w" + kCounterMark + ".svc" + std::to_string(k) + ".example.net";
            const auto type = k % 4 == 3 ? Tins::DNS::AAAA : Tins::DNS::A;
            const auto id = static_cast<uint16_t>(0x8000 + k);
            const auto port = static_cast<uint16_t>(41000 + k);
            wan.emplace_back(udpFrame(kRouterWanMac, kRouterWanIp, port, kUpstreamMac, kResolverIp,
                                      53, query(id, name, type, true)),
                             false, PACKET_OUTGOING, true);
            // The edge's name is new in every answer too.
            const std::string edge =
                "edge" + kCounterMark + ".cdn" + std::to_string(k) + ".example.net";
            Bytes reply = udpFrame(kUpstreamMac, kResolverIp, 53, kRouterWanMac, kRouterWanIp, port,
                                   answer(id, name, type, k, edge));
            wan.emplace_back(std::move(reply), false, PACKET_HOST, true);
        }
        Tins::DHCP request;
        request.opcode(Tins::BootP::BOOTREQUEST);
        request.htype(1);
        request.hlen(6);
        request.xid(0x2000);
        request.chaddr(Tins::HWAddress<6>("02:01:00:00:00:00"));
        request.type(Tins::DHCP::REQUEST);
        request.hostname("dev" + kCounterMark);
        const std::string vendor = "android-dhcp-13";
        request.add_option(
            Tins::DHCP::option(Tins::DHCP::VENDOR_CLASS_IDENTIFIER, vendor.begin(), vendor.end()));
        request.end();
        dhcp.emplace_back(udpFrame("02:01:00:00:00:00", "0.0.0.0", 68, "ff:ff:ff:ff:ff:ff",
                                   "255.255.255.255", 67, request.serialize()),
                          true, PACKET_HOST, false);
    }

    std::vector<Stamped>& of(Kind kind) {
        return kind == Kind::LanQueries ? lan : kind == Kind::WanPairs ? wan : dhcp;
    }
};

/// Frames of one kind per iteration: a WAN iteration is a query and its answer.
size_t framesPerIteration(Kind kind) {
    return kind == Kind::WanPairs ? 2 : 1;
}

/// The daemon's tables with the sample's caps, each filled to its cap by the mix itself before
/// the first timed frame. One for all kinds, built once: every kind meets full tables, and the
/// frame numbers go on from one benchmark to the next, so that no name ever comes twice.
struct FullTables {
    InterfaceMap interfaces{{"lo"}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, false};
    PacketSnoop lan{cache, false};
    PacketSnoop wan{cache, false};
    FullMixFrames frames;
    uint64_t number = 1;  ///< of the next frame

    FullTables() {
        interfaces.WanMap[kWanIndex] = "wan0";
        lan.IfIndex = static_cast<int>(if_nametoindex("lo"));
        wan.IfIndex = kWanIndex;
        cache.LocalIpAddresses = {kRouterIp, kRouterWanIp};
        wan.Nat.Open();
        cache.MaxHosts = kSampleMaxHosts;
        cache.MaxMatchedHosts = kSampleMaxMatchedHosts;
        cache.MaxIpMacEntries = kSampleMaxIpMacEntries;
        cache.setHostCaps(kSampleMaxDnsQueriesPerHost, kSampleMaxFlowsPerHost);
        cache.DnsIpv4Cache.MaxRecords = kSampleMaxDnsAddressRecords;
        cache.DnsIpv6Cache.MaxRecords = kSampleMaxDnsAddressRecords;
        cache.CnameCache.MaxRecords = kSampleMaxDnsCnameRecords;
        lan.MaxStreams = kSampleMaxTcpStreams;
        wan.MaxStreams = kSampleMaxTcpStreams;
        // Every device's names past its cap; hosts past the cap (the DHCP devices beyond the
        // 250 that ask); address records past the cap of each family (every other answer has
        // an IPv6 address) and CNAMEs far past theirs.
        feed(Kind::LanQueries, kFullDevices * (kSampleMaxDnsQueriesPerHost + 16));
        feed(Kind::Dhcp, kSampleMaxHosts);
        feed(Kind::WanPairs,
             kWanTemplates * (2 * kSampleMaxDnsAddressRecords / kWanTemplates + 64));
    }

    void feed(Kind kind, size_t iterations) {
        for (size_t i = 0; i < iterations; ++i) {
            parseNext(kind, i);
        }
    }

    /// Parses the frames of the Index-th iteration of Kind, stamped with new numbers.
    void parseNext(Kind kind, size_t index) {
        auto& list = frames.of(kind);
        const size_t count = framesPerIteration(kind);
        const size_t first = index * count % list.size();
        const uint64_t stamp = number++;
        for (size_t i = 0; i < count; ++i) {
            Stamped& frame = list[first + i];
            frame.stamp(stamp);
            (frame.wan ? wan : lan)
                .Parse(frame.bytes.data(), static_cast<uint32_t>(frame.bytes.size()), 0,
                       frame.packetType);
        }
    }
};

FullTables& fullTables() {
    static FullTables tables;
    return tables;
}

void BM_FullTablesDaemon(benchmark::State& state, Kind kind) {
    FullTables& tables = fullTables();
    size_t index = 0;
    for (auto _ : state) {
        tables.parseNext(kind, index++);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(framesPerIteration(kind)));
    // The tables stay at their caps: a path that stops recording stands out here.
    const HostCache& cache = tables.cache;
    state.counters["hosts"] = static_cast<double>(cache.HostMap.size());
    state.counters["a"] = static_cast<double>(cache.DnsIpv4Cache.FqdnAddresses.size());
    state.counters["aaaa"] = static_cast<double>(cache.DnsIpv6Cache.FqdnAddresses.size());
    state.counters["cnames"] = static_cast<double>(cache.CnameCache.Cnames.size());
    state.counters["pending"] = static_cast<double>(cache.DnsQueryCache.size());
    size_t asked = 0;
    for (const auto& [mac, host] : cache.HostMap) {
        asked += host->DnsQueryList.size();
    }
    state.counters["asked"] = static_cast<double>(asked);
}
BENCHMARK_CAPTURE(BM_FullTablesDaemon, lan_queries, Kind::LanQueries);
BENCHMARK_CAPTURE(BM_FullTablesDaemon, wan_query_answer, Kind::WanPairs);
BENCHMARK_CAPTURE(BM_FullTablesDaemon, dhcp, Kind::Dhcp);

/// libtins decoding the same frames, stamped the same way: Ethernet, IP, UDP, then the DNS
/// message's questions and answers or the DHCP message's host name.
void BM_FullTablesTins(benchmark::State& state, Kind kind) {
    static FullMixFrames frames;
    static uint64_t number = 1;
    auto& list = frames.of(kind);
    const size_t count = framesPerIteration(kind);
    size_t index = 0;
    for (auto _ : state) {
        const size_t first = index++ * count % list.size();
        const uint64_t stamp = number++;
        for (size_t i = 0; i < count; ++i) {
            Stamped& frame = list[first + i];
            frame.stamp(stamp);
            tinsDecode(frame.bytes, frame.dhcp);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK_CAPTURE(BM_FullTablesTins, lan_queries, Kind::LanQueries);
BENCHMARK_CAPTURE(BM_FullTablesTins, wan_query_answer, Kind::WanPairs);
BENCHMARK_CAPTURE(BM_FullTablesTins, dhcp, Kind::Dhcp);

}  // namespace
