// The bound on discovery texts: where a text is cut, never inside a UTF-8 character, and that
// every cut is counted.
#include "sources/DiscoveryText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/DropCounters.h"

namespace {

TEST(DiscoveryTextTest, CutsAtTheBoundOrAtTheStartOfTheCharacterAcrossIt) {
    struct Case {
        std::string name;
        std::string text;
        size_t kept;  // with a bound of 8 octets
    };
    const std::string e2 = "\xc3\xa9";          // é, 2 octets
    const std::string e3 = "\xe2\x82\xac";      // €, 3 octets
    const std::string e4 = "\xf0\x9f\x98\x80";  // 😀, 4 octets
    const std::vector<Case> cases = {
        {"empty", "", 0},
        {"shorter than the bound", "abc", 3},
        {"exactly the bound", "abcdefgh", 8},
        {"ASCII beyond the bound", "abcdefghij", 8},
        {"a 2-octet character ending at the bound", "abcdef" + e2 + "x", 8},
        {"a 2-octet character across the bound", "abcdefg" + e2, 7},
        {"a 3-octet character, 1 octet in", "abcdefg" + e3, 7},
        {"a 3-octet character, 2 octets in", "abcdef" + e3, 6},
        {"a 3-octet character ending at the bound", "abcde" + e3 + "x", 8},
        {"a 4-octet character, 1 octet in", "abcdefg" + e4, 7},
        {"a 4-octet character, 2 octets in", "abcdef" + e4, 6},
        {"a 4-octet character, 3 octets in", "abcde" + e4, 5},
        {"a 4-octet character ending at the bound", "abcd" + e4 + "x", 8},
        {"characters only", e2 + e2 + e2 + e2 + e2, 8},
        {"characters only, one across", e3 + e3 + e3 + e3, 6},
        // No character to keep whole: a stray continuation octet after ASCII, and a run of
        // continuation octets longer than any character.
        {"a stray continuation octet at the bound", "abcdefgh\x80", 8},
        {"a stray continuation octet across the bound", "abcdefg\x80\x80", 8},
        {"continuation octets only", std::string(12, '\x80'), 8},
        {"a first octet and four continuation octets", "abc\xf0\x80\x80\x80\x80\x80", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DiscoveryText::keptLength(c.text, 8), c.kept);
    }
    // At the bound itself: a text of é after one ASCII octet loses its last, split character.
    const std::string name = "a" + [&] {
        std::string text;
        for (int i = 0; i < 200; ++i) {
            text += e2;
        }
        return text;
    }();
    EXPECT_EQ(DiscoveryText::keptLength(name), DiscoveryText::kMaxOctets - 1);
    EXPECT_EQ(DiscoveryText::kMaxOctets, 256u);
}

TEST(DiscoveryTextTest, CountsEveryCutAndNothingElse) {
    DropCounters::reset();
    EXPECT_EQ(DiscoveryText::bounded(std::string(256, 'a'), "test.text-cut"),
              std::string(256, 'a'));
    EXPECT_EQ(DropCounters::get("test.text-cut"), 0u);
    EXPECT_EQ(DiscoveryText::bounded(std::string(70000, 'a'), "test.text-cut"),
              std::string(256, 'a'));
    EXPECT_EQ(DiscoveryText::bounded("x" + std::string(300, 'a'), "test.text-cut").size(), 256u);
    EXPECT_EQ(DropCounters::get("test.text-cut"), 2u);
    DropCounters::reset();
}

}  // namespace
