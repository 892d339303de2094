/*
 * Stands in for a firewall back end in tests: apart from name(), each override turns its arguments
 * into one line of text appended to a shared list, and no firewall is touched. Since the calls
 * share that list, their order can be checked as well as their content, and take() empties it
 * between steps. Two sets that a test fills steer the answers: one makes preparing a profile fail,
 * the other is handed back by the next damage check.
 */
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "profiles/DeviceProfile.h"
#include "profiles/Enforcer.h"

namespace vornel::test {

/// An Enforcer that writes down what it is asked, one line per call ("allow <uuid>
/// 198.51.100.1 3600", "flush", ...), so that the allow-lists' tests run without root. A
/// profile whose UUID is in Refused is not prepared.
class RecordingEnforcer : public Enforcer {
public:
    std::vector<std::string> Calls;
    std::set<std::string> Refused;

    const char* name() const override { return "recording"; }
    bool prepareProfile(const DeviceProfile& Profile) override {
        Calls.push_back("prepare " + Profile.Uuid);
        // The call is written down before it is answered, so a refused profile leaves its
        // "prepare" line too.
        return Refused.count(Profile.Uuid) == 0;
    }
    void allow(const DeviceProfile& Profile, const Tins::IPv4Address& Address,
               long Timeout) override {
        Calls.push_back("allow " + Profile.Uuid + " " + Address.to_string() + " " +
                        std::to_string(Timeout));
    }
    // Both address families use the word "allow"; only the address text tells them apart, as in
    // "allow <uuid> 2001:db8::1 3600".
    void allow(const DeviceProfile& Profile, const Tins::IPv6Address& Address,
               long Timeout) override {
        Calls.push_back("allow " + Profile.Uuid + " " + Address.to_string() + " " +
                        std::to_string(Timeout));
    }
    void disallow(const DeviceProfile& Profile, const Tins::IPv4Address& Address) override {
        Calls.push_back("disallow " + Profile.Uuid + " " + Address.to_string());
    }
    void disallow(const DeviceProfile& Profile, const Tins::IPv6Address& Address) override {
        Calls.push_back("disallow " + Profile.Uuid + " " + Address.to_string());
    }
    void removeHost(const DeviceProfile& Profile, const std::string& Mac) override {
        Calls.push_back("remove-host " + Profile.Uuid + " " + Mac);
    }
    void forgetProfile(const std::string& Uuid) override { Calls.push_back("forget " + Uuid); }
    void flush() override { Calls.push_back("flush"); }
    bool replaceRules(const std::vector<const DeviceProfile*>& Profiles,
                      const std::vector<std::string>& LanInterfaces, bool BlockTraffic) override {
        // Profiles come first, then interfaces, each in the order given: profiles a and b with
        // lan0 and BlockTraffic set give "rules a b lan0 block".
        std::string line = "rules";
        for (const auto* profile : Profiles) {
            line += " " + profile->Uuid;
        }
        for (const auto& lan : LanInterfaces) {
            line += " " + lan;
        }
        Calls.push_back(line + (BlockTraffic ? " block" : " log"));
        return true;
    }
    /// What the next damaged() reports, then forgets.
    std::set<std::string> Damaged;
    std::set<std::string> damaged(const std::vector<const DeviceProfile*>& Profiles) override {
        std::string line = "check";
        for (const auto* profile : Profiles) {
            line += " " + profile->Uuid;
        }
        Calls.push_back(line);
        // Profiles shapes only the recorded line. The answer is not filtered by it, so a UUID in
        // Damaged is reported even when its profile was not passed in.
        return std::exchange(Damaged, {});
    }
    void resendAll() override { Calls.push_back("resend-all"); }
    /// The calls so far; forgets them.
    std::vector<std::string> take() {
        std::vector<std::string> calls;
        calls.swap(Calls);
        return calls;
    }
};

}  // namespace vornel::test
