#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

/// Turns the control socket's answers into what vornelctl prints for people: fixed-width
/// tables and "key: value" lines, without colour; and into the Prometheus text exposition
/// format for metrics collectors. Now is the time that ages are counted from.
class ControlReport {
public:
    using Row = std::vector<std::string>;

    /// Columns padded to their widest cell, two blanks apart, the header first.
    static std::string table(const Row& Header, const std::vector<Row>& Rows);

    static std::string status(const nlohmann::json& Status, time_t Now);
    static std::string devices(const nlohmann::json& Devices, time_t Now);
    static std::string profiles(const nlohmann::json& Profiles);
    static std::string counters(const nlohmann::json& Counters);
    static std::string query(const nlohmann::json& Query, time_t Now);

    /// The figures of the three answers as Prometheus metrics ("vornel_..." families with
    /// HELP and TYPE lines).
    static std::string metrics(const nlohmann::json& Status, const nlohmann::json& Profiles,
                               const nlohmann::json& Counters);

    /// "3m ago", "2h ago", "never" for an absolute time When.
    static std::string age(time_t When, time_t Now);
};
