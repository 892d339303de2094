#include "sources/FlowTrack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <tins/exceptions.h>
#include <tins/ip_address.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "base/DropCounters.h"
#include "sources/ConntrackFlow.h"

namespace {

constexpr const char* kConntrackFile = "/proc/net/nf_conntrack";
/// How many buffer overruns one readiness reads past before it returns to the loop.
constexpr int kMaxLostRounds = 8;
/// The socket's receive buffer: room for some ten thousand events, so that a burst of new
/// connections while the loop is busy elsewhere is not lost. The kernel charges it only while
/// events wait in it.
constexpr int kReceiveBuffer = 2 << 20;

[[noreturn]] void throwSystemError(int error, const char* what) {
    throw std::system_error(error, std::system_category(), what);
}

/// Hands a flow to the cache; Prefix is the class name as the debug line spells it.
void recordFlow(HostCache& cache, const ConntrackFlow& flow, const char* prefix) {
    const std::string source = flow.Source.str();
    const std::string destination = flow.Destination.str();
    if (cache.Debug) {
        syslog(LOG_DEBUG, "%s: matched %s:%u - %s:%u %u exp %u", prefix, source.c_str(),
               flow.SourcePort, destination.c_str(), flow.DestinationPort, flow.Protocol,
               flow.Timeout);
    }
    cache.AddFlow(source, flow.SourcePort, destination, flow.DestinationPort, flow.Protocol,
                  flow.Timeout);
}

/// Tells the cache that a connection ended.
void forgetFlow(HostCache& cache, const ConntrackFlow& flow) {
    const std::string source = flow.Source.str();
    const std::string destination = flow.Destination.str();
    if (cache.Debug) {
        syslog(LOG_DEBUG, "Flowtrack: destroyed %s:%u - %s:%u %u", source.c_str(), flow.SourcePort,
               destination.c_str(), flow.DestinationPort, flow.Protocol);
    }
    cache.RemoveFlow(source, flow.SourcePort, destination, flow.DestinationPort, flow.Protocol);
}

/// Owns a conntrack handle or filter while Open builds it, so that a failure half-way
/// releases what was made.
struct HandleCloser {
    void operator()(nfct_handle* handle) const { nfct_close(handle); }
};
struct FilterDestroyer {
    void operator()(nfct_filter* filter) const { nfct_filter_destroy(filter); }
};
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

FlowTrack::FlowTrack(HostCache& cache, Config& conf, bool debug, std::set<std::string> localIps)
    : Cache(cache), Conf(conf), Debug(debug), LocalIps(std::move(localIps)) {
    if (Debug) {
        syslog(LOG_DEBUG, "FlowTrack: constructing instance");
    }
}

FlowTrack::~FlowTrack() {
    Close();
    if (Conf.Debug) {
        syslog(LOG_DEBUG, "FlowTrack: destructing instance");
    }
}

int FlowTrack::getFileHandle() {
    if (UseNfct) {
        return NfctHandle != nullptr ? nfct_fd(NfctHandle) : -1;
    }
    return ConntrackFile != nullptr ? fileno(ConntrackFile) : -1;
}

bool FlowTrack::processEvent(epoll_event& /*event*/) {
    if (UseNfct) {
        if (NfctHandle == nullptr) {
            return true;
        }
        // The socket is non-blocking and netfilter_cb asks for more after every event, so
        // this reads until the socket is empty; that end shows as EAGAIN and is not an error.
        // ENOBUFS says the kernel dropped events because the socket's buffer was full: they
        // are counted as lost and reading goes on with what is queued behind the gap. A few
        // such rounds per readiness at most, so that a flood cannot hold the loop here.
        int result = 0;
        for (int round = 0; round < kMaxLostRounds; ++round) {
            result = nfct_catch(NfctHandle);
            const int error = errno;
            if (result >= 0 || error == EAGAIN || error == EWOULDBLOCK) {
                break;
            }
            if (error == ENOBUFS) {
                DropCounters::bump("conntrack.overruns");
                continue;
            }
            syslog(LOG_ERR, "nfct_catch: %s ", strerror(error));
            break;
        }
        countDroppedEvents();
        if (Conf.DebugFlowTrack) {
            // Formatted only for the debug line: every wake-up of the loop passes here.
            char when[20] = "";
            const time_t now = time(nullptr);
            tm local{};
            if (localtime_r(&now, &local) != nullptr) {
                // The locale's own date and time; a two-digit year is fine for a debug line.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
                strftime(when, sizeof when, "%x %X", &local);
#pragma GCC diagnostic pop
            }
            syslog(LOG_DEBUG, "Conntrack event read at %s with status %d", when, result);
        }
    } else {
        readTable(kLinesPerRead);
    }
    return true;
}

void FlowTrack::countDroppedEvents() {
    DropCounters::add("conntrack.lost", Drops.take(nfct_fd(NfctHandle)));
}

int FlowTrack::Open(std::string /*Interface*/, unsigned int /*Parameter*/) {
    if (Debug) {
        syslog(LOG_DEBUG, "FlowTrack: open");
    }

    struct stat status {};
    if (Conf.UseNfConntrack && stat(kConntrackFile, &status) == 0) {
        if (Debug) {
            syslog(LOG_DEBUG, "FlowTrack: /proc/net/nf_conntrack exists, using it");
        }
        std::unique_ptr<FILE, FileCloser> file(fopen(kConntrackFile, "r"));
        if (file) {
            int flags = fcntl(fileno(file.get()), F_GETFL);
            if (flags < 0) {
                flags = 0;
            }
            if (fcntl(fileno(file.get()), F_SETFL, flags | O_NONBLOCK) < 0) {
                const int error = errno;
                syslog(LOG_ERR, "FlowTrack: Set O_NONBLOCK on conntrack log file");
                throwSystemError(error, "FlowTrack: Set O_NONBLOCK on conntrack log file");
            }
            ConntrackFile = file.release();
            UseNfct = false;
            TableAtEnd = false;
            InLongLine = false;
            return 0;
        }
    }

    UseNfct = true;
    if (Debug) {
        syslog(LOG_DEBUG, "FlowTrack: Opening NFCT");
    }
    std::unique_ptr<nfct_handle, HandleCloser> handle(nfct_open(
        CONNTRACK,
        NF_NETLINK_CONNTRACK_NEW | NF_NETLINK_CONNTRACK_UPDATE | NF_NETLINK_CONNTRACK_DESTROY));
    if (!handle) {
        const int error = errno;
        syslog(LOG_ERR, "FlowTrack: nfct_open");
        throwSystemError(error, "FlowTrack: nfct_open");
    }
    const int fd = nfct_fd(handle.get());
    const int on = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_BROADCAST_ERROR, &on, sizeof on);
    // NETLINK_NO_ENOBUFS stays off: an overrun of the socket's buffer must show as ENOBUFS,
    // so that processEvent counts the events lost.
    // As root the buffer may exceed net.core.rmem_max; otherwise the kernel caps it there.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    // Every readiness is drained in full (see processEvent), so reading must never block.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        flags = 0;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int error = errno;
        syslog(LOG_ERR, "FlowTrack: Set O_NONBLOCK on conntrack socket");
        throwSystemError(error, "FlowTrack: Set O_NONBLOCK on conntrack socket");
    }

    std::unique_ptr<nfct_filter, FilterDestroyer> filter(nfct_filter_create());
    if (!filter) {
        const int error = errno;
        syslog(LOG_ERR, "nfct_create_filter");
        throwSystemError(error, "nfct_create_filter");
    }
    nfct_filter_add_attr_u32(filter.get(), NFCT_FILTER_L4PROTO, IPPROTO_UDP);
    nfct_filter_add_attr_u32(filter.get(), NFCT_FILTER_L4PROTO, IPPROTO_TCP);
    // TCP only once established; UDP has no state to wait for.
    const nfct_filter_proto established = {IPPROTO_TCP, TCP_CONNTRACK_ESTABLISHED};
    nfct_filter_add_attr(filter.get(), NFCT_FILTER_L4PROTO_STATE, &established);

    // Traffic from or to the router itself or a whitelisted address never reaches us.
    std::unordered_set<std::string> excluded = Conf.WhitelistedIpv4Addresses;
    for (const std::string& address : LocalIps) {
        try {
            static_cast<void>(Tins::IPv4Address(address));
            excluded.insert(address);
        } catch (const Tins::invalid_address&) {
            // IPv6 and other texts have no place in the IPv4 filter.
        }
    }
    for (const std::string& address : excluded) {
        const nfct_filter_ipv4 entry = {ntohl(inet_addr(address.c_str())), 0xffffffff};
        nfct_filter_set_logic(filter.get(), NFCT_FILTER_SRC_IPV4, NFCT_FILTER_LOGIC_NEGATIVE);
        nfct_filter_add_attr(filter.get(), NFCT_FILTER_SRC_IPV4, &entry);
        nfct_filter_set_logic(filter.get(), NFCT_FILTER_DST_IPV4, NFCT_FILTER_LOGIC_NEGATIVE);
        nfct_filter_add_attr(filter.get(), NFCT_FILTER_DST_IPV4, &entry);
    }
    const nfct_filter_ipv6 loopback = {{0, 0, 0, 1},
                                       {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}};
    nfct_filter_set_logic(filter.get(), NFCT_FILTER_SRC_IPV6, NFCT_FILTER_LOGIC_NEGATIVE);
    nfct_filter_add_attr(filter.get(), NFCT_FILTER_SRC_IPV6, &loopback);

    if (nfct_filter_attach(fd, filter.get()) == -1) {
        const int error = errno;
        syslog(LOG_ERR, "nfct_filter_attach");
        throwSystemError(error, "nfct_filter_attach");
    }
    nfct_callback_register(handle.get(), NFCT_T_ALL, netfilter_cb, &Cache);

    if (NfctFilter != nullptr) {
        nfct_filter_destroy(NfctFilter);
    }
    NfctFilter = filter.release();
    NfctHandle = handle.release();
    Drops = SocketDrops();  // a new socket counts from 0
    if (Debug) {
        syslog(LOG_DEBUG, "FlowTrack: open competed succesfully");
    }
    return 0;
}

