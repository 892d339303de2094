#include "profiles/Ipset.h"

#include <arpa/inet.h>
#include <libipset/data.h>
#include <libipset/parse.h>
#include <libipset/session.h>
#include <libipset/types.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "profiles/NfnetlinkRequest.h"

// The sets themselves, through libipset: left out of a build without the ipset/iptables
// backend, which keeps only the set naming below.
#ifdef VORNEL_IPTABLES
namespace {

/// Owns one libipset session and ends it when it goes out of scope, so that every early
/// return and every exception leaves no session behind.
class SessionOwner {
public:
    SessionOwner() : Session(do_ipset_session_init()) {}
    ~SessionOwner() { end(); }
    SessionOwner(const SessionOwner&) = delete;
    SessionOwner& operator=(const SessionOwner&) = delete;

    ipset_session* get() const { return Session; }

    /// The library's report for this session; to be taken before the session is ended.
    std::string report() const {
        if (Session == nullptr) {
            return "";
        }
        const char* msg = ipset_session_report_msg(Session);
        return msg != nullptr ? msg : "";
    }

    void end() {
        if (Session != nullptr) {
            ipset_session_fini(Session);
            Session = nullptr;
        }
    }

private:
    ipset_session* Session;
};

/// Ends the session and throws E with the text. The caller has already taken the report and
/// logged it while the session was still open.
template <typename E = std::runtime_error>
[[noreturn]] void fail(SessionOwner& session, const std::string& text) {
    session.end();
    throw E(text);
}

/// A failed create: logged, the session ended, E thrown.
template <typename E = std::runtime_error>
[[noreturn]] void failCreate(SessionOwner& session, const std::string& Name,
                             const std::string& report) {
    syslog(LOG_ERR, "Ipset: Can't create setname %s: %s", Name.c_str(), report.c_str());
    fail<E>(session, "Failed to create ipset " + Name + ": " + report);
}

/// The address family of a set of this class's types: IPv4 or IPv6 for "hash:ip", unspecified
/// for "hash:mac"; nothing for any other type.
std::optional<uint8_t> setFamily(const std::string& Type, bool Ipv4) {
    if (Type == "hash:ip") {
        return Ipv4 ? NFPROTO_IPV4 : NFPROTO_IPV6;
    }
    if (Type == "hash:mac") {
        return NFPROTO_UNSPEC;
    }
    return std::nullopt;
}

/// Asks the kernel on a netlink socket of its own whether it has the set type for the family,
/// and tells whether it answered with IPSET_ERR_FIND_TYPE ("set type not supported").
/// libipset turns the kernel's error code into a report text and keeps the code to itself, so
/// a failed type lookup or create is classified by asking again. Any other answer, or a
/// failure to ask, is false.
bool kernelLacksType(const std::string& Type, uint8_t Family) {
    NfnetlinkRequest request(NFNL_SUBSYS_IPSET, IPSET_CMD_TYPE, NLM_F_ACK, Family);
    mnl_attr_put_u8(request.message(), IPSET_ATTR_PROTOCOL, IPSET_PROTOCOL);
    mnl_attr_put_strz(request.message(), IPSET_ATTR_TYPENAME, Type.c_str());
    mnl_attr_put_u8(request.message(), IPSET_ATTR_FAMILY, Family);
    // The kernel answers with the type's revisions and an acknowledgement, or with an error
    // message whose code mnl_cb_run leaves in errno.
    return request.run(nullptr, nullptr) == MNL_CB_ERROR && errno == IPSET_ERR_FIND_TYPE;
}

/// The name and element count of one set, as one header message of a dump gives them.
struct SetHeader {
    std::string Name;
    std::optional<uint32_t> Elements;
};

int readHeaderData(const nlattr* Attribute, void* Data) {
    if (mnl_attr_get_type(Attribute) == IPSET_ATTR_ELEMENTS &&
        mnl_attr_validate(Attribute, MNL_TYPE_U32) >= 0) {
        static_cast<SetHeader*>(Data)->Elements = ntohl(mnl_attr_get_u32(Attribute));
    }
    return MNL_CB_OK;
}

int readHeader(const nlattr* Attribute, void* Data) {
    auto& header = *static_cast<SetHeader*>(Data);
    const uint16_t type = mnl_attr_get_type(Attribute);
    if (type == IPSET_ATTR_SETNAME && mnl_attr_validate(Attribute, MNL_TYPE_NUL_STRING) >= 0) {
        header.Name = mnl_attr_get_str(Attribute);
    } else if (type == IPSET_ATTR_DATA) {
        mnl_attr_parse_nested(Attribute, readHeaderData, Data);
    }
    return MNL_CB_OK;
}

/// Adds the name and element count of the set one header message of a dump describes.
int collectSetSize(const nlmsghdr* Message, void* Data) {
    SetHeader header;
    mnl_attr_parse(Message, sizeof(nfgenmsg), readHeader, &header);
    if (!header.Name.empty()) {
        // A kernel too old to count its elements gives none: the set counts as full.
        (*static_cast<std::map<std::string, uint32_t>*>(Data))[header.Name] =
            header.Elements.value_or(UINT32_MAX);
    }
    return MNL_CB_OK;
}

/// Prepares the session of a command on set Name: sets the exist option and the set name;
/// throws when the session is not open or the name is refused. The library's set types are
/// loaded first (a no-op once done): the type lookup of an element command needs them, and
/// without an Open earlier in the process they would be missing.
void startCommand(SessionOwner& session, const std::string& Name) {
    ipset_load_types();
    if (session.get() == nullptr) {
        syslog(LOG_ERR, "Ipset: Cannot initialize ipset session.");
        throw std::runtime_error("Cannot initialize ipset session.");
    }
    ipset_envopt_set(session.get(), IPSET_ENV_EXIST);
    if (ipset_session_data_set(session.get(), IPSET_SETNAME, Name.c_str()) < 0) {
        const std::string report = session.report();
        syslog(LOG_ERR, "Ipset: Can't set setname %s: %s", Name.c_str(), report.c_str());
        fail(session, "Can't set setname " + Name + ": " + report);
    }
}

/// Looks up the set's type for the command; throws when the library cannot.
const ipset_type* elementType(SessionOwner& session, enum ipset_cmd Command,
                              const std::string& Name) {
    const ipset_type* type = ipset_type_get(session.get(), Command);
    if (type == nullptr) {
        const std::string report = session.report();
        syslog(LOG_ERR, "Ipset: Can't get type for set %s: %s", Name.c_str(), report.c_str());
        fail(session, "Can't get type for set " + Name + ": " + report);
    }
    return type;
}

/// Sets the element's time-out (unless it is 0), runs the command and commits; throws on
/// failure. Ends the session on success too.
void finishElementCommand(SessionOwner& session, enum ipset_cmd Command, long Timeout,
                          const std::string& Name) {
    if (Timeout != 0) {
        const uint32_t seconds = Ipset::kernelTimeout(Timeout);
        if (ipset_session_data_set(session.get(), IPSET_OPT_TIMEOUT, &seconds) < 0) {
            const std::string report = session.report();
            syslog(LOG_ERR, "Ipset: Can't set timeout for setname %s: %s", Name.c_str(),
                   report.c_str());
            fail(session, "Can't set timeout for " + Name + ": " + report);
        }
    }
    if (ipset_cmd(session.get(), Command, 0) < 0) {
        const std::string report = session.report();
        syslog(LOG_ERR, "Ipset: Can't exec ipset cmd for setname %s: %s", Name.c_str(),
               report.c_str());
        fail(session, "Can't exec ipset cmd for " + Name + ": " + report);
    }
    if (ipset_commit(session.get()) < 0) {
        const std::string report = session.report();
        syslog(LOG_ERR, "Ipset: Can't commit for setname %s: %s", Name.c_str(), report.c_str());
        fail(session, "Can't call ipset_commit for " + Name + ": " + report);
    }
    session.end();
}

}  // namespace

