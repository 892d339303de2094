/*
 * Turns the daemon's JSON answers into text: aligned tables for people and the Prometheus
 * exposition format for a scraper. Small helpers read members leniently, giving an empty text or 0
 * for what is missing, and others clean the text for its place, cell() for tables and label() for
 * metrics. The reports then pass rows to table() or samples to Exposition. No state is kept
 * between calls and the current time comes in as Now, so the same input gives the same text.
 */
#include "control/ControlReport.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>

using nlohmann::json;

namespace {

/// A member's text: strings as they are, numbers and booleans written, anything else "".
std::string field(const json& Object, const char* Key) {
    if (!Object.is_object()) {
        return "";
    }
    const auto found = Object.find(Key);
    if (found == Object.end() || found->is_null()) {
        return "";
    }
    // Strings are taken out first because dump() would put them in quotes. The primitives that
    // remain are written bare: 42 gives "42" and true gives "true".
    if (found->is_string()) {
        return found->get<std::string>();
    }
    if (found->is_primitive()) {
        return found->dump();
    }
    return "";
}

/// Table cells hold no line breaks or tabs, whatever a device called itself.
std::string cell(std::string Text) {
    // Each control byte becomes one space. Bytes from 0x80 up are left as they are, so UTF-8
    // characters stay whole. An empty text becomes "-", which keeps the column visible.
    for (char& c : Text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    return Text.empty() ? "-" : Text;
}

std::string joined(const json& List, const char* Separator = ",") {
    std::string text;
    if (!List.is_array()) {
        return text;
    }
    // Elements that are not strings are written as JSON: ["a", 2] gives "a,2".
    for (const auto& element : List) {
        text += (text.empty() ? "" : Separator) +
                (element.is_string() ? element.get<std::string>() : element.dump());
    }
    return text;
}

/// A count: a non-negative integer, 0 for anything else.
uint64_t count(const json& Value) {
    // Unsigned comes first because a value above the signed 64-bit range would not survive the
    // reading as int64_t below. Both -3 and 2.5 end as 0.
    if (Value.is_number_unsigned()) {
        return Value.get<uint64_t>();
    }
    return Value.is_number_integer() && Value.get<int64_t>() > 0
               ? static_cast<uint64_t>(Value.get<int64_t>())
               : 0;
}

uint64_t number(const json& Object, const char* Key) {
    if (!Object.is_object()) {
        return 0;
    }
    const auto found = Object.find(Key);
    return found != Object.end() ? count(*found) : 0;
}

/// A Prometheus label value: backslash, double quote and newline escaped.
std::string label(const std::string& Text) {
    std::string out;
    // A single pass over the input, so the backslashes added here are not escaped again: a"b
    // becomes a\"b.
    for (const char c : Text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Collects metrics in the Prometheus text format. The caller must write family() before the
// samples of that name and keep those samples together, as the format asks. Labels are inserted as
// given, so their values have to go through label() beforehand.
class Exposition {
public:
    void family(const std::string& Name, const char* Type, const char* Help) {
        Text << "# HELP " << Name << ' ' << Help << "\n# TYPE " << Name << ' ' << Type << '\n';
    }
    void sample(const std::string& Name, const std::string& Labels, uint64_t Value) {
        Text << Name;
        if (!Labels.empty()) {
            Text << '{' << Labels << '}';
        }
        Text << ' ' << Value << '\n';
    }
    std::string str() const { return Text.str(); }

private:
    std::ostringstream Text;
};

}  // namespace

// Goes over the rows twice, first for the column widths and then to write. The header fixes the
// number of columns: surplus cells of a longer row are left out, and a shorter row is filled with
// blanks.
std::string ControlReport::table(const Row& Header, const std::vector<Row>& Rows) {
    std::vector<size_t> widths(Header.size(), 0);
    const auto measure = [&](const Row& row) {
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    };
    measure(Header);
    // for_each takes a copy of the lambda, but the copy still refers to the same widths.
    std::for_each(Rows.begin(), Rows.end(), measure);
    std::string out;
    const auto write = [&](const Row& row) {
        std::string line;
        for (size_t i = 0; i < widths.size(); ++i) {
            const std::string& text = i < row.size() ? row[i] : std::string();
            line += text;
            // Every column but the last is padded to its width plus two: "eth0" under "INTERFACE"
            // gets 9 - 4 + 2 = 7 spaces. The subtraction cannot go below zero, since measure() has
            // seen the same rows.
            if (i + 1 < widths.size()) {
                line += std::string(widths[i] - text.size() + 2, ' ');
            }
        }
        // Drops the blanks left by empty cells at the end. On a line of blanks alone the search
        // gives npos, and npos + 1 wraps to 0, so the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    };
    write(Header);
    std::for_each(Rows.begin(), Rows.end(), write);
    return out;
}

std::string ControlReport::age(time_t When, time_t Now) {
    if (When <= 0) {
        return "never";
    }
    // A time ahead of Now, as after a clock change, reads "0s ago" and not a negative age.
    const time_t seconds = std::max<time_t>(Now - When, 0);
    // Each unit is kept until two of the next are full, and division rounds down: 119 gives "119s
    // ago", 120 gives "2m ago", 7199 gives "119m ago" and 7200 gives "2h ago".
    if (seconds < 120) {
        return std::to_string(seconds) + "s ago";
    }
    if (seconds < 7200) {
        return std::to_string(seconds / 60) + "m ago";
    }
    if (seconds < 172800) {
        return std::to_string(seconds / 3600) + "h ago";
    }
    return std::to_string(seconds / 86400) + "d ago";
}

std::string ControlReport::status(const json& Status, time_t Now) {
    std::ostringstream out;
    out << "vornel " << field(Status, "Version") << ", pid " << field(Status, "Pid") << ", up "
        << field(Status, "UptimeSeconds") << " s\n";
    out << "configuration: " << field(Status, "ConfigFile") << "\n";
    // A missing BlockTraffic reads as "logging only". The default of value() stands in for a
    // missing key; a member of a type that does not convert throws instead.
    out << "firewall: " << field(Status, "Backend") << ", "
        << (Status.value("BlockTraffic", false) ? "blocking" : "logging only") << "\n";
    out << "devices: " << field(Status, "Hosts") << " known, " << field(Status, "MatchedHosts")
        << " matched; profiles: " << field(Status, "Profiles") << "\n";
    // The null default lets a missing LastMatch and one written as null take the same branch.
    const json match = Status.value("LastMatch", json(nullptr));
    if (match.is_object()) {
        out << "last match: " << age(match.value("When", time_t{0}), Now) << ", "
            << field(match, "Milliseconds") << " ms, " << field(match, "HostsMatched")
            << " hosts matched\n";
    } else {
        out << "last match: never\n";
    }
    // items() refers to the object it is called on, so the document needs a name that lasts as
    // long as the loop.
    const json uploads = Status.value("LastUploads", json::object());
    for (const auto& [path, upload] : uploads.items()) {
        out << "last upload to " << path << ": " << age(upload.value("When", time_t{0}), Now)
            << ", "
            << (upload.contains("Error") ? "error " + field(upload, "Error")
                                         : "HTTP " + field(upload, "HttpStatus"))
            << "\n";
    }
    if (uploads.empty()) {
        out << "last upload: none yet\n";
    }
    std::vector<Row> interfaces;
    for (const auto& i : Status.value("Interfaces", json::array())) {
        interfaces.push_back({cell(field(i, "Name")), field(i, "Role"), field(i, "Index")});
    }
    out << "\n" << table({"INTERFACE", "ROLE", "INDEX"}, interfaces);
    std::vector<Row> sources;
    for (const auto& s : Status.value("Sources", json::array())) {
        // The time and the number of attempts are shown for a lost source; in other states both
        // columns hold "-".
        const bool lost = field(s, "State") == "lost";
        sources.push_back({cell(field(s, "Name")), field(s, "State"),
                           lost ? age(s.value("LostSince", time_t{0}), Now) : "-",
                           lost ? field(s, "ReopenAttempts") : "-", cell(field(s, "Reason"))});
    }
    out << "\n" << table({"SOURCE", "STATE", "LOST SINCE", "REOPEN ATTEMPTS", "REASON"}, sources);
    std::vector<Row> captures;
    for (const auto& c : Status.value("Captures", json::array())) {
        captures.push_back({cell(field(c, "Interface")), field(c, "Packets"), field(c, "Drops")});
    }
    out << "\n" << table({"CAPTURE", "PACKETS", "DROPS"}, captures);
    return out.str();
}

std::string ControlReport::devices(const json& Devices, time_t Now) {
    std::vector<Row> rows;
    for (const auto& d : Devices.value("devices", json::array())) {
        // Gathers what the discovery protocols gave into one column, skipping empty members: "TV"
        // and "X1" become "TV; X1".
        std::string discovered = field(d, "SsdpFriendlyName");
        const auto add = [&](const std::string& text) {
            if (!text.empty()) {
                discovered += (discovered.empty() ? "" : "; ") + text;
            }
        };
        add(field(d, "SsdpModelName"));
        add(field(d, "MdnsModelName"));
        add(field(d, "WsDiscoveryTypes"));
        // The description is preferred and the UUID stands in when it is empty, as
        // ControlAnswers::device() leaves it for a UUID without a known profile. With neither,
        // cell() writes "-".
        const std::string profile = field(d, "DeviceProfile");
        rows.push_back(
            {field(d, "MacAddress"), cell(field(d, "MacOid")), cell(field(d, "Ipv4Address")),
             cell(joined(d.value("Ipv6Addresses", json::array()))), cell(field(d, "DhcpHostname")),
             cell(field(d, "DhcpVendor")), cell(discovered),
             cell(profile.empty() ? field(d, "DeviceProfileUuid") : profile),
             age(d.value("LastSeen", time_t{0}), Now)});
    }
    return table({"MAC", "OUI", "IPV4", "IPV6", "DHCP NAME", "DHCP VENDOR", "DISCOVERED", "PROFILE",
                  "LAST SEEN"},
                 rows);
}

std::string ControlReport::profiles(const json& Profiles) {
    std::vector<Row> rows;
    for (const auto& p : Profiles.value("profiles", json::array())) {
        const json sets = p.value("SetElements", json::object());
        // ControlAnswers::profile() writes null when it has no counters. That null is carried into
        // allowed and blocked, and pair() shows it as "-", while counters that stand at zero show
        // as "0/0".
        const json counters = p.value("Counters", json(nullptr));
        const json allowed =
            counters.is_object() ? counters.value("Allowed", json::object()) : json(nullptr);
        const json blocked =
            counters.is_object() ? counters.value("Blocked", json::object()) : json(nullptr);
        const auto pair = [](const json& c) {
            return c.is_object() ? std::to_string(number(c, "Packets")) + "/" +
                                       std::to_string(number(c, "Bytes"))
                                 : std::string("-");
        };
        // Both families are added up, including addresses listed with no seconds remaining.
        const size_t learnt = p.value("LearntIpv4Addresses", json::array()).size() +
                              p.value("LearntIpv6Addresses", json::array()).size();
        rows.push_back({field(p, "Uuid"), cell(field(p, "Description")),
                        cell(joined(p.value("Hosts", json::array()))),
                        std::to_string(number(sets, "Hosts")) + "/" +
                            std::to_string(number(sets, "Ipv4")) + "/" +
                            std::to_string(number(sets, "Ipv6")),
                        cell(joined(p.value("AllowedFqdns", json::array()))),
                        std::to_string(learnt), pair(allowed), pair(blocked)});
    }
    return table({"UUID", "DESCRIPTION", "HOSTS", "SETS MAC/V4/V6", "ALLOWED NAMES", "LEARNT",
                  "ALLOWED PKTS/BYTES", "BLOCKED PKTS/BYTES"},
                 rows);
}

std::string ControlReport::counters(const json& Counters) {
    std::string out;
    for (const char* group : {"drops", "evictions"}) {
        std::vector<Row> rows;
        const json counters = Counters.value(group, json::object());
        for (const auto& [name, value] : counters.items()) {
            rows.push_back({name, value.dump()});
        }
        // The group is compared as a std::string because == on two char pointers would compare
        // addresses, not text. A group missing from the answer still gets its table, with the
        // header alone.
        out +=
            (out.empty() ? "" : "\n") +
            table({group == std::string("drops") ? "DROPPED INPUT" : "EVICTIONS", "COUNT"}, rows);
    }
    return out;
}

std::string ControlReport::query(const json& Query, time_t Now) {
    if (Query.contains("device")) {
        // On a const document operator[] requires the key to exist, which the test above ensures.
        const json& device = Query["device"];
        std::vector<Row> rows;
        for (const auto& [key, value] : device.items()) {
            // Strings are shown without quotes and lists joined; the rest is JSON text, so false
            // reads "false" and a nested object keeps its braces.
            std::string text = value.is_string()  ? value.get<std::string>()
                               : value.is_array() ? joined(value, ", ")
                                                  : value.dump();
            // The one time among the members is shown as an age; a value that is not a number
            // becomes 0 and so "never".
            if (key == "LastSeen") {
                text = age(value.is_number() ? value.get<time_t>() : 0, Now);
            }
            rows.push_back({key, cell(text)});
        }
        return table({"FIELD", "VALUE"}, rows);
    }
    std::ostringstream out;
    out << "name: " << field(Query, "name") << "\n";
    std::vector<Row> asking;
    for (const auto& host : Query.value("askedBy", json::array())) {
        asking.push_back({field(host, "MacAddress"), cell(field(host, "Ipv4Address")),
                          age(host.value("LastAsked", time_t{0}), Now)});
    }
    out << "\n" << table({"ASKED BY", "IPV4", "LAST ASKED"}, asking);
    std::vector<Row> allowing;
    for (const auto& profile : Query.value("allowedBy", json::array())) {
        allowing.push_back({field(profile, "Uuid"), cell(field(profile, "Description"))});
    }
    out << "\n" << table({"ALLOWED BY", "DESCRIPTION"}, allowing);
    return out.str();
}

std::string ControlReport::metrics(const json& Status, const json& Profiles, const json& Counters) {
    Exposition out;
    out.family("vornel_up", "gauge", "Whether the daemon answered.");
    out.sample("vornel_up", "", 1);
    out.family("vornel_uptime_seconds", "gauge", "Seconds since the daemon started.");
    out.sample("vornel_uptime_seconds", "", number(Status, "UptimeSeconds"));
    out.family("vornel_hosts", "gauge", "Devices known.");
    out.sample("vornel_hosts", "", number(Status, "Hosts"));
    out.family("vornel_matched_hosts", "gauge", "Devices matched to a profile.");
    out.sample("vornel_matched_hosts", "", number(Status, "MatchedHosts"));
    out.family("vornel_source_up", "gauge", "Whether an event source is open (1) or lost (0).");
    for (const auto& s : Status.value("Sources", json::array())) {
        // Just the state "open" gives 1; a source in another state, or without one, gives 0.
        out.sample("vornel_source_up", "source=\"" + label(field(s, "Name")) + "\"",
                   field(s, "State") == "open" ? 1 : 0);
    }
    out.family("vornel_capture_packets_total", "counter", "Frames the capture ring took.");
    for (const auto& c : Status.value("Captures", json::array())) {
        out.sample("vornel_capture_packets_total",
                   "interface=\"" + label(field(c, "Interface")) + "\"", number(c, "Packets"));
    }
    out.family("vornel_capture_drops_total", "counter", "Frames lost to a full capture ring.");
    // The captures are walked a second time because the samples of one family must stand together
    // below its header.
    for (const auto& c : Status.value("Captures", json::array())) {
        out.sample("vornel_capture_drops_total",
                   "interface=\"" + label(field(c, "Interface")) + "\"", number(c, "Drops"));
    }
    const json profiles = Profiles.value("profiles", json::array());
    // The same pair of labels marks the samples of all profile families, so that they can be
    // joined by profile.
    const auto profileLabel = [](const json& p) {
        return "profile=\"" + label(field(p, "Uuid")) + "\",description=\"" +
               label(field(p, "Description")) + "\"";
    };
    out.family("vornel_profile_hosts", "gauge", "Devices matched to the profile.");
    for (const auto& p : profiles) {
        out.sample("vornel_profile_hosts", profileLabel(p), p.value("Hosts", json::array()).size());
    }
    out.family("vornel_profile_set_elements", "gauge", "Elements of the profile's sets.");
    for (const auto& p : profiles) {
        const json sets = p.value("SetElements", json::object());
        for (const char* set : {"Hosts", "Ipv4", "Ipv6"}) {
            out.sample("vornel_profile_set_elements",
                       profileLabel(p) + ",set=\"" + std::string(set) + "\"", number(sets, set));
        }
    }
    // Two verdicts and two units make four families, such as vornel_profile_allowed_packets_total
    // from Allowed and Packets. The profiles are the innermost loop so that each family's samples
    // stay together.
    for (const char* verdict : {"Allowed", "Blocked"}) {
        for (const char* unit : {"Packets", "Bytes"}) {
            std::string name = std::string("vornel_profile_") +
                               (verdict == std::string("Allowed") ? "allowed_" : "blocked_") +
                               (unit == std::string("Packets") ? "packets" : "bytes") + "_total";
            out.family(name, "counter", "What the profile's rules counted.");
            for (const auto& p : profiles) {
                const json counters = p.value("Counters", json(nullptr));
                // A profile without counters gets no sample. Writing 0 instead would look to
                // Prometheus like a counter that was reset, and the next real value like a jump.
                if (counters.is_object()) {
                    out.sample(name, profileLabel(p),
                               number(counters.value(verdict, json::object()), unit));
                }
            }
        }
    }
    out.family("vornel_profile_logged_packets_total", "counter",
               "Blocked packets the profile's log rule wrote a line for.");
    for (const auto& p : profiles) {
        const json counters = p.value("Counters", json(nullptr));
        if (counters.is_object()) {
            out.sample("vornel_profile_logged_packets_total", profileLabel(p),
                       number(counters.value("Logged", json::object()), "Packets"));
        }
    }
    out.family("vornel_dropped_input_total", "counter", "Input dropped, by reason.");
    const json drops = Counters.value("drops", json::object());
    // The counter's name goes into a label, not into the metric name, so a new drop counter adds a
    // series to this family without a change here.
    for (const auto& [name, value] : drops.items()) {
        out.sample("vornel_dropped_input_total", "reason=\"" + label(name) + "\"", count(value));
    }
    out.family("vornel_evictions_total", "counter", "Entries evicted from full tables.");
    const json evictions = Counters.value("evictions", json::object());
    // Same form as the drops, but the name stands under the label "counter", which queries have to
    // use here in place of "reason".
    for (const auto& [name, value] : evictions.items()) {
        out.sample("vornel_evictions_total", "counter=\"" + label(name) + "\"", count(value));
    }
    return out.str();
}
