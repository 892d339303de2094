#pragma once

#include <string>

/// What a WS-Discovery answer told about a host.
struct WsDiscoveryHost {
    std::string IpAddress;  ///< sender of the answer
    std::string Types;      ///< text of the first wsd:Types element
    std::string XAddrs;     ///< text of the first wsd:XAddrs element

    bool operator==(const WsDiscoveryHost& other) const = default;
};
