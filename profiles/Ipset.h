#pragma once

#include <libipset/linux_ip_set.h>
#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

struct ipset_session;
struct ipset_type;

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
    /// The longest set name the kernel takes (it counts the terminating NUL in its 32).
    /// libipset cuts a longer name without a word, so a longer one must never reach it.
    static constexpr size_t kMaxNameLength = IPSET_MAXNAMELEN - 1;

    /// The time-out handed to the kernel for an element, in seconds: 0 stays 0 (no time-out
    /// is given), anything above kMaxTimeout is clamped to it (also values that would not fit
    /// in 32 bits), and a negative one, a lifetime that has already run out, becomes 1 so
    /// that the element expires at once: as an unsigned number it would be huge, and 0 would
    /// mean never.
    static uint32_t kernelTimeout(long Timeout);

    std::string Type;   ///< "hash:ip" or "hash:mac"; empty until Open
    std::string Name;   ///< kernel set name; empty until Open
    bool Ipv4 = false;  ///< for "hash:ip": IPv4 (true) or IPv6 (false)
    bool Debug;

    explicit Ipset(bool Debug = false);
    /// Destroys the kernel set Name; true also when there was none. False, logged, when the
    /// kernel refused (a rule still names it).
    static bool destroy(const std::string& Name);
    /// The name and element count of every set in the kernel, from one dump of the sets'
    /// headers (no element is listed); nothing when the kernel could not be asked.
    static std::optional<std::map<std::string, uint32_t>> sizes();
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

/// Element commands on one kernel set sent in one libipset session in restore mode, as
/// "ipset -exist restore" sends them: consecutive commands of one kind (adds, or dels) are
/// aggregated into as few netlink messages as the library's buffer holds, never one kernel
/// round trip per element. An add renews the time-out of an element already there; a del of
/// an element that is not there is no error. The set's type is looked up once, at the first
/// command; the set must exist.
///
/// The first failure is logged with the library's report (unless LogFailure is false) and ends
/// the batch: later commands are not sent, and ok() turns false. The kernel has applied the
/// commands before the failing one. A batch not committed is dropped when it goes.
class IpsetBatch {
public:
    IpsetBatch(std::string Name, bool Debug, bool LogFailure = true);
    ~IpsetBatch();
    IpsetBatch(const IpsetBatch&) = delete;
    IpsetBatch& operator=(const IpsetBatch&) = delete;

    /// One element command (IPSET_CMD_ADD or IPSET_CMD_DEL); Timeout as for Ipset::Add, only
    /// for adds. False once the batch has failed.
    bool run(ipset_cmd Command, const in_addr& Address, long Timeout);
    bool run(ipset_cmd Command, const in6_addr& Address, long Timeout);
    /// A MAC text, parsed as the set's element.
    bool run(ipset_cmd Command, const std::string& Mac, long Timeout);

    /// Sends what the library still holds and ends the session; true when every command was
    /// applied. Later commands fail.
    bool commit();

    bool ok() const { return !Failed; }
    /// Commands handed to the library so far.
    size_t commands() const { return Commands; }

private:
    /// Opens the session and looks the set's type up for Command; false, logged, on failure.
    bool start(ipset_cmd Command);
    /// Sets the name, the type and (for addresses) the family of the next element.
    bool prepare(ipset_cmd Command, uint8_t Family);
    /// Sets the time-out of an add and hands the command to the library.
    bool send(ipset_cmd Command, long Timeout);
    /// The library's report for the session; to be taken before the session is ended.
    const char* report() const;
    /// Ends the session and marks the batch failed (the caller has logged); false.
    bool failed();

    std::string Name;
    bool Debug;
    bool LogFailure;
    ipset_session* Session = nullptr;
    const ipset_type* Type = nullptr;
    bool Failed = false;
    bool Committed = false;
    size_t Commands = 0;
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
