// The discovery parsers as plain functions: SSDP header lines, the description document,
// WS-Discovery elements and mDNS datagrams. The element and header scans are held against
// the regular expressions whose meaning they keep, run by std::regex on many small inputs.
#include "sources/DiscoveryParsers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/DropCounters.h"
#include "sources/DiscoveryText.h"
#include "sources/MdnsParser.h"
#include "tests/support/TestSupport.h"

namespace {

/// What std::regex_search finds for "<name>(.*?)</name>", case-insensitive, ECMAScript: the
/// meaning findElementText keeps.
std::optional<std::string> regexElement(const std::string& text, const std::string& name) {
    // The name goes into the expression unescaped, so it must hold no regex metacharacters; "udn"
    // has none. In ECMAScript "." matches neither LF nor CR, which confines a match to one line,
    // and the lazy group stops at the nearest end tag.
    const std::regex expression("<" + name + ">(.*?)</" + name + ">",
                                std::regex::ECMAScript | std::regex::icase);
    std::smatch match;
    // The search takes the leftmost start tag that can still reach an end tag, so an earlier start
    // tag cut off by a line break is passed over. An element with empty text gives an engaged
    // optional with "", distinct from the nullopt of a miss.
    if (!std::regex_search(text, match, expression)) {
        return std::nullopt;
    }
    return match[1].str();
}

/// Random short texts made of tag pieces, line breaks and filler, so that start tags, end tags
/// and breaks meet in every order.
std::vector<std::string> tagSoup(const std::vector<std::string>& pieces, size_t count) {
    std::mt19937 random(20261224);  // fixed: the same inputs every run
    // pieces must not be empty: size() - 1 would wrap around to the largest size_t.
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    // Both bounds are inclusive, so a text has 0 to 12 pieces and the empty text is among the
    // inputs.
    std::uniform_int_distribution<size_t> length(0, 12);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
        std::string text;
        const size_t parts = length(random);
        for (size_t j = 0; j < parts; ++j) {
            text += pieces[pick(random)];
        }
        texts.push_back(text);
    }
    return texts;
}

TEST(FindElementTextTest, FindsWhatTheRegularExpressionFinds) {
    // Whole tags come in mixed case to exercise the case-insensitive comparison, and fragments
    // such as "<ud" and "n>" form a tag only when drawn next to each other. The NUL is built with
    // a length because a plain literal would end before it. The last piece is a two-octet UTF-8
    // character, for octets above 127.
    const std::vector<std::string> pieces = {
        "<udn>",   "</udn>", "<UDN>", "</Udn>", "<udn",       "</udn",
        ">",       "<",      "/",     "u",      "x",          "\n",
        "\r",      " ",      "<ud",   "n>",     "<udn><udn>", std::string(1, '\0'),
        "\xc3\xa9"};
    size_t found = 0;
    for (const std::string& text : tagSoup(pieces, 20000)) {
        SCOPED_TRACE(testing::PrintToString(text));
        const auto expected = regexElement(text, "udn");
        const auto actual = findElementText(text, "udn");
        // Presence is compared first and ends the test on a mismatch, since the text comparison
        // below dereferences both optionals.
        ASSERT_EQ(actual.has_value(), expected.has_value());
        if (expected) {
            ASSERT_EQ(std::string(*actual), *expected);
            ++found;
        }
    }
    // The soup must hold matches and misses alike, or the comparison shows little.
    EXPECT_GT(found, 2000u);
    // Without an upper bound, a soup that nearly always matched would leave the nullopt path
    // almost untested.
    EXPECT_LT(found, 18000u);
}

