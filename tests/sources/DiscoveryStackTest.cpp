// The discovery parsers on a small stack: a router may give its threads 256 KiB, and a single
// datagram holds a line or an element of up to 64 KiB. Each parse runs in a thread of that stack
// size; a parser that recursed once per octet would overflow it and end the test binary.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "sources/DiscoveryParsers.h"
#include "sources/DiscoveryText.h"
#include "sources/SsdpServer.h"
#include "sources/WsDiscovery.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr size_t kSmallStack = 256 * 1024;
// The filler of one line or element. It leaves 4 octets of stack for each character, far too few
// for a call frame each, so recursion per octet cannot fit.
constexpr size_t kLongText = 64 * 1024;

/// Runs work in a thread whose stack is exactly kSmallStack octets and waits for it.
void runOnSmallStack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kSmallStack), 0);
    pthread_t thread;
    // The copy on the heap passes to the new thread, whose unique_ptr deletes it. If no thread was
    // created, this function still owns it and deletes it below.
    auto* task = new std::function<void()>(work);
    const int created = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            std::unique_ptr<std::function<void()>> own(
                static_cast<std::function<void()>*>(argument));
            (*own)();
            return nullptr;
        },
        task);
    // A created thread no longer needs its attributes, so they are released on both outcomes.
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        delete task;
        FAIL() << "pthread_create: " << std::strerror(created);
    }
    // The join lets callers capture their locals by reference: the work is done, and its writes
    // are visible, before this returns. A failed ASSERT here leaves only this function, not the
    // calling test.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

class DiscoveryStackTest : public vornel::test::LoggingTest {
protected:
    InterfaceMap interfaces{{}, {}, false};
    // Built from interfaces, so it must stay declared after it: members are initialized in
    // declaration order.
    HostCache cache{interfaces, "", 3600, "", false, false};
};

TEST_F(DiscoveryStackTest, SsdpHeaderLineOf64KiB) {
    SsdpServer ssdp(cache, false);
    const std::string location = "http://192.168.50.20/" + std::string(kLongText, 'a');
    struct Case {
        std::string name;
        std::string datagram;
        std::string location;
    };
    const std::vector<Case> cases = {
        // Read to its end, and not kept: a URL cut to the bound would be another URL.
        {"a LOCATION line of 64 KiB", "LOCATION: " + location + "\r\n", ""},
        {"a line of 64 KiB that is no header, then a header",
         std::string(kLongText, 'x') + "\r\nLOCATION: http://192.168.50.20/d.xml\r\n",
         "http://192.168.50.20/d.xml"},
        {"a LOCATION value of 64 KiB of blanks", "LOCATION:" + std::string(kLongText, ' ') + "\r\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<SsdpHost>();
        runOnSmallStack([&] {
            ssdp.ParseSsdpMessage(host, c.datagram.data(), static_cast<int>(c.datagram.size()));
        });
        EXPECT_EQ(host->Location, c.location);
    }
}

TEST_F(DiscoveryStackTest, WsDiscoveryElementOf64KiB) {
    WsDiscovery wsd(cache, false);
    const std::string types(kLongText, 't');
    struct Case {
        std::string name;
        std::string message;
        std::string types;
    };
    const std::vector<Case> cases = {
        {"a Types element of 64 KiB", "<wsd:Types>" + types + "</wsd:Types>",
         types.substr(0, DiscoveryText::kMaxOctets)},
        {"a Types start tag and 64 KiB without its end tag",
         "<wsd:Types>" + types + "<wsd:XAddrs>http://192.168.50.20/</wsd:XAddrs>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<WsDiscoveryHost>();
        runOnSmallStack([&] {
            wsd.ParseWsDiscoveryMessage(host,
                                        reinterpret_cast<const unsigned char*>(c.message.data()),
                                        static_cast<int>(c.message.size()));
        });
        EXPECT_EQ(host->Types, c.types);
    }
}

TEST_F(DiscoveryStackTest, DescriptionElementOf64KiB) {
    const std::string name(kLongText, 'n');
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> friendlyName;
    };
    const std::vector<Case> cases = {
        {"a friendlyName of 64 KiB", "<root><friendlyName>" + name + "</friendlyName></root>",
         name.substr(0, DiscoveryText::kMaxOctets)},
        {"a friendlyName start tag and 64 KiB on its line, the end tag on the next",
         "<friendlyName>" + name + "\n</friendlyName>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SsdpDescription description;
        runOnSmallStack([&] { description = parseDescription(c.body); });
        EXPECT_EQ(description.FriendlyName, c.friendlyName);
    }
}

}  // namespace
