/*
 * Checks the text ControlReport makes of JSON answers: tables for people, short ages, and metrics
 * for a monitoring system. The JSON is built by hand and the present time is passed in as a
 * number, so the results depend on neither a daemon nor the clock. Descriptions and host names
 * hold control characters, quotes and newlines on purpose, as these could break a table row or a
 * metrics line.
 */
#include "control/ControlReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

TEST(ControlReport, TablesHaveFixedColumnsAndNoTerminalControl) {
    // A column is as wide as its widest cell plus two spaces: "wide cell" has 9 characters, so the
    // second column starts at offset 11. A row with fewer cells than headers ends after its last
    // cell, without padding.
    EXPECT_EQ(ControlReport::table({"A", "LONG HEADER", "C"}, {{"wide cell", "x", "y"}, {"b"}}),
              "A          LONG HEADER  C\n"
              "wide cell  x            y\n"
              "b\n");
    // Whatever a device calls itself, it cannot move the cursor, colour the terminal or break
    // a line of the table.
    const json devices = {{"devices",
                           {{{"MacAddress", "02:00:00:00:00:10"},
                             {"MacOid", "02:00:00"},
                             {"Ipv4Address", "192.168.50.10"},
                             {"Ipv6Addresses", {"2001:db8::10", "fe80::10"}},
                             {"DhcpHostname", "cam\x1b[31mred\nsecond line"},
                             {"SsdpFriendlyName", "Front door"},
                             {"MdnsModelName", "VC-2"},
                             {"DeviceProfile", "Vistacam HD"},
                             {"LastSeen", 1000}}}}};
    // 1090 is the present and LastSeen is 1000, hence the 90s expected below; an age of 90 seconds
    // is still told in seconds.
    const std::string table = ControlReport::devices(devices, 1090);
    EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
    // One newline ends the header and one the row; the newline inside DhcpHostname would make a
    // third if it came through.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << table;
    EXPECT_NE(table.find("2001:db8::10,fe80::10"), std::string::npos) << table;
    EXPECT_NE(table.find("Front door; VC-2"), std::string::npos) << table;
    EXPECT_NE(table.find("90s ago"), std::string::npos) << table;
    // Header and row line up column for column.
    const auto header = table.substr(0, table.find('\n'));
    const auto row = table.substr(table.find('\n') + 1);
    // Equal offsets mean that the cells before the profile were padded to the same widths in both
    // lines.
    EXPECT_EQ(header.find("PROFILE"), row.find("Vistacam HD")) << table;
}

TEST(ControlReport, AgesAreShortAndMetricsEscapeTheirLabels) {
    // Ages are taken against 1000000: 600 seconds back give 10m, 7200 give 2h and 259200 give 3d.
    // Zero is told as never, not as a very long age, and a time still ahead gives 0s, not a
    // negative number.
    const struct {
        time_t When;
        const char* Text;
    } ages[] = {{0, "never"},
                {999990, "10s ago"},
                {1000000 - 600, "10m ago"},
                {1000000 - 7200, "2h ago"},
                {1000000 - 3 * 86400, "3d ago"},
                {2000000, "0s ago"}};
    for (const auto& a : ages) {
        EXPECT_EQ(ControlReport::age(a.When, 1000000), a.Text) << a.When;
    }
    const json status = {{"UptimeSeconds", 42},
                         {"Hosts", 3},
                         {"Sources", {{{"Name", "Capture on interface wan0"}, {"State", "lost"}}}},
                         {"Captures", {{{"Interface", "lan0"}, {"Packets", 7}, {"Drops", 1}}}}};
    // The description holds a quote, a backslash and a newline, the three characters that a label
    // value of the Prometheus text format must escape.
    const json profiles = {{"profiles",
                            {{{"Uuid", "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6"},
                              {"Description", "Say \"hi\" \\ now\nnext"},
                              {"Hosts", {"02:00:00:00:00:10"}},
                              {"SetElements", {{"Hosts", 1}, {"Ipv4", 2}, {"Ipv6", 0}}},
                              {"Counters",
                               {{"Allowed", {{"Packets", 5}, {"Bytes", 300}}},
                                {"Blocked", {{"Packets", 9}, {"Bytes", 540}}},
                                {"Logged", {{"Packets", 4}}}}}}}}};
    const json counters = {{"drops", {{"dns.forward-pointer", 2}}},
                           {"evictions", {{"hosts-evicted", 16}}}};
    const std::string text = ControlReport::metrics(status, profiles, counters);
    // Escaped twice, once for C++ and once for the metrics: the text itself holds a backslash
    // before the quote, two backslashes, and a backslash followed by n.
    const std::string labels =
        "{profile=\"6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6\",description=\"Say \\\"hi\\\" \\\\ "
        "now\\nnext\"}";
    for (const std::string& sample :
         std::vector<std::string>{"vornel_uptime_seconds 42\n",
                                  "vornel_source_up{source=\"Capture on interface wan0\"} 0\n",
                                  "vornel_capture_drops_total{interface=\"lan0\"} 1\n",
                                  "vornel_profile_hosts" + labels + " 1\n",
                                  "vornel_profile_blocked_packets_total" + labels + " 9\n",
                                  "vornel_profile_allowed_bytes_total" + labels + " 300\n",
                                  "vornel_profile_logged_packets_total" + labels + " 4\n",
                                  "vornel_dropped_input_total{reason=\"dns.forward-pointer\"} 2\n",
                                  "vornel_evictions_total{counter=\"hosts-evicted\"} 16\n",
                                  "# TYPE vornel_profile_blocked_packets_total counter\n"}) {
        // The samples may stand anywhere, so their order is not checked. The newline at the end of
        // a sample pins the whole value: 1 would not match 16.
        EXPECT_NE(text.find(sample), std::string::npos) << sample << "\n" << text;
    }
    // Every line is a comment or a sample: no raw newline from a label.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Searching backwards from position 0 can match only at the start of the line. An
        // unescaped newline in the description would leave a line starting with "next", which
        // fails both tests.
        EXPECT_TRUE(line.rfind("# ", 0) == 0 || line.rfind("vornel_", 0) == 0) << line;
    }
}

}  // namespace
