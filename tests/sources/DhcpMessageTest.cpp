/*
 * Checks how readDhcpMessage turns the octets of a DHCP message into fields, and what it reports
 * when it can't. Well-formed messages come from libtins through dhcpOf, so the reader is measured
 * against an independent writer. Malformed or unusual ones are put together octet by octet with
 * rawDhcp, because a library wouldn't write them. Each test runs a table of cases and names the
 * failing row through SCOPED_TRACE; a new case is a new row.
 */
#include "sources/DhcpMessage.h"

#include <gtest/gtest.h>
#include <tins/dhcp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

/// A BOOTREQUEST for 02:00:00:00:00:20 with its options, as libtins writes it.
Bytes dhcpOf(std::optional<uint8_t> type, const std::string& yiaddr,
             std::optional<std::string> hostname, std::optional<std::string> vendor) {
    Tins::DHCP dhcp;
    dhcp.opcode(Tins::BootP::BOOTREQUEST);
    dhcp.htype(1);
    dhcp.hlen(6);
    dhcp.chaddr(Tins::HWAddress<6>("02:00:00:00:00:20"));
    dhcp.yiaddr(Tins::IPv4Address(yiaddr));
    if (type) {
        // Added as a raw option, so a row can give any type octet or leave the option out
        // altogether.
        dhcp.add_option(Tins::DHCP::option(Tins::DHCP::DHCP_MESSAGE_TYPE, 1, &*type));
    }
    if (hostname) {
        dhcp.hostname(*hostname);
    }
    if (vendor) {
        // Built from the string's iterators, so its length counts and a zero octet inside doesn't
        // cut it short.
        dhcp.add_option(Tins::DHCP::option(Tins::DHCP::VENDOR_CLASS_IDENTIFIER, vendor->begin(),
                                           vendor->end()));
    }
    // Writes the end option, so it has to follow the others.
    dhcp.end();
    return dhcp.serialize();
}

/// The fixed BOOTP header with the magic cookie, then Options octets as given.
Bytes rawDhcp(const Bytes& options) {
    // 240 is the 236 octets of fixed fields plus the 4 of the cookie. The client's address starts
    // at octet 28, so 28 and 33 set the first and last octets of 02:00:00:00:00:20. Hardware type
    // and length stay 0, which the reader has to accept.
    Bytes message(240, 0);
    message[0] = 1;
    message[28] = 0x02;
    message[33] = 0x20;
    message[236] = 99;
    message[237] = 130;
    message[238] = 83;
    message[239] = 99;
    message.insert(message.end(), options.begin(), options.end());
    return message;
}