uint32_t Ipset::kernelTimeout(long Timeout) {
    if (Timeout < 0) {
        return 1;
    }
    if (Timeout > kMaxTimeout) {
        return static_cast<uint32_t>(kMaxTimeout);
    }
    return static_cast<uint32_t>(Timeout);
}

bool Ipset::destroy(const std::string& Name) {
    ipset_load_types();
    SessionOwner session;
    if (session.get() == nullptr ||
        ipset_session_data_set(session.get(), IPSET_SETNAME, Name.c_str()) < 0) {
        return false;
    }
    if (ipset_cmd(session.get(), IPSET_CMD_DESTROY, 0) < 0) {
        const std::string report = session.report();
        // A set that is not there is what was asked for.
        if (report.find("does not exist") != std::string::npos) {
            return true;
        }
        syslog(LOG_ERR, "Ipset: Can't destroy setname %s: %s", Name.c_str(), report.c_str());
        return false;
    }
    if (ipset_commit(session.get()) < 0) {
        const std::string report = session.report();
        syslog(LOG_ERR, "Ipset: Can't commit for setname %s: %s", Name.c_str(), report.c_str());
        return false;
    }
    return true;
}

std::optional<std::map<std::string, uint32_t>> Ipset::sizes() {
    NfnetlinkRequest request(NFNL_SUBSYS_IPSET, IPSET_CMD_LIST, NLM_F_DUMP, NFPROTO_IPV4,
                             NfnetlinkRequest::kDumpBufferSize);
    mnl_attr_put_u8(request.message(), IPSET_ATTR_PROTOCOL, IPSET_PROTOCOL);
    // The headers only: names and counts, never the members.
    mnl_attr_put_u32(request.message(), IPSET_ATTR_FLAGS | NLA_F_NET_BYTEORDER,
                     htonl(IPSET_FLAG_LIST_HEADER));
    std::map<std::string, uint32_t> found;
    if (request.run(collectSetSize, &found) == MNL_CB_ERROR) {
        return std::nullopt;
    }
    return found;
}

