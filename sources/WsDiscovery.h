#pragma once

#include <memory>
#include <string>

#include "daemon/iDeviceInfoSource.h"
#include "inventory/HostCache.h"
#include "sources/UdpSocket.h"
#include "sources/WsDiscoveryHost.h"

/// Sends WS-Discovery probes (to 239.255.255.250, UDP 3702) out of each LAN interface and
/// reports the Types and XAddrs of every ProbeMatch answer to the host cache. Takes answers of
/// the LAN only (LanFilter); the rest count as "wsdiscovery.not-from-lan".
class WsDiscovery : public iDeviceInfoSource {
public:
    static constexpr size_t kBufferSize = 10000;
    /// Characters of a probe document.
    static constexpr size_t kProbeLength = 624;

    int Sock = -1;
    std::string InterfaceAddress;  ///< kept; not used
    HostCache& Cache;
    bool Debug;
    LanFilter Lan;  ///< which datagrams are taken

    WsDiscovery(HostCache& Cache, bool Debug);
    ~WsDiscovery() override;
    WsDiscovery(const WsDiscovery&) = delete;
    WsDiscovery& operator=(const WsDiscovery&) = delete;

    int getFileHandle() override { return Sock; }
    bool processEvent(epoll_event& event) override;
    /// Binds an ephemeral UDP port. Throws std::system_error on failure.
    int Open(std::string InterfaceAddress, unsigned int Parameter) override;
    bool Close() override;
    void releaseFileHandle() override;

    /// Sends one probe out of every LAN interface, never out of another; false when a send
    /// failed or there is no LAN interface. Throws std::logic_error before Open.
    bool Probe();
    /// The probe document, with a fresh random MessageID each time.
    static std::string probeMessage();

    /// Parses one answer of Length octets (parseWsDiscoveryMessage) into Host; true when Types
    /// or XAddrs was found.
    bool ParseWsDiscoveryMessage(const std::shared_ptr<WsDiscoveryHost>& Host,
                                 const unsigned char* Message, int Length);
};
