#include "dns/DnsNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DnsNames, EachNameIsHeldOnceUntilItsLastUseGoes) {
    // The empty name, names that share a start, and one longer than any on the wire.
    const std::vector<std::string> texts = {
        "", "a", "a.example.com", "a.example.co", std::string(300, 'x'), "b.example.com"};
    DnsNames names;
    std::vector<uint32_t> ids;
    for (const auto& text : texts) {
        ids.push_back(names.acquire(text));
    }
    EXPECT_EQ(names.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(names.text(ids[i]), texts[i]);
        EXPECT_EQ(names.find(texts[i]), ids[i]);
        EXPECT_EQ(names.acquire(texts[i]), ids[i]);  // a second use, no second copy
    }
    EXPECT_EQ(names.size(), texts.size());
    EXPECT_EQ(names.find("a.example"), DnsTree::kNone);

    std::vector<std::string> ordered;
    names.visitInOrder([&](uint32_t Id) { ordered.emplace_back(names.text(Id)); });
    EXPECT_EQ(ordered, (std::vector<std::string>{"", "a", "a.example.co", "a.example.com",
                                                 "b.example.com", std::string(300, 'x')}));

    // Each name had two uses: the first release keeps it, the second lets it go.
    for (size_t i = 0; i < texts.size(); i += 2) {
        names.release(ids[i]);
        EXPECT_EQ(names.find(texts[i]), ids[i]);
        names.release(ids[i]);
        EXPECT_EQ(names.find(texts[i]), DnsTree::kNone);
    }
    EXPECT_EQ(names.size(), texts.size() / 2);
    // A new name takes a freed slot; the names still held are untouched.
    const uint32_t again = names.acquire("c.example.com");
    EXPECT_EQ(names.text(again), "c.example.com");
    for (size_t i = 1; i < texts.size(); i += 2) {
        EXPECT_EQ(names.text(names.find(texts[i])), texts[i]);
    }
}

}  // namespace
