// The control socket serving "devices" to a network of 512 hosts and "profiles" with 200
// profiles: the time per request as vornelctl sees it, and the loop time spent serving it, in
// total per request and in the longest single loop round. The loop is the daemon's way of
// serving the socket (events, then one serveRound per round); the client runs on a thread.
// The first 200 hosts match a profile each, so every profile has sets and rules in the kernel
// and "profiles" reads their counters: with "nftables" (the default) or "iptables" as the
// argument. Needs root: it moves into a network namespace of its own.
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "control/ControlAnswers.h"
#include "control/ControlClient.h"
#include "control/ControlServer.h"
#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "inventory/MacAddress.h"
#include "profiles/IpsetEnforcer.h"
#include "profiles/NftablesEnforcer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHosts = 512;
constexpr int kProfiles = 200;
constexpr int kRequests = 40;

std::string macOf(int i) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return text;
}

/// Fixed width: a match pattern without '*' tests for a prefix.
std::string vendorOf(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "vendor-%04d", i);
    return text;
}

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
    double ClientMs = 0;  ///< mean per request, as the client saw it
    double LoopMs = 0;    ///< mean loop time per request
    double LongestRoundMs = 0;
    size_t Bytes = 0;
};

Figures measure(ControlServer& server, int epoll, const std::string& path,
                const std::string& command) {
    std::atomic<bool> done{false};
    Figures figures;
    std::thread client([&] {
        double total = 0;
        for (int i = 0; i < kRequests; ++i) {
            const auto start = Clock::now();
            const auto result = ControlClient::ask(path, "{\"command\":\"" + command + "\"}");
            total += milliseconds(Clock::now() - start);
            if (!result.Ok) {
                std::fprintf(stderr, "request failed: %s\n", result.Error.c_str());
            }
            figures.Bytes = result.Answer.size();
        }
        figures.ClientMs = total / kRequests;
        done = true;
    });
    double busy = 0;
    epoll_event events[64];
    while (!done) {
        const int count = epoll_wait(epoll, events, 64, server.waitMilliseconds(10));
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            server.handleEvent(events[i].data.fd, events[i].events);
        }
        server.serveRound();
        const double round = milliseconds(Clock::now() - start);
        busy += round;
        figures.LongestRoundMs = std::max(figures.LongestRoundMs, round);
    }
    client.join();
    figures.LoopMs = busy / kRequests;
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const bool nftables = argc < 2 || std::string(argv[1]) != "iptables";
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "vornel_control_bench: needs root for a network namespace\n");
        return 1;
    }
    if (!nftables && std::system("iptables -N VORNEL && ip6tables -N VORNEL") != 0) {
        return 1;
    }
    char pattern[] = "/tmp/vornel-control-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    nlohmann::json profiles = nlohmann::json::array();
    for (int i = 0; i < kProfiles; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "%08x-1c2b-4d3e-8f90-a1b2c3d4%04x", i, i);
        profiles.push_back(
            {{"DeviceProfileUuid", uuid},
             {"DeviceProfileVersion", 1},
             {"Manufacturer", "Maker " + std::to_string(i)},
             {"Model", " model"},
             {"Identifiers", {{{"MustMatch", {{"DhcpVendor", vendorOf(i)}}}}}},
             {"AllowedEndpoints",
              {"203.0.113." + std::to_string(1 + i % 250), "cloud" + std::to_string(i) + ".example",
               "time" + std::to_string(i) + ".example"}}});
    }
    std::ofstream(dir + "/profiles.json") << profiles.dump();
    InterfaceMap interfaces{{"lo"}, {}, false};
    HostCache hosts(interfaces, "", 3600, dir + "/iptables.rules", true, false);
    hosts.MaxHosts = 0;
    hosts.MaxMatchedHosts = 0;
    if (nftables) {
        hosts.setFirewall(std::make_unique<NftablesEnforcer>("vornel", false));
    } else {
        hosts.setFirewall(std::make_unique<IpsetEnforcer>(dir + "/iptables.rules", false));
    }
    hosts.loadDeviceProfiles(dir + "/profiles.json");
    for (int i = 0; i < kHosts; ++i) {
        const auto host = hosts.FindOrCreateHostByMac(MacAddress(macOf(i)), "",
                                                      "192.168.50." + std::to_string(1 + i % 250));
        hosts.AddDhcpRequest("192.168.50." + std::to_string(1 + i % 250), MacAddress(macOf(i)),
                             "host" + std::to_string(i), vendorOf(i % 300));
        for (int q = 0; q < 16; ++q) {
            host->addorupdateDnsQueryList("name" + std::to_string(q) + ".host" + std::to_string(i) +
                                          ".example");
        }
    }
    const int matched = hosts.Match();
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    ControlAnswers answers(
        hosts, [] { return nlohmann::json::object(); },
        [&] { return hosts.firewall()->counterReader(); });
    std::printf("%s: %d hosts matched, %zu profiles enforced, counters of %zu profiles\n",
                hosts.firewall()->name(), matched,
                hosts.Allow.enforced(hosts.DeviceProfileMap).size(),
                hosts.firewall()->ruleCounters().size());
    ControlServer server(epoll, [&](const ControlRequest& r) { return answers.answer(r); });
    const std::string path = dir + "/control.sock";
    server.Open(path, ControlServer::Access{geteuid(), getegid(), false, {}});
    for (const char* command : {"devices", "profiles"}) {
        const Figures f = measure(server, epoll, path, command);
        std::printf(
            "%-8s %d hosts, %d profiles: %zu octets; client %.2f ms per request; loop %.3f ms per "
            "request, longest round %.3f ms\n",
            command, kHosts, kProfiles, f.Bytes, f.ClientMs, f.LoopMs, f.LongestRoundMs);
    }
    server.Close();
    close(epoll);
    std::remove((dir + "/profiles.json").c_str());
    std::remove((dir + "/iptables.rules").c_str());
    rmdir(dir.c_str());
    return 0;
}
