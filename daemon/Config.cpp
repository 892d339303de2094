/*
 * Loads the daemon's settings from YAML in stages, so that a bad file leaves the held values as
 * they were. Load gets the text through InputFile, parses it, and lets readAll overwrite a copy of
 * the current values key by key; the copy replaces them only after the last key was converted.
 * Unreadable files and syntax errors are thrown to the caller, which can pass them to
 * logLoadFailure, while a value that does not convert is logged here and Load returns normally.
 */
#include "daemon/Config.h"

#include <syslog.h>
#include <yaml-cpp/yaml.h>

#include <utility>

#include "base/InputFile.h"

namespace {

// A missing key leaves target alone, so it keeps its default or the value of an earlier load. A
// value that does not convert to T throws, which makes Load drop the whole file.
template <typename T>
void readScalar(const YAML::Node& root, const char* key, T& target) {
    if (const YAML::Node node = root[key]) {
        target = node.as<T>();
    }
}

// Reads the number as unsigned and then casts it, so 3600 stays 3600 but 3000000000 becomes
// 3000000000 - 4294967296 = -1294967296. A number beyond 32 bits does not convert and throws.
void readInterval(const YAML::Node& root, const char* key, int32_t& target) {
    if (const YAML::Node node = root[key]) {
        target = static_cast<int32_t>(node.as<unsigned int>());
    }
}

/// A list setting is taken only from a YAML sequence, and its elements are added to the set.
void readList(const YAML::Node& root, const char* key, std::unordered_set<std::string>& target) {
    const YAML::Node node = root[key];
    // A single value such as "LanInterfaces: eth0" is skipped without a log line; it has to be
    // written as a sequence, [eth0].
    if (!node || !node.IsSequence()) {
        return;
    }
    for (const auto& element : node) {
        // Inserting merges with what is held: with eth0 held, a reload that lists only eth1 leaves
        // both, and a repeated name is stored once. An element that is no scalar throws.
        target.insert(element.as<std::string>());
    }
}

// The comparison is exact, so "account" matches neither name and the held mode stays, without a
// log line.
void readUploadMode(const YAML::Node& root, UploadModeType& target) {
    const YAML::Node node = root["UploadMode"];
    if (!node) {
        return;
    }
    const auto text = node.as<std::string>();
    if (text == "Account") {
        target = UploadModeType::Account;
    } else if (text == "Anonymous") {
        target = UploadModeType::Anonymous;
    }
}

/// Only the two backends' names are taken; any other text keeps the previous value, logged.
void readFirewallBackend(const YAML::Node& root, std::string& target) {
    const YAML::Node node = root["FirewallBackend"];
    if (!node) {
        return;
    }
    // Text that matches neither name does not throw, so the other settings of the file still
    // apply; a sequence or map here does throw.
    const auto text = node.as<std::string>();
    if (text == "iptables" || text == "nftables") {
        target = text;
    } else {
        syslog(LOG_ERR, "Config: FirewallBackend must be iptables or nftables, keeping %s",
               target.c_str());
    }
}

// Each setting needs its line here: a key that is not asked for, such as a misspelt one, is
// ignored silently. The first value that throws leaves v half filled, so v must be a copy that the
// caller can discard.
void readAll(const YAML::Node& root, ConfigValues& v) {
    readScalar(root, "DeviceProfilesFile", v.DeviceProfilesFile);
    readScalar(root, "MatchFile", v.MatchFile);
    readScalar(root, "DumpFile", v.DumpFile);
    readScalar(root, "DnsCacheFile", v.DnsCacheFile);
    readScalar(root, "ClientApiCertFile", v.ClientApiCertFile);
    readScalar(root, "ClientApiKeyFile", v.ClientApiKeyFile);
    readScalar(root, "SignatureCertFile", v.SignatureCertFile);
    readScalar(root, "FirewallRulesFile", v.FirewallRulesFile);
    readScalar(root, "FirewallBlockTraffic", v.FirewallBlockTraffic);
    readFirewallBackend(root, v.FirewallBackend);
    readScalar(root, "PidFile", v.PidFile);
    readScalar(root, "UploadCopyFolder", v.UploadCopyFolder);
    readScalar(root, "ControlSocket", v.ControlSocket);
    readScalar(root, "ControlSocketGroup", v.ControlSocketGroup);
    readScalar(root, "UseNfConntrack", v.UseNfConntrack);
    readScalar(root, "User", v.User);
    readScalar(root, "Group", v.Group);
    readList(root, "WhitelistedIpv4Addresses", v.WhitelistedIpv4Addresses);
    readList(root, "WhitelistedIpv6Addresses", v.WhitelistedIpv6Addresses);
    readList(root, "WhitelistedMacAddresses", v.WhitelistedMacAddresses);
    readList(root, "LanInterfaces", v.LanInterfaces);
    readList(root, "WanInterfaces", v.WanInterfaces);
    readList(root, "DhcpServerAddresses", v.DhcpServerAddresses);
    readList(root, "TrustedDnsServers", v.TrustedDnsServers);
    readInterval(root, "TrafficReportInterval", v.TrafficReportInterval);
    readInterval(root, "DeviceReportInterval", v.DeviceReportInterval);
    readScalar(root, "ReportTrafficToRfc1918", v.ReportTrafficToRfc1918);
    readInterval(root, "WsDiscoveryProbeInterval", v.WsDiscoveryProbeInterval);
    readInterval(root, "MatchInterval", v.MatchInterval);
    readInterval(root, "PruneInterval", v.PruneInterval);
    readInterval(root, "ExpireHost", v.ExpireHost);
    readUploadMode(root, v.UploadMode);
    readScalar(root, "MaxHosts", v.MaxHosts);
    readScalar(root, "MaxMatchedHosts", v.MaxMatchedHosts);
    readScalar(root, "MaxDnsQueriesPerHost", v.MaxDnsQueriesPerHost);
    readScalar(root, "MaxFlowsPerHost", v.MaxFlowsPerHost);
    readScalar(root, "MaxIpMacEntries", v.MaxIpMacEntries);
    readScalar(root, "MaxDnsAddressRecords", v.MaxDnsAddressRecords);
    readScalar(root, "MaxDnsCnameRecords", v.MaxDnsCnameRecords);
    readScalar(root, "MaxLearntAddressesPerProfile", v.MaxLearntAddressesPerProfile);
    readScalar(root, "MaxTcpStreams", v.MaxTcpStreams);
    readScalar(root, "TcpReassemblyBytes", v.TcpReassemblyBytes);
    readScalar(root, "DebugHostCache", v.DebugHostCache);
    readScalar(root, "DebugFlowTrack", v.DebugFlowTrack);
    readScalar(root, "DebugSsdp", v.DebugSsdp);
    readScalar(root, "DebugWsDiscovery", v.DebugWsDiscovery);
    readScalar(root, "DebugMdns", v.DebugMdns);
    readScalar(root, "DebugPacketSnoop", v.DebugPacketSnoop);
    readScalar(root, "DebugEvents", v.DebugEvents);
}

}  // namespace