Ipset::Ipset(bool debug) : Debug(debug) {
    if (Debug) {
        syslog(LOG_DEBUG, "Ipset: new instance");
    }
}

Ipset::~Ipset() {
    if (Debug) {
        syslog(LOG_DEBUG, "Ipset: deleting instance");
    }
}

void Ipset::Open(const std::string& name, const std::string& type, bool ipv4, bool debug) {
    if (debug) {
        syslog(LOG_DEBUG, "Ipset: opening instance %s of type %s", name.c_str(), type.c_str());
    }
    Name = name;
    Type = type;
    Ipv4 = ipv4;
    Debug = debug;

    SessionOwner session;
    startCommand(session, Name);
    if (ipset_session_data_set(session.get(), IPSET_OPT_TYPENAME, Type.c_str()) < 0) {
        const std::string report = session.report();
        syslog(LOG_ERR, "Ipset: Can't set setname %s to type %s: %s", Name.c_str(), Type.c_str(),
               report.c_str());
        fail(session, "Can't set type " + Type + ": " + report);
    }
    const std::optional<uint8_t> family = setFamily(Type, Ipv4);
    // Looking the type up for a create asks the kernel for the type's revisions, so a kernel
    // without the type (some have no "hash:mac") fails here already. That case is reported as
    // a failed create and thrown as IpsetTypeUnsupported, so callers can tell it apart.
    const ipset_type* setType = ipset_type_get(session.get(), IPSET_CMD_CREATE);
    if (setType == nullptr) {
        const std::string report = session.report();
        if (family && kernelLacksType(Type, *family)) {
            failCreate<IpsetTypeUnsupported>(session, Name, report);
        }
        syslog(LOG_ERR, "Ipset: Can't set create ip %s: %s", Name.c_str(), report.c_str());
        fail(session, "Can't create ipset " + Name + ": " + report);
    }
    const uint32_t timeout = 0;
    if (ipset_session_data_set(session.get(), IPSET_OPT_TIMEOUT, &timeout) < 0) {
        const std::string report = session.report();
        syslog(LOG_ERR, "Ipset: Can't set setname %s to timeout %d: %s", Name.c_str(), 0,
               report.c_str());
        fail(session, "Can't set time-out " + Name + ": " + report);
    }
    if (ipset_session_data_set(session.get(), IPSET_OPT_TYPE, setType) < 0) {
        const std::string report = session.report();
        syslog(LOG_ERR, "Ipset: Can't set setname %s option type: %s", Name.c_str(),
               report.c_str());
        fail(session, "Can't set ipset type: " + Name + ": " + report);
    }

    if (!family) {
        fail<std::invalid_argument>(session, "Unknown ipset data type " + Type);
    }
    if (ipset_session_data_set(session.get(), IPSET_OPT_FAMILY, &*family) < 0) {
        const std::string report = session.report();
        syslog(LOG_ERR, "Ipset: Can't set setname %s address family %d: %s", Name.c_str(), *family,
               report.c_str());
        fail(session, "Cannot set ipset family: " + Name + ": " + report);
    }

    if (ipset_cmd(session.get(), IPSET_CMD_CREATE, 0) < 0) {
        const std::string report = session.report();
        if (kernelLacksType(Type, *family)) {
            failCreate<IpsetTypeUnsupported>(session, Name, report);
        }
        failCreate(session, Name, report);
    }
    if (ipset_commit(session.get()) < 0) {
        const std::string report = session.report();
        syslog(LOG_ERR, "Ipset: Can't commit for setname %s: %s", Name.c_str(), report.c_str());
        fail(session, "Can't call ipset_commit for " + Name + ": " + report);
    }
}

