#pragma once

#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/TestSupport.h"

namespace vornel::test {

/// Fixture base: each test gets a network namespace of its own, and the test's thread works
/// inside it, so libipset's netlink sessions create and fill that namespace's sets only. The
/// namespace and every set in it go away in TearDown, also when the test failed.
class IpsetNamespaceTest : public LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ns = std::make_unique<NetworkNamespace>();
        inside = std::make_unique<EnterNamespace>(*ns);
    }

    void TearDown() override {
        inside.reset();
        ns.reset();
        LoggingTest::TearDown();
    }

    std::string list(const std::string& set) const {
        return ns->output("ipset list " + set + " 2>/dev/null");
    }

    /// The time-out the kernel shows for the element, or nothing when it is not in the set.
    std::optional<long> elementTimeout(const std::string& set, const std::string& element) const {
        std::istringstream lines(list(set));
        std::string line;
        const std::string prefix = element + " timeout ";
        while (std::getline(lines, line)) {
            if (line.rfind(prefix, 0) == 0) {
                return std::stol(line.substr(prefix.size()));
            }
        }
        return std::nullopt;
    }

    /// Whether this kernel has the "hash:mac" type, asked through the ipset tool.
    bool kernelHasHashMac() const {
        const bool has = ns->run("ipset create VorProbeMac hash:mac 2>/dev/null") == 0;
        ns->run("ipset destroy VorProbeMac 2>/dev/null");
        return has;
    }

    std::unique_ptr<NetworkNamespace> ns;
    std::unique_ptr<EnterNamespace> inside;
};

}  // namespace vornel::test
