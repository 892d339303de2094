#include "daemon/Daemon.h"

#include <curl/curl.h>
#include <malloc.h>
#include <net/if.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/DropCounters.h"
#include "daemon/FirewallCheck.h"
#include "daemon/ProcessFrame.h"
#ifdef VORNEL_IPTABLES
#include "profiles/IpsetEnforcer.h"
#endif

namespace {

/// Milliseconds from now until Due, within 0 and Limit: how long the loop may wait for it.
int millisecondsUntil(std::chrono::steady_clock::time_point Due, int Limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Due - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, Limit));
}

}  // namespace

Daemon::Daemon(std::string configFile, bool debug, bool daemonMode)
    : ConfigFile(std::move(configFile)), DaemonMode(daemonMode), config(debug) {}

Daemon::~Daemon() = default;

int Daemon::Run() {
    try {
        config.Load(ConfigFile);
    } catch (const std::exception& e) {
        Config::logLoadFailure(ConfigFile, e);
        std::cout << "Couldn't open, read or parse config file " << ConfigFile << ": " << e.what()
                  << std::endl;
        return EXIT_FAILURE;
    }
    try {
        startUp();
        runLoop();
    } catch (const std::exception& e) {
        syslog(LOG_CRIT, "Vornel: Stopping on error: %s", e.what());
        // The pid file this run wrote goes with it: nothing runs under that pid any more.
        if (WrotePidFile) {
            unlink(config.PidFile.c_str());
        }
        // In the foreground syslog has already copied the message to standard error.
        if (DaemonMode && !Detached) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        return EXIT_FAILURE;
    }
    shutDown();
    return EXIT_SUCCESS;
}

void Daemon::startUp() {
    StartTime = time(nullptr);
    Interfaces.emplace(config.LanInterfaces, config.WanInterfaces, config.DebugHostCache);
    if (DaemonMode) {
        Detached = daemonize(config);
    }
    remove_leftover_temporaries(config);
    write_pidfile(config.PidFile);
    WrotePidFile = true;

    const CURLcode curlStatus = curl_global_init(CURL_GLOBAL_ALL);
    if (curlStatus != CURLE_OK) {
        syslog(LOG_CRIT, "Vornel: Curl init failure: %d", static_cast<int>(curlStatus));
    }
    Uploads.clear();

    // The DNS cache file is read below, once the caps are in place.
    Hosts.emplace(*Interfaces, "", static_cast<uint32_t>(config.TrafficReportInterval),
                  config.FirewallRulesFile, config.FirewallBlockTraffic,
                  config.Debug && config.DebugHostCache);
    applyTableCaps();
    startFirewall();
    if (!config.DnsCacheFile.empty()) {
        Hosts->importDnsCache(config.DnsCacheFile);
    }
    Hosts->loadDeviceProfiles(config.DeviceProfilesFile);
    Hosts->ImportDeviceProfileMatches(config.MatchFile);
    releaseFreedHeap();
    Hosts->Whitelists_set(config.WhitelistedIpv4Addresses, config.WhitelistedIpv6Addresses,
                          config.WhitelistedMacAddresses);
    Hosts->DhcpServerAddresses = {config.DhcpServerAddresses.begin(),
                                  config.DhcpServerAddresses.end()};
    Hosts->setTrustedDnsServers(config.TrustedDnsServers);
    Hosts->UploadCopyFolder = config.UploadCopyFolder;

    EpollFd = epoll_create1(EPOLL_CLOEXEC);
    if (EpollFd < 0) {
        const int error = errno;
        syslog(LOG_CRIT, "Vornel: Can't create epoll instance");
        throw std::system_error(error, std::generic_category(), "epoll_create1");
    }
    setupSignalDescriptor();
    startDescriptionFetcher();
    openEventSources();
    openControlSocket();

    // Only now, with every privileged descriptor open.
    if (!config.User.empty() && !config.Group.empty()) {
        drop_process_privileges(config);
    }
    setDeadlines();
    Events.assign(kMaxEvents, epoll_event{});
}