template <typename Address>
bool Ipset::addAddress(const Address& Element, long Timeout) {
    try {
        return ipset_exec(IPSET_CMD_ADD, Element, Timeout);
    } catch (...) {
        syslog(LOG_ERR, "Ipset: Failed to add IP address %s to ipset %s",
               Element.to_string().c_str(), Name.c_str());
        return false;
    }
}

bool Ipset::Add(const Tins::IPv4Address& Address, long Timeout) {
    return addAddress(Address, Timeout);
}

bool Ipset::Add(const Tins::IPv6Address& Address, long Timeout) {
    return addAddress(Address, Timeout);
}

bool Ipset::ipset_exec(enum ipset_cmd Command, const Tins::IPv4Address& Address, long Timeout) {
    in_addr raw{};
    const bool parsed = inet_aton(Address.to_string().c_str(), &raw) != 0;
    return execAddress(Command, Address.to_string(), NFPROTO_IPV4, parsed ? &raw : nullptr,
                       Timeout);
}

bool Ipset::ipset_exec(enum ipset_cmd Command, const Tins::IPv6Address& Address, long Timeout) {
    in6_addr raw{};
    const bool parsed = inet_pton(AF_INET6, Address.to_string().c_str(), &raw) == 1;
    return execAddress(Command, Address.to_string(), NFPROTO_IPV6, parsed ? &raw : nullptr,
                       Timeout);
}

bool Ipset::execAddress(enum ipset_cmd Command, const std::string& Text, uint8_t Family,
                        const void* Raw, long Timeout) {
    const bool ipv4 = Family == NFPROTO_IPV4;
    const char* familyName = ipv4 ? "IPv4" : "IPv6";
    if (Debug) {
        syslog(LOG_DEBUG, "Ipset: received command %d for IP address %s for ipset %s", Command,
               Text.c_str(), Name.c_str());
    }
    SessionOwner session;
    startCommand(session, Name);
    elementType(session, Command, Name);

    if (ipset_session_data_set(session.get(), IPSET_OPT_FAMILY, &Family) < 0) {
        const std::string report = session.report();
        syslog(LOG_ERR, "Ipset: Can't set session data to %s family for set %s: %s", familyName,
               Name.c_str(), report.c_str());
        fail(session, "Can't set session data for " + Name + " to the " + familyName +
                          " family, error: " + report);
    }
    if (Raw == nullptr || ipset_session_data_set(session.get(), IPSET_OPT_IP, Raw) < 0) {
        const std::string report = session.report();
        // The IPv4 text has no "Ipset: " in front.
        syslog(LOG_ERR, "%sCan't set session data to the %s address for setname %s: %s",
               ipv4 ? "" : "Ipset: ", familyName, Name.c_str(), report.c_str());
        fail(session, std::string("Can't set session data to the ") + familyName +
                          " address for setname " + Name + ", error: " + report);
    }
    finishElementCommand(session, Command, Timeout, Name);
    return true;
}