TEST(DhcpMessageTest, ReadsWhatLibtinsWrote) {
    struct Case {
        std::string name;
        std::optional<uint8_t> type;
        std::string yiaddr;
        std::optional<std::string> hostname;
        std::optional<std::string> vendor;
        bool describesClient;
    };
    // Types 1, 3, 5 and 8 describe the client; an OFFER (2) or a message without a type doesn't,
    // though both are read without a drop. The explicit lengths matter: "udhcp\0 1" is 5 + 1 + 2 =
    // 8 octets and would otherwise end at the zero.
    const std::vector<Case> cases = {
        {"DISCOVER without host name", 1, "0.0.0.0", std::nullopt, "android-dhcp-13", true},
        {"ACK with the lease", 5, "192.168.50.23", "phone", std::nullopt, true},
        {"REQUEST with a 20-octet vendor class", 3, "0.0.0.0", "cam", "0123456789abcdefghij", true},
        {"vendor class with a zero octet", 8, "0.0.0.0", std::nullopt, std::string("udhcp\0 1", 8),
         true},
        {"host name that is no UTF-8", 3, "0.0.0.0", std::string("cam\xff", 4), std::nullopt, true},
        {"OFFER", 2, "192.168.50.23", std::nullopt, std::nullopt, false},
        {"BOOTP without a type", std::nullopt, "0.0.0.0", "old", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes wire = dhcpOf(c.type, c.yiaddr, c.hostname, c.vendor);
        const DhcpMessage message = readDhcpMessage(wire);
        ASSERT_TRUE(message.ok()) << dhcpDropName(message.Drop);
        // A message without the type option reads as type 0.
        EXPECT_EQ(message.Type, c.type.value_or(0));
        EXPECT_EQ(message.yiaddrText(), c.yiaddr);
        EXPECT_EQ(message.Chaddr, (std::array<uint8_t, 6>{2, 0, 0, 0, 0, 0x20}));
        EXPECT_EQ(message.Hostname, c.hostname.value_or(""));
        EXPECT_EQ(message.Vendor, c.vendor.value_or(""));
        EXPECT_EQ(message.describesClient(), c.describesClient);
    }
}

TEST(DhcpMessageTest, DropsWhatItCannotReadWhole) {
    struct Case {
        std::string name;
        Bytes wire;
        DhcpDrop drop;
    };
    const Bytes bare = rawDhcp({});
    Bytes noCookie = rawDhcp({53, 1, 3, 255});
    // Spoils only the last cookie octet and leaves the options valid, so nothing but the cookie
    // can cause the drop.
    noCookie[239] = 0;
    // In the first truncated row the host name claims 64 octets where 3 remain. In the last, "cam"
    // is complete, but option 60 then claims 9 with 1 left.
    const std::vector<Case> cases = {
        {"empty", {}, DhcpDrop::Short},
        {"one octet short of the cookie", Bytes(bare.begin(), bare.end() - 1), DhcpDrop::Short},
        {"no magic cookie", noCookie, DhcpDrop::BadCookie},
        {"option length past the end", rawDhcp({53, 1, 3, 12, 64, 'a', 'b', 'c'}),
         DhcpDrop::TruncatedOption},
        {"option code without its length", rawDhcp({53, 1, 3, 12}), DhcpDrop::TruncatedOption},
        {"host name read before a fault", rawDhcp({12, 3, 'c', 'a', 'm', 60, 9, 'x'}),
         DhcpDrop::TruncatedOption},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DhcpMessage message = readDhcpMessage(c.wire);
        EXPECT_EQ(message.Drop, c.drop);
        // A dropped message carries nothing it had read.
        EXPECT_EQ(message.Hostname, "");
        // Two of the truncated rows hold a complete type 3 ahead of the fault, and it must not
        // show either.
        EXPECT_EQ(message.Type, 0);
    }
}

TEST(DhcpMessageTest, OptionsAreWalkedByTheirLengths) {
    struct Case {
        std::string name;
        Bytes options;
        uint8_t type;
        std::string hostname;
    };
    // A pad (0) is a single octet without a length. In the row with repeats, "a" and 3 win over
    // the later "b" and 2. In the last row option 43 spans 4 octets, so the walk jumps over 12, 2,
    // 'n', 'o' and lands on 53, which gives type 8.
    const std::vector<Case> cases = {
        {"pads between options", {0, 0, 53, 1, 5, 0, 12, 2, 'o', 'k', 255}, 5, "ok"},
        {"no end option", {53, 1, 1, 12, 2, 'o', 'k'}, 1, "ok"},
        {"nothing read after the end option", {53, 1, 1, 255, 12, 2, 'n', 'o'}, 1, ""},
        {"the first instance counts", {12, 1, 'a', 12, 1, 'b', 53, 1, 3, 53, 1, 2}, 3, "a"},
        {"a type of two octets is no type", {53, 2, 3, 3}, 0, ""},
        // The name's octets lie inside another option's data: never read as an option.
        {"option data that looks like an option", {43, 4, 12, 2, 'n', 'o', 53, 1, 8}, 8, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DhcpMessage message = readDhcpMessage(rawDhcp(c.options));
        // None of these rows is a fault: a missing end option or a type of the wrong length still
        // leaves a readable message.
        ASSERT_TRUE(message.ok());
        EXPECT_EQ(message.Type, c.type);
        EXPECT_EQ(message.Hostname, c.hostname);
    }
}

}  // namespace