Config::Config(bool debug) : Debug(debug) {
    if (Debug) {
        syslog(LOG_DEBUG, "Config: constructing instance");
    }
}

Config::~Config() {
    if (Debug) {
        syslog(LOG_DEBUG, "Config: destructing instance");
    }
}

// The path goes to the base class, which builds the what() text from it; the reason is kept apart
// for logLoadFailure to log on a line of its own.
Config::UnreadableFile::UnreadableFile(const std::string& Path, std::string Why)
    : YAML::BadFile(Path), Reason(std::move(Why)) {}

void Config::logLoadFailure(const std::string& path, const std::exception& error) {
    syslog(LOG_ERR, "Config: couldn't open, read or parse config file %s: %s", path.c_str(),
           error.what());
    // The cast looks at the exception's real type, so callers must catch by reference. For a
    // syntax error it gives null and only the first message is logged.
    if (const auto* unreadable = dynamic_cast<const UnreadableFile*>(&error)) {
        syslog(LOG_ERR, "Config: %s: %s", path.c_str(), unreadable->Reason.c_str());
    }
}

void Config::Load(const std::string& path) {
    if (Debug) {
        syslog(LOG_DEBUG, "Config: opening & reading config file %s", path.c_str());
    }
    // Only a regular file of a sane size is read: a FIFO, a device or a huge file would hang
    // the start or the reload. Such a file counts as one that cannot be opened.
    const InputFile file = InputFile::read(path, InputFile::kConfigurationLimit);
    if (!file.ok()) {
        throw UnreadableFile(path, file.Reason);
    }
    // Parsing stays outside the try block below, so that malformed YAML reaches the caller as an
    // exception instead of being logged and ignored here.
    const YAML::Node root = YAML::Load(file.Text);

    // Copies only the ConfigValues part of this object. Starting from the held values rather than
    // from fresh defaults is what lets absent keys keep their setting.
    ConfigValues working = *this;
    try {
        readAll(root, working);
    } catch (const std::exception&) {
        syslog(LOG_ERR,
               "Config: Failure to parse yaml data from Config file, ignoring its contents: %s",
               path.c_str());
        // The caller can't tell this return from a successful load. With "MaxHosts: many", the
        // paths and lists already read into the copy are lost with it; a first load then leaves
        // the defaults in force, a reload the previous settings.
        return;
    }
    // The cast picks the base class's assignment, since Config's own is deleted. Debug lies
    // outside ConfigValues, so the command line's choice survives each load.
    static_cast<ConfigValues&>(*this) = std::move(working);
}
