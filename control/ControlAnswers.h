#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "control/ControlRequest.h"
#include "control/ControlServer.h"
#include "profiles/Enforcer.h"

class DeviceProfile;
class Host;
class HostCache;

/// The answers of the control socket, built from what the host cache holds at the moment of
/// the request. The long ones (devices, profiles) come in slices of a few entries, each built
/// when the previous one has gone out, so that serving a large network never holds the loop
/// for long; a slice goes on from the key after the last one sent, so hosts or profiles that
/// come or go between slices are simply met or missed, never read after they went. Runs on
/// the loop's thread only.
class ControlAnswers {
public:
    static constexpr size_t kHostsPerSlice = 16;
    static constexpr size_t kProfilesPerSlice = 4;

    /// The daemon's own part of the status (version, uptime, sources, ...), an object.
    using StatusSource = std::function<nlohmann::json()>;
    /// Gives the reader of the profiles' rule counters (by profile UUID), which "profiles"
    /// runs once per request on a worker thread of its own.
    using CounterSource = std::function<Enforcer::CounterReader()>;

    ControlAnswers(HostCache& Hosts, StatusSource Status, CounterSource Counters);

    /// The answer to a valid request.
    ControlServer::Slices answer(const ControlRequest& Request);

    /// One device as "devices" and "query" give it: the dump file's object of the host, with
    /// its last sighting and the description of its profile.
    nlohmann::json device(Host& host) const;
    /// One profile as "profiles" gives it, with its rules' counters when there are any.
    nlohmann::json profile(const DeviceProfile& Profile,
                           const Enforcer::RuleCounters* Counters) const;
    /// Every drop counter since the start, and apart from them the eviction counters.
    static nlohmann::json counters();
    /// Everything known of the device with MAC or IP address Argument, or, for a DNS name,
    /// which devices asked for it and which profiles allow it.
    nlohmann::json query(const std::string& Argument) const;

    /// A JSON document in the answers' one form: compact, invalid UTF-8 replaced.
    static std::string text(const nlohmann::json& Document);

private:
    ControlServer::Slices devices();
    ControlServer::Slices profiles();
    nlohmann::json hostsAsking(const std::string& Name) const;

    HostCache& Hosts;
    StatusSource Status;
    CounterSource Counters;
};