void Daemon::setupSignalDescriptor() {
    SignalFd = setup_signal_fd(-1);
    if (SignalFd < 0) {
        const int error = errno;
        syslog(LOG_ERR, "Vornel: Setting up signal fd");
        throw std::system_error(error, std::generic_category(), "signalfd");
    }
    if (config.DebugEvents) {
        syslog(LOG_DEBUG, "Vornel: Signal FD is: %d", SignalFd);
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = SignalFd;
    if (epoll_ctl(EpollFd, EPOLL_CTL_ADD, SignalFd, &event) != 0) {
        const int error = errno;
        syslog(LOG_ERR, "Vornel: Can't add signal file handle to epoll");
        throw std::system_error(error, std::generic_category(), "epoll_ctl");
    }
    if (config.DebugEvents) {
        syslog(LOG_DEBUG, "Vornel: Signal file handle %d", SignalFd);
    }
}

void Daemon::openDiscoverySources() {
    // They join their groups and send their probes on the LAN interfaces only: with none
    // configured there is nowhere to discover devices, and they stay off.
    if (config.LanInterfaces.empty()) {
        syslog(LOG_WARNING,
               "Vornel: No LanInterfaces configured: SSDP, mDNS and WS-Discovery stay off");
        return;
    }
    Ssdp.emplace(*Hosts, config.Debug && config.DebugSsdp);
    Ssdp->Open("", 0);
    add_epoll_filehandle(EpollFd, Sources, *Ssdp);
    if (config.DebugEvents) {
        syslog(LOG_DEBUG, "Vornel: SSDP file handle %d", Ssdp->getFileHandle());
    }
    Recovery->watchDiscovery(*Ssdp, "SSDP");
    WsDiscoverySource.emplace(*Hosts, config.Debug && config.DebugWsDiscovery);
    WsDiscoverySource->Open("", 0);
    add_epoll_filehandle(EpollFd, Sources, *WsDiscoverySource);
    if (config.DebugEvents) {
        syslog(LOG_DEBUG, "Vornel: WS-Discovery file handle %d",
               WsDiscoverySource->getFileHandle());
    }
    Recovery->watchDiscovery(*WsDiscoverySource, "WS-Discovery");
    MdnsSource.emplace(*Hosts, config.Debug && config.DebugMdns);
    MdnsSource->Open("", 0);
    add_epoll_filehandle(EpollFd, Sources, *MdnsSource);
    if (config.DebugEvents) {
        syslog(LOG_DEBUG, "Vornel: mDNS file handle %d", MdnsSource->getFileHandle());
    }
    Recovery->watchDiscovery(*MdnsSource, "mDNS");
}

void Daemon::openEventSources() {
    Recovery.emplace(EpollFd, Sources);
    // The neighbour table first: every source after it reports addresses to be resolved.
    Neighbours.emplace(*Interfaces, config.Debug && config.DebugHostCache);
    Neighbours->Open("", 0);
    add_epoll_filehandle(EpollFd, Sources, *Neighbours);
    Hosts->Neighbours = &*Neighbours;
    Recovery->watchDiscovery(*Neighbours, "Neighbour table");
    // An interface in both lists is captured once.
    std::set<std::string> captured(config.LanInterfaces.begin(), config.LanInterfaces.end());
    captured.insert(config.WanInterfaces.begin(), config.WanInterfaces.end());
    for (const auto& name : captured) {
        auto snoop = std::make_unique<PacketSnoop>(*Hosts, config.Debug && config.DebugPacketSnoop);
        // An interface that is not there yet (a PPPoE link before the line is up) is captured
        // once it is: the start goes on without it, as the interface map does.
        if (if_nametoindex(name.c_str()) == 0) {
            Recovery->watchMissingCapture(*snoop, name);
            PacketSnoops.push_back(std::move(snoop));
            continue;
        }
        snoop->Open(name, 64);
        add_epoll_filehandle(EpollFd, Sources, *snoop);
        if (config.DebugEvents) {
            syslog(LOG_DEBUG, "Vornel: PacketSnoop for interface %s file handle %d", name.c_str(),
                   snoop->getFileHandle());
        }
        Recovery->watchCapture(*snoop);
        PacketSnoops.push_back(std::move(snoop));
    }
    applyTableCaps();  // the captures' stream caps
    openDiscoverySources();
    Flows.emplace(*Hosts, config, config.Debug && config.DebugFlowTrack, Hosts->LocalIpAddresses);
    Flows->Open("", 0);
    // The table file of file mode always polls readable: it is read on a timer instead.
    if (Flows->UseNfct) {
        add_epoll_filehandle(EpollFd, Sources, *Flows);
    }
    if (config.DebugEvents) {
        syslog(LOG_DEBUG, "Vornel: FlowTrack file handle %d", Flows->getFileHandle());
    }
    Recovery->watchConntrack(*Flows);
    ConntrackTableDue = std::chrono::steady_clock::now();
    openNftablesMonitor();
}

void Daemon::openNftablesMonitor() {
    if (Nftables == nullptr) {
        return;
    }
    NftablesEvents.emplace(
        Nftables->table(),
        [this](bool deleted) {
            if (deleted) {
                Nftables->noteOutsideDeletion();
            }
            EnforcementCheckDue = true;
        },
        config.Debug && config.DebugHostCache);
    NftablesEvents->OwnGeneration = [this](uint32_t generation) {
        return Nftables->isOwnGeneration(generation);
    };
    NftablesEvents->Open("", 0);
    add_epoll_filehandle(EpollFd, Sources, *NftablesEvents);
    if (config.DebugEvents) {
        syslog(LOG_DEBUG, "Vornel: nftables notifications file handle %d",
               NftablesEvents->getFileHandle());
    }
    Recovery->watchDiscovery(*NftablesEvents, "nftables notifications");
}

void Daemon::startDescriptionFetcher() {
    Fetcher.emplace(
        EpollFd, Hosts->LocalIpAddresses,
        [this](const DescriptionFetcher::Result& result) {
            if (result.Ok) {
                Hosts->applySsdpDescription(result.IpAddress, result.Location, result.Description);
            }
        },
        config.Debug && config.DebugSsdp);
    Hosts->RequestSsdpDescription = [this](const std::string& ip, const std::string& location) {
        Fetcher->request(ip, location);
    };
}

void Daemon::setDeadlines() {
    // rand() is never seeded: the jitter only spreads the timers apart.
    MatchDeadline = time(nullptr) + config.MatchInterval + rand() % 15;
    PruneDeadline = time(nullptr) + config.PruneInterval + rand() % 15;
    DeviceReportDeadline = time(nullptr) + config.DeviceReportInterval + rand() % 5;
    TrafficReportDeadline = time(nullptr) + config.TrafficReportInterval + rand() % 5;
    ProbeDeadline = 0;  // the first probe follows the first handled event
}

void Daemon::runLoop() {
    while (!Stopping) {
        if (config.DebugEvents) {
            syslog(LOG_DEBUG, "Vornel: Starting epoll event wait");
        }
        // A running description fetch wakes the loop when libcurl's timer is due, and so does
        // the next read of the conntrack table in file mode.
        int wait = Fetcher->waitMilliseconds(recoveryWait(conntrackTableWait()));
        if (Control) {
            wait = Control->waitMilliseconds(wait);
        }
        const int count = epoll_wait(EpollFd, Events.data(), kMaxEvents, wait);
        if (count < 0) {
            syslog(LOG_ERR, "Vornel: Epoll event wait error");
        }
        if (config.DebugEvents) {
            syslog(LOG_DEBUG, "Vornel: Received %d events", count);
        }
        // After a time-out or a failed wait neither the timers nor the uploads are looked at.
        for (int i = 0; i < count && !Stopping; ++i) {
            handleEvent(Events[i]);
            if (!Stopping) {
                collectFinishedUploads();
            }
        }
        if (!Stopping) {
            Fetcher->handleTimeout();
            // Lost sources are opened again only between rounds, so that no event left in this
            // round's batch can meet a descriptor number that a new socket has taken over.
            recoverSourcesWhenDue();
            readConntrackTable();
            if (EnforcementCheckDue) {
                EnforcementCheckDue = false;
                Hosts->repairEnforcement();
            }
            // The answers of this round reach the kernel sets together, one batch per set.
            Hosts->Allow.flush();
            if (Control) {
                Control->serveRound();  // the next slices of the control answers
            }
        }
    }
}

void Daemon::handleEvent(const epoll_event& event) {
    const int fd = event.data.fd;
    if (Control && Control->ownsDescriptor(fd)) {
        Control->handleEvent(fd, event.events);
        if (!Stopping) {
            runTimers();
        }
        return;
    }
    // libcurl's own sockets: an error or hang-up on one is the fetch's business.
    if (Fetcher->ownsDescriptor(fd)) {
        Fetcher->handleSocket(fd, event.events);
        if (!Stopping) {
            runTimers();
        }
        return;
    }
    if (event.events == 0 || (event.events & (EPOLLERR | EPOLLHUP)) != 0) {
        if (!isConntrackOverrun(event) && !isNftablesOverrun(event)) {
            handleErrorEvent(fd);
            return;
        }
    }
    if (config.DebugEvents) {
        syslog(LOG_DEBUG, "Vornel: Handling event for FD %d", fd);
    }
    if (fd == SignalFd) {
        handleSignalEvent();
    } else if (const auto source = Sources.find(fd); source != Sources.end()) {
        epoll_event copy = event;
        source->second->processEvent(copy);
    }
    if (!Stopping) {
        runTimers();
    }
}

bool Daemon::isConntrackOverrun(const epoll_event& event) {
    // The kernel reports an overrun of the conntrack socket's buffer as a socket error: the
    // socket is fine, and reading it counts the loss and goes on with what is queued.
    return Flows && Flows->UseNfct && event.data.fd == Flows->getFileHandle() &&
           (event.events & EPOLLERR) != 0 && (event.events & EPOLLHUP) == 0;
}

bool Daemon::isNftablesOverrun(const epoll_event& event) {
    return NftablesEvents && event.data.fd == NftablesEvents->getFileHandle() &&
           (event.events & EPOLLERR) != 0 && (event.events & EPOLLHUP) == 0;
}

void Daemon::handleErrorEvent(int fd) {
    syslog(LOG_ERR, "Vornel: Epoll event error for FD %d", fd);
    Recovery->handleError(fd);
}

void Daemon::recoverSourcesWhenDue() {
    // An interface that appeared, went or changed its state: a lost capture may be opened now
    // rather than at the next prune. An address that came or went (a renumbered LAN): the
    // devices' addresses on a new prefix are the LAN's from now on, not in an hour.
    // Both take the same turn; both marks are taken.
    const bool linkChange = Neighbours->takeLinkChange();
    const bool addressChange = Neighbours->takeAddressChange();
    if (linkChange || addressChange) {
        InterfaceChangePending = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (InterfaceChangePending && now - LastRecovery >= kLinkRecoverySpacing) {
        RecoveryDue = true;
    }
    if (RecoveryDue) {
        InterfaceChangePending = false;
        LastRecovery = now;
        recoverSources();
    }
}

void Daemon::recoverSources() {
    RecoveryDue = false;
    const std::vector<InterfaceMap::Change> changes = Interfaces->refresh();
    // The router's own addresses and LAN subnets follow the interfaces (a PPPoE reconnect
    // brings a new WAN address); conntrack's filter takes them at its next opening.
    Hosts->getInterfaceIpAddresses();
    Flows->LocalIps = Hosts->LocalIpAddresses;
    // The discovery sockets take datagrams from the LAN subnets as they are now.
    if (Ssdp) {
        Ssdp->Lan.refresh();
        MdnsSource->Lan.refresh();
        WsDiscoverySource->Lan.refresh();
    }
    std::string lansBack;
    for (const auto& change : changes) {
        if (change.Lan && change.NewIndex != 0) {
            lansBack += (lansBack.empty() ? "" : ", ") + change.Name;
            LansAwaitingProbe.insert(change.Name);
        }
    }
    if (!lansBack.empty() && Ssdp) {
        // Their memberships went with the old interface: join the groups on the new index.
        const bool ssdp = Recovery->reopen(*Ssdp);
        const bool mdns = Recovery->reopen(*MdnsSource);
        if (ssdp && mdns) {
            syslog(LOG_NOTICE, "Vornel: SSDP and mDNS rejoined their groups on %s",
                   lansBack.c_str());
        }
        // WS-Discovery joins no group: its probes go out of the LAN indexes of the map, and
        // its filter was read above.
    }
    // The devices of a LAN that came back answer a probe at once, not in an hour; but an
    // interface is made down (a bridge, a veth), and a probe sent before it is up is lost.
    for (auto lan = LansAwaitingProbe.begin(); lan != LansAwaitingProbe.end();) {
        if (InterfaceMap::isUp(*lan)) {
            ProbeDeadline = 0;
            lan = LansAwaitingProbe.erase(lan);
        } else {
            ++lan;
        }
    }
    Recovery->retryLost();
}

void Daemon::readConntrackTable() {
    if (Flows->UseNfct || Flows->getFileHandle() < 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < ConntrackTableDue) {
        return;
    }
    // A table larger than one read is read on in the next round, after that round's events.
    const bool whole = Flows->readTable(FlowTrack::kLinesPerRead);
    ConntrackTableDue = whole ? now + std::chrono::seconds(FlowTrack::kTableInterval) : now;
}

int Daemon::recoveryWait(int Milliseconds) const {
    return InterfaceChangePending
               ? millisecondsUntil(LastRecovery + kLinkRecoverySpacing, Milliseconds)
               : Milliseconds;
}

int Daemon::conntrackTableWait() {
    if (Flows->UseNfct || Flows->getFileHandle() < 0) {
        return kWaitMilliseconds;
    }
    return millisecondsUntil(ConntrackTableDue, kWaitMilliseconds);
}

void Daemon::handleSignalEvent() {
    if (config.DebugEvents) {
        syslog(LOG_DEBUG, "Processing signal event");
    }
    // The descriptor is edge-triggered: every pending signal is read now, in order, or it
    // would wait unseen until some later signal arrives.
    while (!Stopping) {
        signalfd_siginfo info{};
        const ssize_t length = read(SignalFd, &info, sizeof info);
        if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (length < 0) {
            syslog(LOG_ERR, "Vornel: reading from signal event filehandle");
        } else if (static_cast<size_t>(length) != sizeof info) {
            syslog(LOG_ERR, "Vornel: Something wrong with reading from signal event filehandle");
        }
        handleSignal(info.ssi_signo);
        if (static_cast<size_t>(length) != sizeof info) {
            break;  // a descriptor that fails once would fail again
        }
    }
    if (!Stopping) {
        setup_signal_fd(SignalFd);
    }
}

void Daemon::handleSignal(uint32_t signal) {
    switch (signal) {
        case SIGTERM:
            Stopping = true;
            break;
        case SIGHUP:
            reloadConfiguration();
            break;
        case SIGUSR1:
            matchNow();
            DropCounters::logAll();  // every counter since the start, on demand
            break;
        case SIGUSR2:
            uploadNow();
            break;
        default:
            syslog(LOG_ERR, "Vornel: Got some unhandled signal: %zu", static_cast<size_t>(signal));
    }
}

void Daemon::reloadConfiguration() {
    syslog(LOG_INFO, "Vornel: Processing signal event SIGHUP");
    try {
        config.Load(ConfigFile);
    } catch (const std::exception& e) {
        Config::logLoadFailure(ConfigFile, e);
    }
    applyTableCaps();
    Hosts->loadDeviceProfiles(config.DeviceProfilesFile);  // also after a failed load
    // The reloaded profiles' sets, allow-list entries and rules at once: answers for their
    // names must reach them now, not after the next match run. Everything is sent again,
    // also what has not changed, so that a reload mends what someone else flushed.
    Hosts->Allow.resendAll(Hosts->DeviceProfileMap);
    Hosts->updateDeviceProfileMatchesDnsData();
    Hosts->writeIptables();
    Hosts->DhcpServerAddresses = {config.DhcpServerAddresses.begin(),
                                  config.DhcpServerAddresses.end()};
    Hosts->setTrustedDnsServers(config.TrustedDnsServers);
    Hosts->UploadCopyFolder = config.UploadCopyFolder;
}

void Daemon::applyTableCaps() {
    Hosts->MaxHosts = config.MaxHosts;
    Hosts->MaxMatchedHosts = config.MaxMatchedHosts;
    Hosts->MaxIpMacEntries = config.MaxIpMacEntries;
    Hosts->setHostCaps(config.MaxDnsQueriesPerHost, config.MaxFlowsPerHost);
    Hosts->DnsIpv4Cache.MaxRecords = config.MaxDnsAddressRecords;
    Hosts->DnsIpv6Cache.MaxRecords = config.MaxDnsAddressRecords;
    Hosts->CnameCache.MaxRecords = config.MaxDnsCnameRecords;
    const size_t learnt = config.MaxLearntAddressesPerProfile;
    Hosts->MaxLearntAddresses = learnt == 0 || learnt > DeviceProfile::kMaxLearntAddresses
                                    ? DeviceProfile::kMaxLearntAddresses
                                    : learnt;
    for (const auto& [uuid, profile] : Hosts->DeviceProfileMap) {
        profile->MaxLearntAddresses = Hosts->MaxLearntAddresses;
    }
    const size_t budget = config.TcpReassemblyBytes == 0 ? SIZE_MAX : config.TcpReassemblyBytes;
    for (const auto& snoop : PacketSnoops) {
        snoop->MaxStreams = config.MaxTcpStreams;
        snoop->Budget->Limit = budget;
        snoop->Budget->ShareLimit = budget / 8;
    }
}

void Daemon::startFirewall() {
    const bool debug = config.Debug && config.DebugHostCache;
    // Before the backend is made: libnftables ends the process if its socket does not open.
    if (const std::string missing =
            FirewallCheck::missing(config.FirewallBackend, config.FirewallRulesFile);
        !missing.empty()) {
        throw std::runtime_error("FirewallBackend " + config.FirewallBackend +
                                 " cannot enforce here: " + missing);
    }
    if (config.FirewallBackend == "nftables") {
        auto nftables = std::make_unique<NftablesEnforcer>("vornel", debug);
        Nftables = nftables.get();
        Hosts->setFirewall(std::move(nftables));
    } else {
#ifdef VORNEL_IPTABLES
        Hosts->setFirewall(std::make_unique<IpsetEnforcer>(config.FirewallRulesFile, debug));
#endif
    }
    syslog(LOG_INFO, "Vornel: Enforcing the allow-lists with %s", Hosts->firewall()->name());
}

void Daemon::releaseFreedHeap() {
    // Reading and writing the state files builds whole JSON documents, far more heap than what
    // stays in use afterwards: give the rest back to the system rather than keep it until the
    // next write.
    malloc_trim(0);
}

void Daemon::matchNow() {
    syslog(LOG_INFO, "Vornel: Processing signal event SIGUSR1");
    runMatch();
    MatchDeadline = time(nullptr) + config.MatchInterval;
    Hosts->ExportDeviceProfileMatches(config.MatchFile, false);
    Hosts->ExportDeviceProfileMatches(config.DumpFile, true);
    Hosts->exportDnsCache(config.DnsCacheFile);
    releaseFreedHeap();
}

void Daemon::uploadNow() {
    syslog(LOG_INFO, "Vornel: Processing signal event SIGUSR2");
    runMatch();
    // With an interval of 0 the report is still built, but not sent.
    Hosts->UploadDeviceStats(Uploads, config.ClientApiCertFile, config.ClientApiKeyFile,
                             config.DeviceReportInterval != 0);
    noteUploads(kDeviceReportPath);
    Hosts->UploadTrafficStats(Uploads, config.TrafficReportInterval, config.ReportTrafficToRfc1918,
                              config.ClientApiCertFile, config.ClientApiKeyFile,
                              config.TrafficReportInterval != 0);
    noteUploads(kTrafficReportPath);
    DeviceReportDeadline = time(nullptr) + config.DeviceReportInterval;
    TrafficReportDeadline = time(nullptr) + config.TrafficReportInterval;
}

void Daemon::runTimers() {
    const time_t now = time(nullptr);
    if (now > MatchDeadline) {
        runMatch();
        MatchDeadline = time(nullptr) + config.MatchInterval;
        Hosts->ExportDeviceProfileMatches(config.MatchFile, false);
        Hosts->ExportDeviceProfileMatches(config.DumpFile, true);
        releaseFreedHeap();
    }
    if (config.DeviceReportInterval > 0 && now > DeviceReportDeadline) {
        Hosts->UploadDeviceStats(Uploads, config.ClientApiCertFile, config.ClientApiKeyFile, true);
        noteUploads(kDeviceReportPath);
        DeviceReportDeadline = now + config.DeviceReportInterval;
    }
    if (config.TrafficReportInterval > 0 && now > TrafficReportDeadline) {
        if (config.DebugEvents) {
            syslog(LOG_DEBUG, "Vornel: Starting traffic upload");
        }
        Hosts->UploadTrafficStats(Uploads, config.TrafficReportInterval,
                                  config.ReportTrafficToRfc1918, config.ClientApiCertFile,
                                  config.ClientApiKeyFile, true);
        noteUploads(kTrafficReportPath);
        TrafficReportDeadline = now + config.TrafficReportInterval;
    }
    if (now > PruneDeadline) {
        if (config.DebugEvents) {
            syslog(LOG_DEBUG, "Vornel: Starting prune");
        }
        Hosts->Prune(false);
        for (const auto& snoop : PacketSnoops) {
            snoop->pruneTcpSnoopInstances(false);
            snoop->readCaptureStatistics();  // ring losses join the counter line below
        }
        // Dropped input is counted, never logged per packet; what moved is told once here.
        if (const std::string dropped = DropCounters::takeMovement(); !dropped.empty()) {
            syslog(LOG_NOTICE, "Vornel: Dropped input since the last prune: %s", dropped.c_str());
        }
        PruneDeadline = now + config.PruneInterval;
        RecoveryDue = true;  // lost sources are retried once this round's events are handled
    }
    if (config.WsDiscoveryProbeInterval > 0 && now > ProbeDeadline) {
        if (config.DebugEvents) {
            syslog(LOG_DEBUG, "Vornel: Starting WS-Discovery Probe");
        }
        // A socket the loop closed after an error event is not probed on.
        if (WsDiscoverySource && WsDiscoverySource->getFileHandle() >= 0) {
            WsDiscoverySource->Probe();
        }
        ProbeDeadline = now + config.WsDiscoveryProbeInterval;
    }
}

void Daemon::noteUploads(const char* Path) {
    UploadPaths.resize(Uploads.size(), Path);
}

void Daemon::collectFinishedUploads() {
    UploadPaths.resize(Uploads.size(), "");
    for (auto upload = Uploads.begin(); upload != Uploads.end();) {
        if (upload->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ++upload;
            continue;
        }
        const auto path = UploadPaths.begin() + (upload - Uploads.begin());
        UploadResult& last = LastUploads[*path];
        UploadPaths.erase(path);
        // An upload's failure never ends the loop; the report is sent again at its next
        // interval.
        try {
            const unsigned int status = upload->get();
            last = {time(nullptr), status, ""};
            if (config.DebugHostCache) {
                syslog(LOG_DEBUG, "Vornel: Upload of data returned HTTP status %u", status);
            }
        } catch (const std::exception& e) {
            last = {time(nullptr), 0, e.what()};
            syslog(LOG_ERR, "Vornel: Upload of data failed: %s", e.what());
        }
        upload = Uploads.erase(upload);
    }
}

void Daemon::shutDown() {
    syslog(LOG_INFO, "Vornel: Processing signal event SIGTERM");
    Hosts->ExportDeviceProfileMatches(config.MatchFile, false);  // the dump is not written
    Hosts->exportDnsCache(config.DnsCacheFile);
    Hosts->Prune(false);
    if (Ssdp) {
        Ssdp->Close();
        WsDiscoverySource->Close();
    }
    for (const auto& snoop : PacketSnoops) {
        snoop->Close();
    }
    Flows->Close();  // the mDNS socket goes with the process
    Hosts->Neighbours = nullptr;
    Neighbours->Close();
    if (NftablesEvents) {
        NftablesEvents->Close();
    }
    Hosts->RequestSsdpDescription = nullptr;
    Fetcher.reset();  // running fetches end unheard
    Control.reset();  // its clients are closed unanswered
    close(EpollFd);
    close(SignalFd);
    EpollFd = SignalFd = -1;
    syslog(LOG_INFO, "Vornel: Exiting");
    closelog();
    unlink(config.PidFile.c_str());
    Events.clear();
    Events.shrink_to_fit();
    waitForRunningUploads();
    curl_global_cleanup();
}

void Daemon::waitForRunningUploads() {
    for (auto& upload : Uploads) {
        // A deferred upload has not started; it is dropped without running.
        if (upload.valid() &&
            upload.wait_for(std::chrono::seconds(0)) != std::future_status::deferred) {
            upload.wait();
        }
    }
    Uploads.clear();
    UploadPaths.clear();
}

void Daemon::runMatch() {
    const auto started = std::chrono::steady_clock::now();
    LastMatch.Matched = Hosts->Match();
    LastMatch.When = time(nullptr);
    LastMatch.Milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
}

void Daemon::openControlSocket() {
    if (config.ControlSocket.empty()) {
        return;
    }
    ControlServer::Access who;
    try {
        who = ControlServer::accessFor(config.User, config.Group, config.ControlSocketGroup);
        Answers.emplace(
            *Hosts, [this] { return statusDocument(); },
            [this] { return Hosts->firewall()->counterReader(); });
        Control.emplace(EpollFd,
                        [this](const ControlRequest& request) { return Answers->answer(request); });
        Control->Open(config.ControlSocket, who);
    } catch (const std::exception& e) {
        // The fence matters more than the questions: the daemon goes on without the socket.
        syslog(LOG_ERR, "Vornel: No control socket %s: %s", config.ControlSocket.c_str(), e.what());
        Control.reset();
        return;
    }
    syslog(LOG_INFO, "Vornel: Control socket %s", config.ControlSocket.c_str());
}

nlohmann::json Daemon::statusDocument() {
    const time_t now = time(nullptr);
    nlohmann::json sources = nlohmann::json::array();
    for (const auto& state : Recovery->states()) {
        nlohmann::json source = {{"Name", state.Label}, {"State", state.Lost ? "lost" : "open"}};
        if (state.Lost) {
            source["LostSince"] = state.LostSince;
            source["ReopenAttempts"] = state.Attempts;
            source["Reason"] = state.Reason;
        }
        sources.push_back(std::move(source));
    }
    // The rings' counters as they are now; reading them adds them to the named counters.
    nlohmann::json captures = nlohmann::json::array();
    for (const auto& snoop : PacketSnoops) {
        snoop->readCaptureStatistics();
        const std::string name = snoop->InterfaceName.empty() ? "all" : snoop->InterfaceName;
        captures.push_back({{"Interface", name},
                            {"Packets", DropCounters::get("capture." + name + ".packets")},
                            {"Drops", DropCounters::get("capture." + name + ".drops")}});
    }
    nlohmann::json interfaces = nlohmann::json::array();
    for (const auto& [map, role] :
         {std::pair{&Interfaces->LanMap, "lan"}, std::pair{&Interfaces->WanMap, "wan"}}) {
        for (const auto& [index, name] : *map) {
            interfaces.push_back({{"Name", name}, {"Role", role}, {"Index", index}});
        }
    }
    size_t matched = 0;
    for (const auto& [mac, host] : Hosts->HostMap) {
        matched += host->Uuid.empty() ? 0 : 1;
    }
    nlohmann::json lastUploads = nlohmann::json::object();
    for (const auto& [path, last] : LastUploads) {
        nlohmann::json upload = {{"When", last.When}, {"HttpStatus", last.Status}};
        if (!last.Error.empty()) {
            upload["Error"] = last.Error;
        }
        lastUploads[path.empty() ? "other" : path] = std::move(upload);
    }
    return {
        {"Version", VORNEL_VERSION},
        {"Pid", getpid()},
        {"StartedAt", StartTime},
        {"UptimeSeconds", now - StartTime},
        {"Backend", Hosts->firewall()->name()},
        {"BlockTraffic", config.FirewallBlockTraffic},
        {"ConfigFile", ConfigFile},
        {"Interfaces", std::move(interfaces)},
        {"Sources", std::move(sources)},
        {"Captures", std::move(captures)},
        {"Hosts", Hosts->HostMap.size()},
        {"MatchedHosts", matched},
        {"Profiles", Hosts->DeviceProfileMap.size()},
        {"LastMatch", LastMatch.When == 0 ? nlohmann::json(nullptr)
                                          : nlohmann::json{{"When", LastMatch.When},
                                                           {"Milliseconds", LastMatch.Milliseconds},
                                                           {"HostsMatched", LastMatch.Matched}}},
        {"LastUploads", std::move(lastUploads)},
        {"PendingUploads", Uploads.size()},
    };
}
