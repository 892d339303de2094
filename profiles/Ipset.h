#pragma once

#include <libipset/linux_ip_set.h>
#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <cstdint>
#include <stdexcept>
#include <string>

struct ipset_session;

/// Thrown by Ipset::Open when the kernel does not know the set type (some kernels have no
/// "hash:mac").
class IpsetTypeUnsupported : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One kernel ipset, created if missing and filled with elements that carry time-outs. Keeps
/// no connection: every operation opens its own libipset session, runs one command, commits
/// and ends it. The kernel set outlives this object.
class Ipset {
public:
    /// The longest element time-out the kernel takes (seconds); longer ones are clamped.
    static constexpr long kMaxTimeout = 2147483;

    std::string Type;   ///< "hash:ip" or "hash:mac"; empty until Open
    std::string Name;   ///< kernel set name; empty until Open
    bool Ipv4 = false;  ///< for "hash:ip": IPv4 (true) or IPv6 (false)
    bool Debug;

    explicit Ipset(bool Debug = false);
    ~Ipset();
    Ipset(const Ipset&) = delete;
    Ipset& operator=(const Ipset&) = delete;

    /// Stores the values and creates the set when it does not exist yet (an existing set of
    /// the same type is kept with its elements). Elements added without a time-out never
    /// expire. Throws IpsetTypeUnsupported when the kernel lacks the type,
    /// std::invalid_argument for a type other than hash:ip and hash:mac that libipset knows
    /// (a type name it does not know fails its lookup first), and std::runtime_error for
    /// every other failure.
    void Open(const std::string& Name, const std::string& Type, bool Ipv4, bool Debug);

    /// Adds the address, or renews its time-out (seconds; 0 for none; clamped to
    /// kMaxTimeout). Never throws; false on failure.
    bool Add(const Tins::IPv4Address& Address, long Timeout);
    bool Add(const Tins::IPv6Address& Address, long Timeout);

    /// Runs one element command on the set; true on success, throws std::runtime_error on
    /// failure. Timeout as for Add.
    bool ipset_exec(ipset_cmd Command, const Tins::IPv4Address& Address, long Timeout);
    bool ipset_exec(ipset_cmd Command, const Tins::IPv6Address& Address, long Timeout);
    bool ipset_exec(ipset_cmd Command, const std::string& Mac, long Timeout);

private:
    template <typename Address>
    bool addAddress(const Address& Element, long Timeout);
    /// One address command; Raw is the in_addr or in6_addr of Text (null: Text did not parse).
    bool execAddress(ipset_cmd Command, const std::string& Text, uint8_t Family, const void* Raw,
                     long Timeout);
};

/// The name of one of a profile's three sets: "Vor" + "src-" (Source, the hosts' MAC set),
/// "ds4-" or "ds6-" (the allowed IPv4 or IPv6 destinations) + getIpsetUuid(Uuid).
std::string getIpsetName(const std::string& Uuid, bool Source, bool Ipv4);
/// The UUID's fields after the first, joined without separator.
std::string getIpsetUuid(const std::string& Uuid);
/// True for IPv4 text, false for IPv6 text; throws std::runtime_error("Not an IP address " +
/// Text) for anything else.
bool isIpv4Address(const std::string& Text, bool Debug);
/// A libipset session with no output function and no private data, or null.
ipset_session* do_ipset_session_init();
