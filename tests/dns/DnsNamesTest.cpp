#include "dns/DnsNames.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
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

TEST(DnsNames, ManyNamesComeAndGoThroughTheIndexAsThroughAPlainMap) {
    // Enough names that buckets hold several and the index grows a few times; uses and
    // releases in random order, so that names leave from the middle of their bucket.
    DnsNames names;
    std::map<std::string, std::pair<uint32_t, uint32_t>> model;  // text: id, uses
    std::mt19937 random(22);
    for (int step = 0; step < 40000; ++step) {
        const std::string text = "n" + std::to_string(random() % 3000) + ".example.net";
        auto held = model.find(text);
        if (held != model.end() && random() % 2 == 0) {
            names.release(held->second.first);
            if (--held->second.second == 0) {
                model.erase(held);
            }
        } else {
            const uint32_t id = names.acquire(text);
            if (held == model.end()) {
                model[text] = {id, 1};
            } else {
                ASSERT_EQ(id, held->second.first);
                ++held->second.second;
            }
        }
        if (step % 1000 == 0) {
            ASSERT_EQ(names.size(), model.size());
            for (const auto& [known, entry] : model) {
                ASSERT_EQ(names.find(known), entry.first) << known;
                ASSERT_EQ(names.text(entry.first), known);
                ASSERT_EQ(names.uses(entry.first), entry.second);
            }
            size_t visited = 0;
            names.visitAll([&](uint32_t Id) {
                ++visited;
                EXPECT_EQ(model.count(std::string(names.text(Id))), 1u);
            });
            ASSERT_EQ(visited, model.size());
        }
    }
    for (unsigned i = 3000; i < 3100; ++i) {
        EXPECT_EQ(names.find("n" + std::to_string(i) + ".example.net"), DnsTree::kNone);
    }
}

}  // namespace
