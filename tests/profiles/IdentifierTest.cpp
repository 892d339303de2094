/*
 * Checks how an Identifier is read from JSON: its two confidence levels, its match and contain
 * conditions, and what becomes of entries of the wrong type. Bad input does not stop the reading.
 * It gives a default level or a skipped entry, often a log line, and for conditions the
 * LostCondition mark. The tables build one Identifier per case under a fresh LogCapture and
 * compare its fields, and the condition tests also run a Host against it to show that a lost
 * condition keeps it from matching.
 */
#include "profiles/Identifier.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>

#include "inventory/Host.h"
#include "tests/support/TestSupport.h"

using nlohmann::json;
using vornel::test::LogCapture;

namespace {

class IdentifierTest : public vornel::test::LoggingTest {};

// High, Medium and Low are 9, 6 and 3, and None is 0. The two levels fall back differently: an
// identify level that is absent or not a string becomes Low, while unknown text becomes None. An
// enforce level becomes None in all of these cases.
TEST_F(IdentifierTest, LevelsAreReadInAnyLetterCaseAndATypoNeverMatches) {
    struct Case {
        std::string name;
        json object;
        int identify;
        int enforce;
        std::string logged;  // must appear in the log ("" for nothing in particular)
    };
    // One good condition in each case, so the warning about an identifier without conditions stays
    // out of the log.
    const json condition = {{"DhcpVendor", "Acme"}};
    const std::vector<Case> cases = {
        {"HIGH", {{"IdentifyConfidenceLevel", "HIGH"}, {"MustMatch", condition}}, 9, 0, ""},
        {"Medium", {{"IdentifyConfidenceLevel", "Medium"}, {"MustMatch", condition}}, 6, 0, ""},
        {"low", {{"IdentifyConfidenceLevel", "low"}, {"MustMatch", condition}}, 3, 0, ""},
        {"typo gives None",
         {{"IdentifyConfidenceLevel", "hihg"}, {"MustMatch", condition}},
         0,
         0,
         "Identifier: Unknown IdentifyConfidenceLevel hihg, defaulting to `None'"},
        {"absent gives Low",
         {{"MustMatch", condition}},
         3,
         0,
         "No IdentifyConfidenceLevel set, defaulting to `Low'"},
        {"number gives Low",
         {{"IdentifyConfidenceLevel", 9}, {"MustMatch", condition}},
         3,
         0,
         "IdentifyConfidenceLevel is not a string, defaulting to `Low'"},
        {"enforce level read in any letter case",
         {{"EnforceConfidenceLevel", "hIgH"}, {"MustMatch", condition}},
         3,
         9,
         ""},
        {"unknown enforce text gives None",
         {{"EnforceConfidenceLevel", "always"}, {"MustMatch", condition}},
         3,
         0,
         ""},
        {"enforce level not a string gives None",
         {{"EnforceConfidenceLevel", true}, {"MustMatch", condition}},
         3,
         0,
         "EnforceConfidenceLevel is not a string, defaulting to `None'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be in place before the Identifier is built, because the messages come from its
        // constructor.
        LogCapture capture;
        const Identifier identifier(c.object, false);
        EXPECT_EQ(identifier.IdentifyConfidenceLevel, c.identify);
        EXPECT_EQ(identifier.EnforceConfidenceLevel, c.enforce);
        // A bad level leaves the conditions as they are.
        EXPECT_EQ(identifier.MatchConditions.size(), 1u);
        // Searching for an empty string finds it at position 0, so the cases with no expected
        // message pass here.
        EXPECT_NE(capture.text().find(c.logged), std::string::npos);
    }
}

// The JSON library keeps object keys sorted, so DhcpVendor comes before SsdpModelName although it
// is written after it.
TEST_F(IdentifierTest, ConditionsAreTakenInKeyOrderAndBadEntriesPassedOver) {
    struct Case {
        std::string name;
        json object;
        std::vector<std::string> matchKeys;
        std::vector<std::string> containKeys;
        std::string logged;
        // Must be absent from the log. Left empty it is not checked, since an empty string would
        // be found in any log.
        std::string notLogged;
        bool lost;  // a condition was skipped: the identifier never holds
    };
    // A lost condition does not mean an empty list: an array of "a.example.com" and 7 keeps its
    // condition with the one string and is marked as lost all the same. The single string in place
    // of an array is lost without a message, so the mark is its one trace. No conditions at all is
    // not a loss.
    const std::vector<Case> cases = {
        {"match keys in key order, pattern kept as written",
         {{"MustMatch", {{"SsdpModelName", "Cam*"}, {"DhcpVendor", "ACME"}}}},
         {"DhcpVendor", "SsdpModelName"},
         {},
         "",
         "no MustMatch and no MustContain",
         false},
        {"a pattern that is not a string is skipped, the rest read",
         {{"MustMatch", {{"DhcpVendor", 42}, {"MdnsOs", "Linux"}}}},
         {"MdnsOs"},
         {},
         "MustMatch condition DhcpVendor is not a string, ignoring it",
         "",
         true},
        {"MustMatch not an object",
         {{"MustMatch", json::array({"DhcpVendor"})},
          {"MustContain", {{"DnsQueries", json::array({"a.example.com"})}}}},
         {},
         {"DnsQueries"},
         "MustMatch condition is not a JSON Object",
         "",
         true},
        {"MustContain not an object",
         {{"MustContain", "DnsQueries"}},
         {},
         {},
         "MustContain condition is not a JSON Object",
         "",
         true},
        {"a single string where an array belongs adds nothing, silently",
         {{"MustContain", {{"DnsQueries", "a.example.com"}}}},
         {},
         {},
         "",
         "DnsQueries",
         true},
        {"a value that is not a string in a contain array",
         {{"MustContain", {{"DnsQueries", json::array({"a.example.com", 7})}}}},
         {},
         {"DnsQueries"},
         "Contain condition DnsQueries contains a value other than a string",
         "",
         true},
        {"no conditions at all",
         {{"IdentifyConfidenceLevel", "medium"}},
         {},
         {},
         "Identifier has no MustMatch and no MustContain restrictions",
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        const Identifier identifier(c.object, false);
        const std::string logged = capture.text();
        std::vector<std::string> matchKeys;
        for (const auto& condition : identifier.MatchConditions) {
            matchKeys.push_back(condition->Key);
        }
        std::vector<std::string> containKeys;
        for (const auto& condition : identifier.ContainConditions) {
            containKeys.push_back(condition->Key);
        }
        EXPECT_EQ(matchKeys, c.matchKeys);
        EXPECT_EQ(containKeys, c.containKeys);
        // An empty expected text is found at position 0, so such a case only has its other fields
        // compared.
        EXPECT_NE(logged.find(c.logged), std::string::npos);
        if (!c.notLogged.empty()) {
            EXPECT_EQ(logged.find(c.notLogged), std::string::npos) << logged;
        }
        EXPECT_EQ(identifier.LostCondition, c.lost);
        // A host that asked for the name and says nothing else: every condition read holds for
        // it, so only a lost one keeps the identifier from holding.
        Host host(MacAddress("02:00:00:00:00:10"), false);
        host.addorupdateDnsQueryList("a.example.com");
        host.Dhcp.DhcpVendor = "ACME";
        host.Ssdp.ModelName = "Cam1";
        host.MdnsOs = "Linux";
        // Cases that set no level get Low by default, so an identifier that holds gives something
        // other than None. The one without any conditions holds for this host too.
        EXPECT_EQ(host.Match(identifier) != ConfidenceLevel::None, !c.lost);
    }
}

TEST_F(IdentifierTest, ConditionValuesAsStored) {
    // The pattern keeps its star and its capital letter. The two spellings of the cloud name
    // become the same text once lower-cased, so three array entries leave one value.
    const Identifier identifier(
        json{{"MustMatch", {{"DhcpHostname", "*Cam"}}},
             {"MustContain",
              {{"DnsQueries", json::array({"Cloud.Example.COM", 7, "cloud.example.com"})}}}},
        false);
    ASSERT_EQ(identifier.MatchConditions.size(), 1u);
    EXPECT_EQ(identifier.MatchConditions[0]->Value, "*Cam");
    ASSERT_EQ(identifier.ContainConditions.size(), 1u);
    // Lower-cased like the host's DNS query names; the number is passed over.
    EXPECT_EQ(identifier.ContainConditions[0]->Values,
              std::unordered_set<std::string>{"cloud.example.com"});

    LogCapture capture;
    // Built directly, without an Identifier around it: the message comes from the condition's own
    // constructor, and null is passed over just as a number is.
    const ContainCondition mixed("DnsQueries", json::array({"a.example.com", nullptr}), false);
    EXPECT_NE(capture.text().find("Contain condition DnsQueries contains a value other than a "
                                  "string"),
              std::string::npos);
    EXPECT_EQ(mixed.Values, std::unordered_set<std::string>{"a.example.com"});
}

}  // namespace
