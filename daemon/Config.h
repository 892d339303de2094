#pragma once

#include <yaml-cpp/exceptions.h>

#include <cstdint>
#include <exception>
#include <string>
#include <unordered_set>

/// Whether reports are tied to an account or sent anonymously. Read and kept; nothing acts on it.
enum class UploadModeType { Account, Anonymous };

/// Every setting that the YAML file can carry, one member per key and named after it.
/// Kept apart from Config so that a load can work on a whole copy and apply it in one step.
struct ConfigValues {
    std::string DeviceProfilesFile = "/var/lib/vornel/DeviceProfiles.json";
    std::string MatchFile = "/etc/vornel/DeviceMatches.json";
    std::string DumpFile = "/var/lib/vornel/DeviceDump.json";
    std::string DnsCacheFile = "/var/lib/vornel/DnsCache.json";
    std::string ClientApiCertFile = "/etc/vornel/vornelapiclient.pem";
    std::string ClientApiKeyFile = "/etc/vornel/vornelapiclient.key";
    std::string SignatureCertFile = "/etc/vornel/vornelsignature.pem";
    std::string FirewallRulesFile = "/var/lib/vornel/iptables.rules";
    bool FirewallBlockTraffic = false;
    /// Which kernel firewall enforces the allow-lists: "iptables" (ipsets and the VORNEL chain
    /// of iptables and ip6tables) or "nftables" (a table "inet vornel" of the daemon's own).
    /// A build without the ipset/iptables backend starts out with the one it has.
#ifdef VORNEL_IPTABLES
    std::string FirewallBackend = "iptables";
#else
    std::string FirewallBackend = "nftables";
#endif
    std::string PidFile = "/var/lib/vornel/vornel.pid";
    /// Folder of the copies of the report bodies kept with -d and DebugHostCache; empty: none.
    std::string UploadCopyFolder = "/tmp";
    /// The control socket vornelctl asks ("" turns it off), made before the privilege drop.
    std::string ControlSocket = "/run/vornel/control.sock";
    /// A group whose members may use the control socket too (mode 0660); "": owner only.
    std::string ControlSocketGroup;
    bool UseNfConntrack = false;
    std::string User;
    std::string Group;
    std::unordered_set<std::string> WhitelistedIpv4Addresses;
    std::unordered_set<std::string> WhitelistedIpv6Addresses;
    std::unordered_set<std::string> WhitelistedMacAddresses;
    std::unordered_set<std::string> LanInterfaces;
    std::unordered_set<std::string> WanInterfaces;
    std::unordered_set<std::string> DhcpServerAddresses;
    std::unordered_set<std::string> TrustedDnsServers;
    // Intervals in seconds. The file gives unsigned 32-bit values; a value above 2147483647 is
    // held as a negative number, which every "> 0" test treats as disabled.
    int32_t TrafficReportInterval = 3600;
    int32_t DeviceReportInterval = 14400;
    bool ReportTrafficToRfc1918 = false;
    int32_t WsDiscoveryProbeInterval = 3600;
    int32_t MatchInterval = 300;
    int32_t PruneInterval = 3600;
    int32_t ExpireHost = 7776000;
    UploadModeType UploadMode = UploadModeType::Anonymous;
    // Caps of the tables that the LAN or the internet can grow (entries; 0: no cap). A new
    // entry beyond a cap evicts a batch of the oldest. The defaults fit a small router with a
    // few hundred devices.
    uint32_t MaxHosts = 512;
    /// Matches held at most: beyond it a new match is refused (0: none of its own; always at
    /// most MaxHosts less a sixteenth).
    static constexpr uint32_t kDefaultMaxMatchedHosts = 256;
    uint32_t MaxMatchedHosts = kDefaultMaxMatchedHosts;
    uint32_t MaxDnsQueriesPerHost = 256;
    uint32_t MaxFlowsPerHost = 512;  ///< flows and destinations together
    uint32_t MaxIpMacEntries = 1024;
    uint32_t MaxDnsAddressRecords = 16384;  ///< per address family
    uint32_t MaxDnsCnameRecords = 4096;
    /// Per profile and family; 0 or more than 60000 means 60000, below the kernel sets' size.
    uint32_t MaxLearntAddressesPerProfile = 16384;
    uint32_t MaxTcpStreams = 1024;          ///< per capture and address family
    uint32_t TcpReassemblyBytes = 4194304;  ///< per capture; 0: only each stream's own bounds
    bool DebugHostCache = false;
    bool DebugFlowTrack = false;
    bool DebugSsdp = false;
    bool DebugWsDiscovery = false;
    bool DebugMdns = false;
    bool DebugPacketSnoop = false;
    bool DebugEvents = false;

    bool operator==(const ConfigValues&) const = default;
};

/// All settings of the daemon, loaded from its YAML file at start-up and again on SIGHUP.
/// A load applies on top of the values already held and is all or nothing; list settings
/// only ever grow.
class Config : public ConfigValues {
public:
    /// Host name of the cloud API; fixed when the daemon is built, not a setting of the file.
    inline static const std::string ApiFqdn = VORNEL_API_FQDN;

    /// Overall debug switch, from the command line's -d.
    bool Debug;

    explicit Config(bool Debug);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    /// What Load throws for a file that cannot be opened or read, is no regular file or is
    /// larger than 1 MiB: the YAML library's own error for it, whose text names the file ("bad
    /// file: <path>"), with the reason beside it.
    class UnreadableFile : public YAML::BadFile {
    public:
        UnreadableFile(const std::string& Path, std::string Why);
        std::string Reason;
    };

    /// Reads the YAML file at path. Throws UnreadableFile when the file cannot be read, and the
    /// YAML library's exception when it is not well-formed YAML; a value of the wrong kind is
    /// logged and the whole file ignored.
    void Load(const std::string& path);

    /// Logs a failed Load of path: the one message log monitors match, then, for a file that
    /// could not be read, the reason.
    static void logLoadFailure(const std::string& path, const std::exception& error);
};
