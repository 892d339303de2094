#pragma once

#include <memory>
#include <string>

#include "daemon/iDeviceInfoSource.h"
#include "inventory/HostCache.h"
#include "sources/MdnsHost.h"
#include "sources/UdpSocket.h"

/// Listens to multicast DNS (group 224.0.0.251, UDP 5353) on the LAN interfaces and reports
/// what each responder's records say about it (service names, TXT os/hw/model/manufacturer/
/// admin URL) to the host cache. Takes datagrams of the LAN only (LanFilter); the rest count
/// as "mdns.not-from-lan". Never sends.
class Mdns : public iDeviceInfoSource {
public:
    static constexpr size_t kBufferSize = 10000;

    int Sock = -1;
    std::string InterfaceAddress;
    HostCache& Cache;
    bool Debug;
    LanFilter Lan;  ///< which datagrams are taken

    Mdns(HostCache& Cache, bool Debug);
    ~Mdns() override;
    Mdns(const Mdns&) = delete;
    Mdns& operator=(const Mdns&) = delete;

    int getFileHandle() override { return Sock; }
    bool processEvent(epoll_event& event) override;
    /// Binds UDP 5353 and joins the group on every LAN interface, on no other (none while the
    /// interface map has no LAN interface). Throws std::system_error on failure.
    int Open(std::string InterfaceAddress, unsigned int Parameter) override;
    bool Close() override;
    void releaseFileHandle() override;

    /// Parses one datagram of Length octets (parseMdnsMessage) into Host, keeping its
    /// IpAddress; false for a query. Throws std::runtime_error for malformed input, after
    /// bumping its drop counter.
    bool parseMessage(const std::shared_ptr<MdnsHost>& Host, const unsigned char* Data, int Length);
    /// Parses the data of one TXT record into Host (parseTxtData); throws std::runtime_error
    /// when a string overruns it.
    void parseTxtRr(const std::shared_ptr<MdnsHost>& Host, const std::string& Data);
};