bool Ipset::ipset_exec(enum ipset_cmd Command, const std::string& Mac, long Timeout) {
    if (Debug) {
        syslog(LOG_DEBUG, "Ipset: received command %d for MAC address %s for ipset %s", Command,
               Mac.c_str(), Name.c_str());
    }
    SessionOwner session;
    startCommand(session, Name);
    const ipset_type* type = elementType(session, Command, Name);

    if (ipset_parse_elem(session.get(), type->last_elem_optional, Mac.c_str()) < 0) {
        const std::string report = session.report();
        syslog(LOG_ERR, "Ipset: Can't call ipset_parse_elem for %s: %s ", Name.c_str(),
               report.c_str());
        fail(session, "Can't call ipset_parse_elem for ipset " + Name + ": " + report);
    }
    finishElementCommand(session, Command, Timeout, Name);
    return true;
}

IpsetBatch::IpsetBatch(std::string name, bool debug, bool logFailure)
    : Name(std::move(name)), Debug(debug), LogFailure(logFailure) {}

IpsetBatch::~IpsetBatch() {
    if (Session != nullptr) {
        ipset_session_fini(Session);
    }
}

const char* IpsetBatch::report() const {
    const char* message = Session != nullptr ? ipset_session_report_msg(Session) : nullptr;
    return message != nullptr ? message : "";
}

bool IpsetBatch::failed() {
    if (Session != nullptr) {
        ipset_session_fini(Session);
        Session = nullptr;
    }
    Failed = true;
    return false;
}

bool IpsetBatch::start(enum ipset_cmd Command) {
    ipset_load_types();
    Session = do_ipset_session_init();
    if (Session == nullptr) {
        if (LogFailure) {
            syslog(LOG_ERR, "Ipset: Cannot initialize ipset session.");
        }
        Failed = true;
        return false;
    }
    ipset_envopt_set(Session, IPSET_ENV_EXIST);
    if (ipset_session_data_set(Session, IPSET_SETNAME, Name.c_str()) < 0) {
        if (LogFailure) {
            syslog(LOG_ERR, "Ipset: Can't set setname %s: %s", Name.c_str(), report());
        }
        return failed();
    }
    // From libipset's table of sets it knows, else from the kernel (one header request).
    Type = ipset_type_get(Session, Command);
    if (Type == nullptr) {
        if (LogFailure) {
            syslog(LOG_ERR, "Ipset: Can't get type for set %s: %s", Name.c_str(), report());
        }
        return failed();
    }
    return true;
}

bool IpsetBatch::prepare(enum ipset_cmd Command, uint8_t Family) {
    if (Failed) {
        return false;
    }
    if (Committed) {
        if (LogFailure) {
            syslog(LOG_ERR, "Ipset: Command for setname %s after its batch was sent", Name.c_str());
        }
        Failed = true;
        return false;
    }
    if (Session == nullptr && !start(Command)) {
        return false;
    }
    // The library clears an element's data once it has taken the command, the set name with
    // it: every element names its set and type again, as every line of a restore does.
    if (ipset_session_data_set(Session, IPSET_SETNAME, Name.c_str()) < 0 ||
        ipset_session_data_set(Session, IPSET_OPT_TYPE, Type) < 0) {
        if (LogFailure) {
            syslog(LOG_ERR, "Ipset: Can't set setname %s: %s", Name.c_str(), report());
        }
        return failed();
    }
    if (Family != NFPROTO_UNSPEC &&
        ipset_session_data_set(Session, IPSET_OPT_FAMILY, &Family) < 0) {
        if (LogFailure) {
            syslog(LOG_ERR,
                   Family == NFPROTO_IPV4
                       ? "Ipset: Can't set session data to IPv4 family for set %s: %s"
                       : "Ipset: Can't set session data to IPv6 family for set %s: %s",
                   Name.c_str(), report());
        }
        return failed();
    }
    return true;
}

bool IpsetBatch::send(enum ipset_cmd Command, long Timeout) {
    if (Command == IPSET_CMD_ADD && Timeout != 0) {
        const uint32_t seconds = Ipset::kernelTimeout(Timeout);
        if (ipset_session_data_set(Session, IPSET_OPT_TIMEOUT, &seconds) < 0) {
            if (LogFailure) {
                syslog(LOG_ERR, "Ipset: Can't set timeout for setname %s: %s", Name.c_str(),
                       report());
            }
            return failed();
        }
    }
    ++Commands;
    // A line number other than 0 is restore mode: the library adds the command to the
    // message it is building while the command and the set stay the same, and sends the
    // message when its buffer is full, on a change or at the commit.
    if (ipset_cmd(Session, Command, static_cast<uint32_t>(Commands)) < 0) {
        if (LogFailure) {
            syslog(LOG_ERR, "Ipset: Can't exec ipset cmd for setname %s: %s", Name.c_str(),
                   report());
        }
        return failed();
    }
    return true;
}

