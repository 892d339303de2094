// vornelctl: asks the running vornel daemon over its control socket what it knows, for people
// (tables) or for scripts (--json, the daemon's own answer), or as Prometheus metrics.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control/ControlClient.h"
#include "control/ControlReport.h"

namespace {

// Turns the command line into JSON requests, sends them through ControlClient and passes the
// answers to ControlReport, or with --json prints the raw text. main checks the words before it
// sends a request, and ask() does each exchange, reports its own failure on standard error and
// returns null. main then only picks the exit status: 0 for an answer, help or version, 1 for a
// failed request, 2 for a bad command line.
constexpr const char* kDefaultSocket = "/run/vornel/control.sock";

void usage(std::ostream& out) {
    out << "Usage: vornelctl [-s SOCKET] [--json] COMMAND\n"
           "Commands:\n"
           "  status          version, uptime, firewall, interfaces, sources, captures\n"
           "  devices         every device known and the profile it matched\n"
           "  profiles        every profile with its hosts, sets, destinations and counters\n"
           "  counters        dropped input and eviction counters since the start\n"
           "  query WHAT      one device by MAC or IP address, or who asked for a DNS name\n"
           "  metrics         the figures in the Prometheus text format\n"
           "Options:\n"
           "  -s, --socket SOCKET  the daemon's control socket (default "
        << kDefaultSocket
        << ")\n"
           "  -j, --json           print the daemon's JSON answer\n"
           "  -V, --version        print the version and exit\n"
           "  -h, --help           print this help and exit\n";
}

/// Asks one command; prints the failure and returns null when there is no answer.
nlohmann::json ask(const std::string& Socket, const std::string& Command,
                   const std::string& Argument, std::string* Raw = nullptr) {
    // An empty argument is left out of the request: "status" sends {"command":"status"}, while
    // "query nas" adds "argument":"nas".
    nlohmann::json request = {{"command", Command}};
    if (!Argument.empty()) {
        request["argument"] = Argument;
    }
    const ControlClient::Result result = ControlClient::ask(Socket, request.dump());
    if (!result.Ok) {
        std::cerr << "vornelctl: " << result.Error << "\n";
        return nullptr;
    }
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // test catches together with valid JSON that is no object.
    nlohmann::json answer = nlohmann::json::parse(result.Answer, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        std::cerr << "vornelctl: the daemon's answer is not JSON\n";
        return nullptr;
    }
    // An error counts as a failure only when it comes without "device"; an answer that carries
    // both is returned for the report to show.
    if (answer.contains("error") && !answer.contains("device")) {
        std::cerr << "vornelctl: " << answer["error"].get<std::string>() << "\n";
        // The error document is handed over as well, so that --json can print it although the
        // caller gets null. On the earlier failures Raw stays untouched.
        if (Raw != nullptr) {
            *Raw = result.Answer;
        }
        return nullptr;
    }
    if (Raw != nullptr) {
        *Raw = result.Answer;
    }
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socket = kDefaultSocket;
    bool json = false;
    std::vector<std::string> words;
    // Options and command words may come in any order. -V, -h and an unknown option end the
    // program where they are met, so the words after them are not looked at.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-j" || arg == "--json") {
            json = true;
        } else if ((arg == "-s" || arg == "--socket") && i + 1 < argc) {
            // Takes the next word as it is, even one that starts with a dash. A trailing -s has no
            // next word, fails the i + 1 < argc test and ends in the unknown-option branch.
            socket = argv[++i];
        } else if (arg == "-V" || arg == "--version") {
            std::cout << "vornelctl " << VORNEL_VERSION << "\n";
            return 0;
        } else if (arg == "-h" || arg == "--help") {
            usage(std::cout);
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            usage(std::cerr);
            return 2;
        } else {
            words.push_back(arg);
        }
    }
    const std::string command = words.empty() ? "" : words[0];
    const bool query = command == "query";
    // The count includes the command: "query" alone gives 1 instead of 2, and "status x" gives 2
    // instead of 1; both print the usage.
    if (words.size() != (query ? 2u : 1u) ||
        (command != "status" && command != "devices" && command != "profiles" &&
         command != "counters" && command != "metrics" && !query)) {
        usage(std::cerr);
        return 2;
    }
    const time_t now = time(nullptr);
    // This branch returns before --json is looked at, so the option changes nothing for metrics.
    if (command == "metrics") {
        // A null is handed down the chain: if status fails, the other two requests are not sent,
        // one message is printed, and the test of counters covers all three.
        const nlohmann::json status = ask(socket, "status", "");
        const nlohmann::json profiles = status.is_null() ? status : ask(socket, "profiles", "");
        const nlohmann::json counters = profiles.is_null() ? profiles : ask(socket, "counters", "");
        if (counters.is_null()) {
            return 1;
        }
        std::cout << ControlReport::metrics(status, profiles, counters);
        return 0;
    }
    std::string raw;
    const nlohmann::json answer = ask(socket, command, query ? words[1] : "", &raw);
    // raw is still empty when no JSON object arrived; the null test below then gives the exit
    // status.
    if (json && !raw.empty()) {
        std::cout << raw;
        if (raw.back() != '\n') {
            std::cout << "\n";
        }
        return answer.is_null() ? 1 : 0;
    }
    if (answer.is_null()) {
        return 1;
    }
    if (command == "status") {
        std::cout << ControlReport::status(answer, now);
    } else if (command == "devices") {
        std::cout << ControlReport::devices(answer, now);
    } else if (command == "profiles") {
        std::cout << ControlReport::profiles(answer);
    } else if (command == "counters") {
        std::cout << ControlReport::counters(answer);
    } else {
        // Only query is left here, as unknown commands were turned away above.
        std::cout << ControlReport::query(answer, now);
    }
    return 0;
}
