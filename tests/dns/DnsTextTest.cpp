#include "dns/DnsText.h"

#include <gtest/gtest.h>

#include <string>

#include "base/AsciiCase.h"

namespace {

/// The lower case of one octet as the "C" locale's tolower has it: ASCII capitals only.
char referenceLower(char C) {
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C + ('a' - 'A')) : C;
}

TEST(DnsText, LowerCaseChangesAsciiCapitalsOnlyWhereverTheyStand) {
    // Every octet value at every place of names shorter and longer than a machine word, with
    // neighbours that sit right beside the capitals' range ('@', '[', and the same with the
    // top bit set), so that no octet's test leaks into the next one.
    for (const size_t length : {1u, 7u, 8u, 9u, 17u, 40u}) {
        for (size_t place = 0; place < length; ++place) {
            for (int value = 0; value < 256; ++value) {
                std::string name(length, '@');
                for (size_t i = 0; i < length; i += 2) {
                    name[i] = i % 4 == 0 ? '[' : static_cast<char>(0xc1);
                }
                name[place] = static_cast<char>(value);
                std::string expected = name;
                bool capital = false;
                for (char& c : expected) {
                    capital = capital || (c >= 'A' && c <= 'Z');
                    c = referenceLower(c);
                }
                ASSERT_EQ(DnsText::lowerCase(name), expected)
                    << "length " << length << " place " << place << " octet " << value;
                std::string scratch;
                const std::string& lowered = DnsText::lowerCased(name, scratch);
                ASSERT_EQ(lowered, expected)
                    << "length " << length << " place " << place << " octet " << value;
                // A name without capitals is handed back as it is, without a copy.
                ASSERT_EQ(&lowered == &name, !capital);
            }
        }
    }
}

TEST(DnsText, SameNameComparesCaseBlindAsTheOctetByOctetCompare) {
    // A name against its lower case and against itself with one octet's 0x20 bit flipped
    // (the same name for letters only) or one octet changed, at every place and octet value.
    for (const size_t length : {1u, 7u, 8u, 9u, 17u, 40u}) {
        for (size_t place = 0; place < length; ++place) {
            for (int value = 0; value < 256; ++value) {
                std::string name(length, 'k');
                name[place] = static_cast<char>(value);
                std::string flipped = name;
                flipped[place] = static_cast<char>(value ^ 0x20);
                std::string changed = name;
                changed[place] = static_cast<char>(value ^ 0x01);
                for (const std::string& other : {DnsText::lowerCase(name), flipped, changed}) {
                    ASSERT_EQ(DnsText::sameName(name, other), AsciiCase::equal(name, other))
                        << "length " << length << " place " << place << " octet " << value;
                }
            }
        }
    }
    EXPECT_FALSE(DnsText::sameName("example.com", "example.co"));
    EXPECT_TRUE(DnsText::sameName("WWW.Example.COM", "www.example.com"));
}

}  // namespace
