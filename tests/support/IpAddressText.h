#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "sources/FrameParser.h"

namespace vornel::test {

/// The address value of an IPv4 or IPv6 address in text (IPv6 when it holds a ':'); the test
/// fails when the text is no address.
inline IpAddressValue addressOf(const std::string& text) {
    IpAddressValue value;
    value.Ipv6 = text.find(':') != std::string::npos;
    EXPECT_EQ(inet_pton(value.Ipv6 ? AF_INET6 : AF_INET, text.c_str(), value.Octets.data()), 1)
        << text;
    return value;
}

}  // namespace vornel::test