bool FlowTrack::Close() {
    if (NfctFilter != nullptr) {
        nfct_filter_destroy(NfctFilter);
        NfctFilter = nullptr;
    }
    if (!UseNfct) {
        if (ConntrackFile == nullptr) {
            syslog(LOG_WARNING, "FlowTrack: Closing closed conntrack file pointer");
            return false;
        }
        if (Conf.DebugFlowTrack) {
            syslog(LOG_DEBUG, "FlowTrack: Closing conntrack file pointer");
        }
        const int result = fclose(ConntrackFile);
        ConntrackFile = nullptr;
        return result != 0;
    }
    if (NfctHandle == nullptr) {
        syslog(LOG_WARNING, "FlowTrack: Closing closed conntrack handler");
        return false;
    }
    if (Conf.DebugFlowTrack) {
        syslog(LOG_DEBUG, "FlowTrack: Closing conntrack handler");
    }
    nfct_close(NfctHandle);
    NfctHandle = nullptr;
    return true;
}

void FlowTrack::releaseFileHandle() {
    if (NfctHandle != nullptr) {
        if (Conf.DebugFlowTrack) {
            syslog(LOG_DEBUG, "FlowTrack: Releasing conntrack handler");
        }
        nfct_close(NfctHandle);
        NfctHandle = nullptr;
    }
    if (NfctFilter != nullptr) {
        nfct_filter_destroy(NfctFilter);
        NfctFilter = nullptr;
    }
    if (ConntrackFile != nullptr) {
        if (Conf.DebugFlowTrack) {
            syslog(LOG_DEBUG, "FlowTrack: Releasing conntrack file pointer");
        }
        fclose(ConntrackFile);
        ConntrackFile = nullptr;
    }
}

