/*
 * Checks that a MacAddress built from text, from a number or from six bytes holds the same value
 * and prints it as upper-case, zero-padded pairs. Each text goes through both the constructor and
 * set(), so the two ways in are held to one set of rules, and text that fails must throw and leave
 * the earlier value alone. A default-constructed address and one built from zero are both invalid,
 * but their texts differ.
 */
#include "inventory/MacAddress.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(MacAddressTest, ParsesSixHexNumbersLikeScanf) {
    struct Case {
        std::string name;
        std::string text;
        uint64_t mac;
        std::string macString;
    };
    // The first number lands in the highest octet: "1:2:3:4:5:6" gives 0x010203040506. In the
    // long-number row, 0x123 is cut to 0x23.
    const std::vector<Case> cases = {
        {"lower-case letters", "aa:bb:cc:dd:ee:ff", 187723572702975u, "AA:BB:CC:DD:EE:FF"},
        {"one digit per number", "1:2:3:4:5:6", 0x010203040506u, "01:02:03:04:05:06"},
        {"octet order", "00:1a:2B:3c:4D:5e", 0x001A2B3C4D5Eu, "00:1A:2B:3C:4D:5E"},
        {"seventh number ignored", "00:11:22:33:44:55:66", 0x001122334455u, "00:11:22:33:44:55"},
        {"trailing text ignored", "02:00:00:00:00:10 eth0", 0x020000000010u, "02:00:00:00:00:10"},
        {"white space before each number skipped", " 1:\t2: 3:4:5:6", 0x010203040506u,
         "01:02:03:04:05:06"},
        {"only the low eight bits of a long number", "123:0ab:4:5:6:7", 0x23AB04050607u,
         "23:AB:04:05:06:07"},
        {"zero address", "00:00:00:00:00:00", 0, "00:00:00:00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MacAddress parsed(c.text);
        EXPECT_EQ(parsed.get(), c.mac);
        EXPECT_EQ(parsed.str(), c.macString);
        EXPECT_EQ(parsed.isValid(), c.mac != 0);

        // Starting from all 48 bits set means an octet that set() failed to replace would show up
        // as FF.
        MacAddress reset(uint64_t{0xFFFFFFFFFFFF});
        reset.set(c.text);
        EXPECT_EQ(reset.get(), c.mac);
        EXPECT_EQ(reset.str(), c.macString);
    }
}

TEST(MacAddressTest, RejectsTextWithoutSixNumbersAndKeepsValue) {
    // "00:11:22:33:44:" stops after its fifth separator and "00::11" has nothing between two
    // separators, so neither yields six numbers.
    const std::vector<std::string> texts = {
        "00:11:22:33:44",    "00-11-22-33-44-55",  "00:11:22:33:44:", "",
        "zz:11:22:33:44:55", "00::11:22:33:44:55",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(MacAddress{text}, std::runtime_error);

        // A nonzero start value exposes a failed parse that clears or partly overwrites the
        // address before it throws.
        MacAddress held(uint64_t{0x020000000010});
        try {
            held.set(text);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "PacketSnoop: invalid mac address format " + text);
        }
        EXPECT_EQ(held.get(), 0x020000000010u);
        EXPECT_EQ(held.str(), "02:00:00:00:00:10");
    }
}

TEST(MacAddressTest, ValueAndByteConstructorsAgreeWithText) {
    const std::array<uint8_t, 6> bytes = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const MacAddress fromBytes{std::span<const uint8_t, 6>(bytes)};
    const MacAddress fromValue(uint64_t{0x001A2B3C4D5E});
    for (const MacAddress* mac : {&fromBytes, &fromValue}) {
        EXPECT_EQ(mac->get(), 0x001A2B3C4D5Eu);
        EXPECT_EQ(mac->str(), "00:1A:2B:3C:4D:5E");
        EXPECT_TRUE(mac->isValid());
        EXPECT_EQ(MacAddress(mac->str()), *mac);
    }

    const MacAddress zero(uint64_t{0});
    EXPECT_EQ(zero.str(), "00:00:00:00:00:00");
    EXPECT_FALSE(zero.isValid());

    const MacAddress unset;
    EXPECT_EQ(unset.get(), 0u);
    EXPECT_EQ(unset.str(), "");
    EXPECT_FALSE(unset.isValid());
}

}  // namespace