TEST(FindElementTextTest, Cases) {
    struct Case {
        std::string name;
        std::string text;
        std::string element;
        std::optional<std::string> found;
    };
    // The expected values follow from leftmost start and nearest end. In "<a>x\n<a>y</a>" the
    // first tag meets a break before any end tag, so the second one gives "y". In "<a><a><a>z</a>"
    // the first tag already reaches the end tag, so the other two become part of the text. The
    // 5000 octets come back whole: findElementText sets no bound of 256, which shows only in the
    // results of the message and document parsers.
    const std::vector<Case> cases = {
        {"the shortest text up to the first end tag", "<a>1</a>2</a>", "a", "1"},
        {"empty text", "<a></a>", "a", ""},
        {"a start tag on an earlier line without an end tag there", "<a>x\n<a>y</a>", "a", "y"},
        {"start tags repeated on one line", "<a><a><a>z</a>", "a", "<a><a>z"},
        {"CR ends the line too", "<a>x\r</a>", "a", std::nullopt},
        {"no end tag at all", "<a>x<a>y", "a", std::nullopt},
        {"an end tag before every start tag only", "</a><a>x", "a", std::nullopt},
        {"a prefix is part of the name", "<d:Types>x</d:Types><wsd:types>y</WSD:TYPES>",
         "wsd:Types", "y"},
        {"a longer name is another element", "<manufacturerurl>u</manufacturerurl>", "manufacturer",
         std::nullopt},
        {"an element longer than 4096 octets", "<a>" + std::string(5000, 'q') + "</a>", "a",
         std::string(5000, 'q')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = findElementText(c.text, c.element);
        ASSERT_EQ(found.has_value(), c.found.has_value());
        if (c.found) {
            EXPECT_EQ(std::string(*found), *c.found);
        }
    }
}

TEST(ParseSsdpHeadersTest, TakesWhatTheHeaderExpressionTakes) {
    // The expression of the header lines, applied line by line as the datagram's CRs cut them
    // (LF octets dropped).
    const std::regex header("^(SERVER|LOCATION|NT|USN|USER-AGENT):[ \t]*(.*)$",
                            std::regex::ECMAScript | std::regex::icase);
    // A plain model of the parser. A line counts only once its CR arrives, so "SERVER:v" at the
    // end of a datagram without a CR gives nothing. When a header repeats, the later line replaces
    // the earlier: "SERVER:v\rSERVER:x\r" leaves "x", and a later "SERVER:\r" leaves the value
    // empty.
    const auto expected = [&header](const std::string& datagram) {
        SsdpHost host;
        std::string line;
        for (const char c : datagram) {
            // LF is skipped wherever it stands, not just after CR, so "SERVER\n:v\r" reads as
            // "SERVER:v".
            if (c == '\n') {
                continue;
            }
            if (c != '\r') {
                line += c;
                continue;
            }
            std::smatch match;
            // The line holds neither CR nor LF here, so the anchors span all of it. The colon must
            // follow the name directly, which keeps "NTS:" from passing as "NT:".
            if (!line.empty() && std::regex_search(line, match, header)) {
                std::string name = match[1].str();
                for (char& n : name) {
                    // The cast to unsigned char is needed because std::toupper is undefined for
                    // negative values other than EOF.
                    n = static_cast<char>(std::toupper(static_cast<unsigned char>(n)));
                }
                std::string value = match[2].str();
                // For "v \t" the last non-blank is at index 0 and the erase starts at 1. When
                // nothing but blanks is left, find_last_not_of returns npos, npos + 1 wraps to 0
                // and the whole value is erased.
                value.erase(value.find_last_not_of(" \t") + 1);
                // NT and USN match the expression but are not stored, so a datagram with only
                // those headers leaves the three compared fields empty.
                if (name == "SERVER") {
                    host.Server = value;
                } else if (name == "LOCATION") {
                    host.Location = value;
                } else if (name == "USER-AGENT") {
                    host.UserAgent = value;
                }
            }
            line.clear();
        }
        return host;
    };
    // The pieces that join a line end to a header name make complete header lines frequent enough
    // to be worth comparing. The model needs no length bound: 12 pieces of at most 13 octets make
    // 156, below the 256 at which values are cut.
    const std::vector<std::string> pieces = {"SERVER",
                                             "server",
                                             "Location",
                                             "USER-AGENT",
                                             "user-agent",
                                             "NT",
                                             "NTS",
                                             "USN",
                                             ":",
                                             " ",
                                             "\t",
                                             "\r\n",
                                             "\r",
                                             "\n",
                                             "v",
                                             "x",
                                             "-",
                                             "::",
                                             "\r\nSERVER:",
                                             "\r\nlocation: ",
                                             "\rUser-Agent:\t",
                                             "v\r"};
    size_t taken = 0;
    for (const std::string& datagram : tagSoup(pieces, 20000)) {
        SCOPED_TRACE(testing::PrintToString(datagram));
        const SsdpHost want = expected(datagram);
        const Parsed<SsdpHost> got = parseSsdpHeaders(datagram, false);
        ASSERT_EQ(got.Value.Server, want.Server);
        ASSERT_EQ(got.Value.Location, want.Location);
        ASSERT_EQ(got.Value.UserAgent, want.UserAgent);
        // Success depends on a stored value that is not empty, not on a header having matched:
        // "NT:x\r" and "SERVER:\r" must both be dropped as "ssdp.no-header".
        const bool any = !want.Server.empty() || !want.Location.empty() || !want.UserAgent.empty();
        ASSERT_EQ(got.ok(), any);
        if (!any) {
            ASSERT_STREQ(got.Drop, "ssdp.no-header");
        }
        taken += any ? 1 : 0;
    }
    // Guards against a soup in which nearly every datagram is dropped and the field comparisons
    // only match empty against empty.
    EXPECT_GT(taken, 500u);
}

TEST(ParseDescriptionTest, TakesTheFirstOfEachElementAndLeavesTheAbsentOnes) {
    const std::string body =
        "<?xml version=\"1.0\"?>\n<root><device>\n"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>\n"
        "<friendlyName>Living\nRoom</friendlyName><FRIENDLYNAME>Den</FRIENDLYNAME>\n"
        "<manufacturer>Acme</manufacturer><manufacturerURL>http://acme.example/</manufacturerURL>\n"
        "<modelName>M1</modelName><modelName>M2</modelName>\n"
        "<serialNumber>" +
        std::string(70000, 's') + "</serialNumber>\n</device></root>\n";
    const SsdpDescription description = parseDescription(body);
    EXPECT_EQ(description.DeviceType, "urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_EQ(description.FriendlyName, "Den");  // the first one spans two lines
    EXPECT_EQ(description.Manufacturer, "Acme");
    EXPECT_EQ(description.ManufacturerUrl, "http://acme.example/");
    // The first element wins here, whereas a repeated SSDP header line takes the last value.
    EXPECT_EQ(description.ModelName, "M1");
    // An absent element stays nullopt rather than "", which lets applyTo tell "not sent" from
    // "sent empty".
    EXPECT_EQ(description.ModelUrl, std::nullopt);
    EXPECT_EQ(description.SerialNumber, std::string(DiscoveryText::kMaxOctets, 's'));

    // Fields already set on the host must survive a description that lacks them: ModelUrl is
    // absent from the body and stays "kept", while FriendlyName is present and is filled in.
    SsdpHost host;
    host.ModelUrl = "kept";
    host.Location = "http://192.168.50.20/d.xml";
    description.applyTo(host);
    EXPECT_EQ(host.ModelUrl, "kept");
    EXPECT_EQ(host.FriendlyName, "Den");
    EXPECT_EQ(host.Location, "http://192.168.50.20/d.xml");
}

TEST(ParseWsDiscoveryMessageTest, NamesItsDrop) {
    // The prefix is part of the element name, so "d:Types" does not stand in for "wsd:Types" and
    // the message has no usable element.
    const Parsed<WsDiscoveryHost> none = parseWsDiscoveryMessage("<d:Types>x</d:Types>", false);
    EXPECT_FALSE(none.ok());
    EXPECT_STREQ(none.Drop, "wsdiscovery.no-element");
    // XAddrs comes before Types here: the order of the elements in the message must not matter.
    const Parsed<WsDiscoveryHost> both = parseWsDiscoveryMessage(
        "<wsd:XAddrs>http://192.168.50.20/</wsd:XAddrs><wsd:Types>dn:A</wsd:Types>", false);
    EXPECT_TRUE(both.ok());
    EXPECT_EQ(both.Value.XAddrs, "http://192.168.50.20/");
    EXPECT_EQ(both.Value.Types, "dn:A");
}

TEST(DiscoveryTextBoundTest, EveryTextADeviceSendsIsCutAndCounted) {
    // 64 KiB of é after one ASCII octet: the cut at 256 octets falls inside a character.
    std::string huge = "a";
    while (huge.size() < 64 * 1024) {
        huge += "\xc3\xa9";
    }
    // Octet 0 is "a" and each é starts at an odd index, so index 255 holds the first half of a
    // character. The cut must step back to 255 octets, "a" and 127 whole é, to leave valid UTF-8.
    const std::string cut = huge.substr(0, DiscoveryText::kMaxOctets - 1);
    // The counters are shared by the whole process, and the exact counts below hold only from
    // zero.
    DropCounters::reset();

    const Parsed<SsdpHost> ssdp = parseSsdpHeaders(
        "NOTIFY * HTTP/1.1\r\nSERVER: " + huge.substr(0, 5000) +
            "\r\nUSER-AGENT: " + huge.substr(0, 5000) + "\r\nLOCATION: http://192.168.50.20/" +
            std::string(300, 'd') + "\r\n\r\n",
        false);
    ASSERT_TRUE(ssdp.ok());
    EXPECT_EQ(ssdp.Value.Server, cut);
    EXPECT_EQ(ssdp.Value.UserAgent, cut);
    // A URL cut short would be another URL: it is not kept.
    EXPECT_EQ(ssdp.Value.Location, "");
    // One count each for SERVER and USER-AGENT; the refused LOCATION of 21 + 300 octets has a
    // counter of its own.
    EXPECT_EQ(DropCounters::get("ssdp.header-cut"), 2u);
    EXPECT_EQ(DropCounters::get("ssdp.location-too-long"), 1u);
    // A cut that falls into blanks leaves none at the end of the value.
    std::string spaced = "x";
    // The closing "y" lies beyond the bound, so trimming the full value removes nothing. Its first
    // 256 octets are "x" and 255 blanks, and only a trim after the cut brings them down to "x".
    while (spaced.size() < 600) {
        spaced += "\t ";
    }
    EXPECT_EQ(parseSsdpHeaders("SERVER: " + spaced + "y\r\n", false).Value.Server, "x");
    // A LOCATION at the bound is kept whole.
    const std::string longest = "http://192.168.50.20/" + std::string(256 - 21, 'd');
    // The prefix has 21 octets and the filler 235, exactly 256 together, so this pins the bound as
    // inclusive.
    EXPECT_EQ(parseSsdpHeaders("LOCATION: " + longest + "\r\n", false).Value.Location, longest);

    std::string document = "<root><device>";
    for (const char* name : {"friendlyName", "manufacturer", "manufacturerURL", "modelName",
                             "modelURL", "deviceType", "serialNumber"}) {
        document += std::string("<") + name + ">" + huge + "</" + name + ">";
    }
    document += "</device></root>";
    const SsdpDescription description = parseDescription(document);
    for (const auto* field :
         {&description.FriendlyName, &description.Manufacturer, &description.ManufacturerUrl,
          &description.ModelName, &description.ModelUrl, &description.DeviceType,
          &description.SerialNumber}) {
        // *field is the optional itself, so a missing element compares unequal and fails the check
        // instead of being dereferenced.
        EXPECT_EQ(*field, cut);
    }
    EXPECT_EQ(DropCounters::get("ssdp.description-cut"), 7u);

    const Parsed<WsDiscoveryHost> ws =
        parseWsDiscoveryMessage("<wsd:Types>" + huge.substr(0, 9000) + "</wsd:Types><wsd:XAddrs>" +
                                    huge.substr(0, 9000) + "</wsd:XAddrs>",
                                false);
    ASSERT_TRUE(ws.ok());
    EXPECT_EQ(ws.Value.Types, cut);
    // Unlike the SSDP LOCATION, an XAddrs that is too long is cut and kept.
    EXPECT_EQ(ws.Value.XAddrs, cut);
    EXPECT_EQ(DropCounters::get("wsdiscovery.text-cut"), 2u);
    DropCounters::reset();
}

// Copies by iterator, so NUL octets inside the text are kept. Callers must give std::string an
// explicit length for a literal with NULs, or it would end at the first one.
std::vector<uint8_t> octets(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(ParseMdnsMessageTest, HostileDatagramsAreDroppedByName) {
    struct Case {
        std::string name;
        std::vector<uint8_t> datagram;
        // The name of the expected drop, or nullptr when the datagram must be accepted.
        const char* drop;
    };
    // The pointer offsets count from the start of the message. In the first case the header takes
    // 12 octets and the answer 17, so the pointer stands at 29, which is 0x1d, its own target.
    // That datagram is accepted because the one counted answer ends before it. In the TXT case the
    // string claims 5 octets while its record has 2 left after the length octet.
    const std::vector<Case> cases = {
        // Counts 0/1/0/0, one A answer, then a 2-octet pointer to itself: followed blindly
        // (as a parse to the end of the message does) it never ends.
        {"an A answer followed by a pointer to itself",
         octets(std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0", 12) +
                std::string("\x01h\0\0\x01\0\x01\0\0\0\x78\0\x04\xc0\xa8\x32\x14", 17) +
                "\xc0\x1d"),
         nullptr},
        {"an owner name that is a pointer to itself",
         octets(
             std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0\xc0\x0c\0\x01\0\x01\0\0\0\x01\0\x04", 24) +
             "\x01\x02\x03\x04"),
         "mdns.forward-pointer"},
        {"11 octets", octets(std::string("\0\0\x84\0\0\0\0\x01\0\0\0", 11)), "mdns.short-header"},
        {"an answer counted but not there", octets(std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0", 12)),
         "mdns.truncated"},
        {"a query", octets(std::string("\0\0\0\0\0\x01\0\0\0\0\0\0\x01q\0\0\x0c\0\x01", 19)),
         "mdns.query"},
        // RDLENGTH 6, its last two octets a pointer to themselves.
        {"an A answer of 6 octets",
         octets(std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0", 12) +
                std::string("\x01h\0\0\x01\0\x01\0\0\0\x78\0\x06\xc0\xa8\x32\x14\xc0\x1d", 19)),
         "mdns.bad-address-length"},
        {"a TXT string past its record",
         octets(std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0", 12) +
                std::string("\x01t\0\0\x10\0\x01\0\0\0\x78\0\x03\x05os=", 16)),
         "mdns.txt-overrun"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed<MdnsHost> parsed = parseMdnsMessage(c.datagram, false);
        if (c.drop == nullptr) {
            EXPECT_TRUE(parsed.ok()) << parsed.Drop;
        } else {
            ASSERT_FALSE(parsed.ok());
            // Compares the characters, not the pointers, so the test does not depend on both sides
            // sharing one literal.
            EXPECT_STREQ(parsed.Drop, c.drop);
        }
    }
}

}  // namespace