int FlowTrack::parseLogLine() {
    if (ConntrackFile == nullptr) {
        return -1;
    }
    char line[kMaxLine];
    if (fgets(line, sizeof line, ConntrackFile) == nullptr) {
        return -1;
    }
    const size_t length = strcspn(line, "\n");
    const bool complete = line[length] == '\n' || feof(ConntrackFile) != 0;
    line[length] = '\0';
    if (InLongLine) {
        InLongLine = !complete;  // a piece of the line's tail: not a line of its own
        return 0;
    }
    if (!complete) {
        DropCounters::bump("conntrack.line-too-long");
        InLongLine = true;
    }
    const Parsed<ConntrackFlow> flow = parseConntrackLine(line);
    if (!flow.ok()) {
        DropCounters::bump(flow.Drop);
        if (Cache.Debug) {
            syslog(LOG_DEBUG, "FlowTrack: not matched %s", line);
        }
        return 0;
    }
    recordFlow(Cache, flow.Value, "FlowTrack");
    return 0;
}

bool FlowTrack::readTable(size_t MaxLines) {
    if (UseNfct || ConntrackFile == nullptr) {
        return false;
    }
    if (TableAtEnd) {
        // A seek to the start makes the kernel write the table afresh.
        rewind(ConntrackFile);
        TableAtEnd = false;
        InLongLine = false;
    }
    for (size_t read = 0; read < MaxLines; ++read) {
        if (parseLogLine() < 0) {
            TableAtEnd = true;
            return true;
        }
    }
    return false;
}

int netfilter_cb(enum nf_conntrack_msg_type Type, struct nf_conntrack* Conntrack, void* Data) {
    HostCache& cache = *static_cast<HostCache*>(Data);
    const bool destroyed = Type == NFCT_T_DESTROY;
    if (destroyed && !nfct_attr_is_set(Conntrack, ATTR_TIMEOUT)) {
        // The kernel sends no time-out with the end of a connection; it has none left.
        nfct_set_attr_u32(Conntrack, ATTR_TIMEOUT, 0);
    }
    const Parsed<ConntrackFlow> flow = conntrackFlowOf(Conntrack);
    if (!flow.ok()) {
        DropCounters::bump(flow.Drop);
        if (cache.Debug) {
            char text[1024] = "";
            nfct_snprintf(text, sizeof text, Conntrack, Type, NFCT_O_DEFAULT, NFCT_OF_TIME);
            syslog(LOG_DEBUG, "Flowtrack: not matched %s", text);
        }
        return NFCT_CB_CONTINUE;
    }
    // Nothing may be thrown through the library's C frames that called us.
    try {
        if (destroyed) {
            forgetFlow(cache, flow.Value);
            return NFCT_CB_CONTINUE;
        }
        recordFlow(cache, flow.Value, "Flowtrack");
    } catch (const std::exception&) {
        DropCounters::bump("conntrack.record-failed");
    }
    // Ask nfct_catch for the next event, so that one call empties the socket.
    return NFCT_CB_CONTINUE;
}
