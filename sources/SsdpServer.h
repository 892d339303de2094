#pragma once

#include <memory>
#include <string>

#include "daemon/iDeviceInfoSource.h"
#include "inventory/HostCache.h"
#include "sources/SsdpHost.h"
#include "sources/UdpSocket.h"

/// Listens to SSDP announcements (group 239.255.255.250, UDP 1900) on the LAN interfaces and
/// reports each sender's SERVER, LOCATION and USER-AGENT headers to the host cache. Takes
/// datagrams of the LAN only (LanFilter); the rest count as "ssdp.not-from-lan". Never sends.
class SsdpServer : public iDeviceInfoSource {
public:
    static constexpr size_t kBufferSize = 10000;

    std::string InterfaceAddress;  ///< local address of the LAN joins; "" for the kernel's choice
    int Sock = -1;
    HostCache& Cache;
    bool Debug;
    LanFilter Lan;  ///< which datagrams are taken

    SsdpServer(HostCache& Cache, bool Debug);
    ~SsdpServer() override;
    SsdpServer(const SsdpServer&) = delete;
    SsdpServer& operator=(const SsdpServer&) = delete;

    int getFileHandle() override { return Sock; }
    /// Reads every waiting datagram; false after a receive error.
    bool processEvent(epoll_event& event) override;
    /// Binds UDP 1900 and joins the group on every LAN interface of the host cache's
    /// interface map, on no other (none while the map has no LAN interface). Throws
    /// std::system_error on failure.
    int Open(std::string InterfaceAddress, unsigned int Parameter) override;
    bool Close() override;
    void releaseFileHandle() override;

    /// Fills the record's header fields from Length octets of Data (parseSsdpHeaders); true
    /// when SERVER, LOCATION or USER-AGENT was found.
    bool ParseSsdpMessage(const std::shared_ptr<SsdpHost>& Host, const char* Data, int Length);
};