bool IpsetBatch::run(enum ipset_cmd Command, const in_addr& Address, long Timeout) {
    if (Debug) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &Address, text, sizeof(text));
        syslog(LOG_DEBUG, "Ipset: received command %d for IP address %s for ipset %s", Command,
               text, Name.c_str());
    }
    if (!prepare(Command, NFPROTO_IPV4)) {
        return false;
    }
    if (ipset_session_data_set(Session, IPSET_OPT_IP, &Address) < 0) {
        if (LogFailure) {
            syslog(LOG_ERR, "Can't set session data to the IPv4 address for setname %s: %s",
                   Name.c_str(), report());
        }
        return failed();
    }
    return send(Command, Timeout);
}

bool IpsetBatch::run(enum ipset_cmd Command, const in6_addr& Address, long Timeout) {
    if (Debug) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &Address, text, sizeof(text));
        syslog(LOG_DEBUG, "Ipset: received command %d for IP address %s for ipset %s", Command,
               text, Name.c_str());
    }
    if (!prepare(Command, NFPROTO_IPV6)) {
        return false;
    }
    if (ipset_session_data_set(Session, IPSET_OPT_IP, &Address) < 0) {
        if (LogFailure) {
            syslog(LOG_ERR, "Ipset: Can't set session data to the IPv6 address for setname %s: %s",
                   Name.c_str(), report());
        }
        return failed();
    }
    return send(Command, Timeout);
}

bool IpsetBatch::run(enum ipset_cmd Command, const std::string& Mac, long Timeout) {
    if (Debug) {
        syslog(LOG_DEBUG, "Ipset: received command %d for MAC address %s for ipset %s", Command,
               Mac.c_str(), Name.c_str());
    }
    if (!prepare(Command, NFPROTO_UNSPEC)) {
        return false;
    }
    if (ipset_parse_elem(Session, Type->last_elem_optional, Mac.c_str()) < 0) {
        if (LogFailure) {
            syslog(LOG_ERR, "Ipset: Can't call ipset_parse_elem for %s: %s ", Name.c_str(),
                   report());
        }
        return failed();
    }
    return send(Command, Timeout);
}

bool IpsetBatch::commit() {
    if (Failed) {
        return false;
    }
    Committed = true;
    if (Session == nullptr) {
        return true;
    }
    if (ipset_commit(Session) < 0) {
        if (LogFailure) {
            syslog(LOG_ERR, "Ipset: Can't commit for setname %s: %s", Name.c_str(), report());
        }
        return failed();
    }
    ipset_session_fini(Session);
    Session = nullptr;
    return true;
}

#endif  // VORNEL_IPTABLES

std::string getIpsetName(const std::string& Uuid, bool Source, bool Ipv4) {
    std::string name = "Vor";
    if (Source) {
        name += "src-";
    } else {
        name += "ds";
        name += Ipv4 ? "4-" : "6-";
    }
    return name + getIpsetUuid(Uuid);
}

std::string getIpsetUuid(const std::string& Uuid) {
    std::istringstream fields(Uuid);
    std::string field;
    std::string tail;
    bool first = true;
    while (std::getline(fields, field, '-')) {
        if (!first) {
            tail += field;
        }
        first = false;
    }
    return tail;
}

bool isIpv4Address(const std::string& Text, bool Debug) {
    in_addr v4{};
    if (inet_pton(AF_INET, Text.c_str(), &v4) == 1) {
        if (Debug) {
            syslog(LOG_DEBUG, "Ipset: %s is an IPv4 address", Text.c_str());
        }
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, Text.c_str(), &v6) == 1) {
        if (Debug) {
            syslog(LOG_DEBUG, "Ipset: %s is an IPv6 address", Text.c_str());
        }
        return false;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "Ipset: %s is not an IPv4/v6 address", Text.c_str());
    }
    throw std::runtime_error("Not an IP address " + Text);
}

#ifdef VORNEL_IPTABLES
ipset_session* do_ipset_session_init() {
    return ipset_session_init(nullptr, nullptr);
}
#endif
