// The bounded DNS reader: hostile messages that must be dropped with their reason (or read in
// spite of damage the reader never looks at), well-formed messages with every record type the
// daemon uses, names read as libtins reads them, and real captured messages compared record
// by record with an independent decoder (dnspython).
#include "sources/DnsMessage.h"

#include <gtest/gtest.h>
#include <tins/dns.h>

#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Sections = DnsMessage::Sections;
using Reason = DnsDropReason;

// Taking a by value lets a chain such as header(...) + question(...) build on temporaries, so
// messages below can be written as sums of their parts in wire order.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// DNS numbers are big-endian: 0x1234 becomes 12 34. The second cast keeps the low octet.
Bytes be16(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes be32(uint32_t v) {
    return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v));
}

/// One label without the final zero.
Bytes label(std::string_view text) {
    // The length octet is not checked. Text of up to 63 octets gives an ordinary label; from 64
    // on, the top two bits, which mark pointers and extended label types, would no longer both be
    // clear.
    Bytes out{static_cast<uint8_t>(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

/// A whole name in place: its labels and the final zero; "" is the root.
Bytes name(std::string_view dotted) {
    Bytes out;
    // An empty text skips the loop and leaves just the zero. "cam.example" becomes 3 cam 7 example
    // 0, which is 13 octets.
    while (!dotted.empty()) {
        const size_t dot = dotted.find('.');
        out = out + label(dotted.substr(0, dot));
        dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    out.push_back(0);
    return out;
}

/// A compression pointer to offset.
Bytes ptr(uint16_t offset) {
    // The two top bits mark a pointer and the other 14 hold the offset, so ptr(12) is c0 0c. An
    // offset above 0x3fff would run into the mark.
    return be16(static_cast<uint16_t>(0xc000 | offset));
}

// The counts are written as given and never checked against what follows, so a test can claim more
// or fewer records than it appends. The default flags are those of an ordinary recursive response;
// 0x8400, passed for mDNS, is an authoritative one.
Bytes header(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar, uint16_t flags = 0x8180) {
    return be16(0x1234) + be16(flags) + be16(qd) + be16(an) + be16(ns) + be16(ar);
}

Bytes question(const Bytes& owner, uint16_t type = DnsType::A, uint16_t cls = 1) {
    return owner + be16(type) + be16(cls);
}

/// A record whose RDLENGTH says rdlength, followed by data (which may be longer or shorter).
Bytes rrLen(const Bytes& owner, uint16_t type, uint16_t rdlength, const Bytes& data,
            uint16_t cls = 1, uint32_t ttl = 300) {
    // Type, class, TTL and RDLENGTH take 2 + 2 + 4 + 2 = 10 octets, so the data starts 10 octets
    // after the owner's end.
    return owner + be16(type) + be16(cls) + be32(ttl) + be16(rdlength) + data;
}

Bytes rr(const Bytes& owner, uint16_t type, const Bytes& data, uint16_t cls = 1,
         uint32_t ttl = 300) {
    return rrLen(owner, type, static_cast<uint16_t>(data.size()), data, cls, ttl);
}

const Bytes kAddress{192, 0, 2, 1};
const Bytes kAddress6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
/// The question "cam.example" for A at offset 12; it takes 17 octets, so what follows it
/// starts at 29.
const Bytes kQuestion = question(name("cam.example"));
// 12 octets of header and 17 of question (13 for the name, 4 for type and class). kFirstData is
// then 41: a 2-octet pointer as owner and 10 octets of fixed part after 29.
constexpr uint16_t kAfterQuestion = 29;
/// Answers right after kQuestion whose owner is a pointer to it: the record's data starts
/// 12 octets after the record.
constexpr uint16_t kFirstData = kAfterQuestion + 12;
constexpr uint16_t kTypeNs = 2;
constexpr uint16_t kTypeUnknown = 99;

Bytes repeated(size_t count, const Bytes& part) {
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        out = out + part;
    }
    return out;
}

/// A question chain: "a" at 12, then hops questions that each point at the previous one's
/// name, so that reading the last follows hops pointers.
Bytes pointerChain(uint16_t hops) {
    // The first question takes octets 12 to 18, the next ones 6 octets each from 19 on: the name
    // at 19 points at 12, the one at 25 at 19, and so on. Each pointer goes strictly backwards, so
    // only the number of hops can be what the reader objects to.
    Bytes out = header(static_cast<uint16_t>(hops + 1), 0, 0, 0) + question(name("a"));
    uint16_t previous = 12;
    for (uint16_t i = 0; i < hops; ++i) {
        const auto here = static_cast<uint16_t>(out.size());
        out = out + question(ptr(previous));
        previous = here;
    }
    return out;
}

/// Whether an accepted message holds every counted question and record of the sections read.
void expectCountsRead(const DnsReadResult& result, Sections sections) {
    // The counts come from the header, the vectors from the records read, so a reader that stopped
    // early yet reported success fails here. The additional section must be empty when only the
    // answers were asked for, whatever its count says.
    const DnsMessage& m = result.Message;
    EXPECT_EQ(m.Questions.size(), m.QuestionCount);
    EXPECT_EQ(m.Answers.size(), m.AnswerCount);
    EXPECT_EQ(m.Additional.size(),
              sections == Sections::AnswersAndAdditional ? m.AdditionalCount : 0u);
}

TEST(DnsMessage, HostileMessagesAreDroppedWithTheirReasonOrReadDespiteUnusedDamage) {
    // Each message has two expected outcomes, because damage matters only in the part that a given
    // call reads.
    struct Case {
        const char* name;
        // An RDLENGTH that runs past the end of the message gives Truncated. One that fits the
        // message but not the type gives BadAddressLength or BadNameData: a name must fill its
        // data exactly, so "edge" and a pointer need 5 + 2 = 7, and both 6 and 9 are refused. An
        // unknown type may have any length that fits.
        Bytes wire;
        // Reading ends after the last counted answer, so damage in the authority or additional
        // section gives None here.
        Reason answersOnly;     // with Sections::Answers
        // The additional records lie behind the authority ones, which therefore have to be walked
        // over: their owners and RDLENGTHs are checked, but their data is not. An authority owner
        // that points at itself drops the message, while a forward pointer in NS data does not.
        Reason withAdditional;  // with Sections::AnswersAndAdditional
    };
    // 2 octets of owner, 10 of fixed part and 4 of address make 16, so the record after this one
    // starts at kAfterQuestion + 16 = 45.
    const Bytes answerA = rr(ptr(12), DnsType::A, kAddress);
    // Three labels of 63 take 64 octets each, the last takes 62 or 63, and the final zero one
    // more: 192 + 62 + 1 = 255, the longest name DNS allows, against 256 for tooLong.
    const Bytes longest = name(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(61, 'd'));
    const Bytes tooLong = name(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(62, 'd'));
    ASSERT_EQ(longest.size(), 255u);
    ASSERT_EQ(tooLong.size(), 256u);
    // One of these takes 2 octets, so 126 of them with the final zero make 253, 127 make 255 and
    // 128 make 257. The table expects 127 to be refused even at 255 octets, so the number of
    // labels has a bound of its own.
    const Bytes oneLetterLabels = label("x");
    // A pointer has to lead to before the start of the run of labels that contains it; going back
    // from the pointer itself is not enough. For label("a") + ptr(12) the run starts at 12 and the
    // pointer stands at 14, so 12 is refused. The pointer to 2 reads the flags 01 00 as a label of
    // one zero octet and the next 00 as the end, and is accepted.
    const std::vector<Case> cases = {
        {"zero-length message", {}, Reason::ShortHeader, Reason::ShortHeader},
        {"eleven octets", Bytes(11, 0), Reason::ShortHeader, Reason::ShortHeader},
        {"bare header", header(0, 0, 0, 0), Reason::None, Reason::None},

        // Pointers in the question.
        {"question name points at itself", header(1, 0, 0, 0) + question(ptr(12)),
         Reason::ForwardPointer, Reason::ForwardPointer},
        {"question pointer back to its own first label",
         header(1, 0, 0, 0) + question(label("a") + ptr(12)), Reason::ForwardPointer,
         Reason::ForwardPointer},
        {"question pointer back into its own labels",
         header(1, 0, 0, 0) + question(label("a") + label("b") + ptr(14)), Reason::ForwardPointer,
         Reason::ForwardPointer},
        {"question forward pointer", header(2, 0, 0, 0) + question(ptr(18)) + kQuestion,
         Reason::ForwardPointer, Reason::ForwardPointer},
        {"two question names pointing at each other",
         header(2, 0, 0, 0) + question(label("a") + ptr(20)) + question(label("b") + ptr(12)),
         Reason::ForwardPointer, Reason::ForwardPointer},
        {"owner points at raw data whose pointer leads back into its own run",
         // The first hop is backwards; the name it reaches (TXT octets, never read as a name
         // before) points back at its own start, which is before that pointer but not before
         // the run that led to it.
         header(1, 2, 0, 0) + kQuestion + rr(ptr(12), DnsType::Txt, label("x") + ptr(kFirstData)) +
             rr(ptr(kFirstData), DnsType::A, kAddress),
         Reason::ForwardPointer, Reason::ForwardPointer},
        {"pointer into the header is backwards and reads as labels",
         be16(0x0000) + be16(0x0100) + be16(1) + be16(0) + be16(0) + be16(0) + question(ptr(2)),
         Reason::None, Reason::None},

        // Pointers in the records.
        {"answer owner points at itself",
         header(1, 1, 0, 0) + kQuestion + rr(ptr(kAfterQuestion), DnsType::A, kAddress),
         Reason::ForwardPointer, Reason::ForwardPointer},
        {"authority owner points at itself",
         header(1, 1, 1, 0) + kQuestion + answerA + rr(ptr(kAfterQuestion + 16), kTypeNs, ptr(12)),
         Reason::None, Reason::ForwardPointer},
        {"authority owner points forward",
         header(1, 0, 1, 1) + kQuestion + rr(ptr(kAfterQuestion + 16), kTypeNs, ptr(12)) + answerA,
         Reason::None, Reason::ForwardPointer},
        {"additional owner points at itself",
         header(1, 1, 0, 1) + kQuestion + answerA +
             rr(ptr(kAfterQuestion + 16), DnsType::A, kAddress),
         Reason::None, Reason::ForwardPointer},
        {"uncounted self-pointer after the one mDNS answer",
         header(0, 1, 0, 0, 0x8400) + rr(name("cam.local"), DnsType::A, kAddress) + ptr(37),
         Reason::None, Reason::None},
        {"A data of 6 octets ending in a pointer to itself",
         header(1, 1, 0, 0) + kQuestion +
             rrLen(ptr(12), DnsType::A, 6, kAddress + ptr(kFirstData + 4)),
         Reason::BadAddressLength, Reason::BadAddressLength},
        {"CNAME data points at itself",
         header(1, 1, 0, 0) + kQuestion + rr(ptr(12), DnsType::Cname, ptr(kFirstData)),
         Reason::ForwardPointer, Reason::ForwardPointer},
        {"CNAME data points back to its own first label",
         header(1, 1, 0, 0) + kQuestion + rr(ptr(12), DnsType::Cname, label("x") + ptr(kFirstData)),
         Reason::ForwardPointer, Reason::ForwardPointer},
        {"CNAME data points forward to the next record",
         header(1, 2, 0, 0) + kQuestion + rr(ptr(12), DnsType::Cname, ptr(kFirstData + 2)) +
             rr(name("edge.example"), DnsType::A, kAddress),
         Reason::ForwardPointer, Reason::ForwardPointer},
        {"PTR data points at itself",
         header(1, 1, 0, 0) + kQuestion + rr(ptr(12), DnsType::Ptr, ptr(kFirstData)),
         Reason::ForwardPointer, Reason::ForwardPointer},
        {"PTR data in the additional section points at itself",
         header(1, 0, 0, 1) + kQuestion + rr(ptr(12), DnsType::Ptr, ptr(kFirstData)), Reason::None,
         Reason::ForwardPointer},
        {"SRV target points at itself",
         header(1, 1, 0, 0) + kQuestion +
             rr(ptr(12), DnsType::Srv, Bytes(6, 0) + ptr(kFirstData + 6)),
         Reason::ForwardPointer, Reason::ForwardPointer},
        {"answer owner longer than 255 octets through a pointer",
         header(1, 1, 0, 0) + question(longest) + rr(label("e") + ptr(12), DnsType::A, kAddress),
         Reason::NameTooLong, Reason::NameTooLong},
        {"16 pointer hops are followed", pointerChain(16), Reason::None, Reason::None},
        {"17 pointer hops are too many", pointerChain(17), Reason::TooManyPointers,
         Reason::TooManyPointers},

        // RDLENGTH against the data.
        {"A RDLENGTH shorter than its data",
         header(1, 1, 0, 0) + kQuestion + rrLen(ptr(12), DnsType::A, 3, kAddress),
         Reason::BadAddressLength, Reason::BadAddressLength},
        {"A RDLENGTH longer than its data",
         header(1, 1, 0, 0) + kQuestion + rrLen(ptr(12), DnsType::A, 5, kAddress + Bytes{0}),
         Reason::BadAddressLength, Reason::BadAddressLength},
        {"A RDLENGTH past the end",
         header(1, 1, 0, 0) + kQuestion + rrLen(ptr(12), DnsType::A, 4, {192, 0}),
         Reason::Truncated, Reason::Truncated},
        {"AAAA RDLENGTH shorter than its data",
         header(1, 1, 0, 0) + kQuestion + rrLen(ptr(12), DnsType::Aaaa, 15, kAddress6),
         Reason::BadAddressLength, Reason::BadAddressLength},
        {"AAAA RDLENGTH longer than its data",
         header(1, 1, 0, 0) + kQuestion + rrLen(ptr(12), DnsType::Aaaa, 17, kAddress6 + Bytes{0}),
         Reason::BadAddressLength, Reason::BadAddressLength},
        {"AAAA as 4 octets", header(1, 1, 0, 0) + kQuestion + rr(ptr(12), DnsType::Aaaa, kAddress),
         Reason::BadAddressLength, Reason::BadAddressLength},
        {"AAAA RDLENGTH past the end",
         header(1, 1, 0, 0) + kQuestion + rrLen(ptr(12), DnsType::Aaaa, 16, kAddress),
         Reason::Truncated, Reason::Truncated},
        {"CNAME RDLENGTH shorter than its name",
         header(1, 1, 0, 0) + kQuestion + rrLen(ptr(12), DnsType::Cname, 5, name("edge") + ptr(16)),
         Reason::BadNameData, Reason::BadNameData},
        {"CNAME RDLENGTH cuts its final pointer",
         header(1, 1, 0, 0) + kQuestion +
             rrLen(ptr(12), DnsType::Cname, 6, label("edge") + ptr(16)),
         Reason::BadNameData, Reason::BadNameData},
        {"CNAME RDLENGTH longer than its name",
         header(1, 1, 0, 0) + kQuestion +
             rrLen(ptr(12), DnsType::Cname, 9, label("edge") + ptr(16) + Bytes{0, 0}),
         Reason::BadNameData, Reason::BadNameData},
        {"CNAME with two names",
         header(1, 1, 0, 0) + kQuestion + rr(ptr(12), DnsType::Cname, name("a") + name("b")),
         Reason::BadNameData, Reason::BadNameData},
        {"CNAME of no octets", header(1, 1, 0, 0) + kQuestion + rr(ptr(12), DnsType::Cname, {}),
         Reason::BadNameData, Reason::BadNameData},
        {"CNAME RDLENGTH past the end",
         header(1, 1, 0, 0) + kQuestion + rrLen(ptr(12), DnsType::Cname, 40, name("edge")),
         Reason::Truncated, Reason::Truncated},
        {"SRV without a target",
         header(1, 1, 0, 0) + kQuestion + rr(ptr(12), DnsType::Srv, Bytes(6, 0)),
         Reason::BadNameData, Reason::BadNameData},
        {"SRV shorter than its fixed part",
         header(1, 1, 0, 0) + kQuestion + rr(ptr(12), DnsType::Srv, Bytes(4, 0)),
         Reason::BadNameData, Reason::BadNameData},
        {"SRV octets after its target",
         header(1, 1, 0, 0) + kQuestion +
             rr(ptr(12), DnsType::Srv, Bytes(6, 0) + name("host") + Bytes{1}),
         Reason::BadNameData, Reason::BadNameData},
        {"unknown type RDLENGTH shorter than its data, rest trailing",
         header(1, 1, 0, 0) + kQuestion + rrLen(ptr(12), kTypeUnknown, 2, {1, 2, 3, 4}),
         Reason::None, Reason::None},
        {"unknown type RDLENGTH shorter than its data, rest read as the next record",
         header(1, 2, 0, 0) + kQuestion + rrLen(ptr(12), kTypeUnknown, 2, {1, 2, 3, 4}),
         Reason::Truncated, Reason::Truncated},
        {"unknown type RDLENGTH past the end",
         header(1, 1, 0, 0) + kQuestion + rrLen(ptr(12), kTypeUnknown, 5, {1, 2, 3, 4}),
         Reason::Truncated, Reason::Truncated},
        {"authority RDLENGTH past the end",
         header(1, 1, 1, 0) + kQuestion + answerA + rrLen(ptr(12), kTypeNs, 300, ptr(12)),
         Reason::None, Reason::Truncated},
        {"authority data is walked over unread",
         header(1, 1, 1, 1) + kQuestion + answerA +
             rr(ptr(12), kTypeNs, ptr(kAfterQuestion + 100)) + answerA,
         Reason::None, Reason::None},

        // Counts against the message.
        {"65535 questions in 20 octets", header(65535, 0, 0, 0) + Bytes{0, 0, 1, 0, 1, 0, 0, 0},
         Reason::Truncated, Reason::Truncated},
        {"65535 answers", header(1, 65535, 0, 0) + kQuestion + answerA, Reason::Truncated,
         Reason::Truncated},
        {"65535 authority records", header(1, 1, 65535, 0) + kQuestion + answerA, Reason::None,
         Reason::Truncated},
        {"65535 additional records", header(1, 1, 0, 65535) + kQuestion + answerA, Reason::None,
         Reason::Truncated},
        {"question without its class", header(1, 0, 0, 0) + name("cam") + be16(1),
         Reason::Truncated, Reason::Truncated},
        {"record cut in its fixed part",
         header(1, 1, 0, 0) + kQuestion + ptr(12) + be16(1) + be16(1), Reason::Truncated,
         Reason::Truncated},
        {"trailing octets after the counted records",
         header(1, 1, 0, 0) + kQuestion + answerA + Bytes(1000, 0xc0), Reason::None, Reason::None},

        // Names.
        {"name without its final zero", header(1, 0, 0, 0) + label("cam"), Reason::Truncated,
         Reason::Truncated},
        {"label running past the end", header(1, 0, 0, 0) + Bytes{10, 'c', 'a', 'm'},
         Reason::Truncated, Reason::Truncated},
        {"pointer cut after its first octet", header(1, 0, 0, 0) + Bytes{0xc0}, Reason::Truncated,
         Reason::Truncated},
        {"name of 255 octets", header(1, 0, 0, 0) + question(longest), Reason::None, Reason::None},
        {"name of 256 octets", header(1, 0, 0, 0) + question(tooLong), Reason::NameTooLong,
         Reason::NameTooLong},
        {"name of 126 labels",
         header(1, 0, 0, 0) + question(repeated(126, oneLetterLabels) + Bytes{0}), Reason::None,
         Reason::None},
        {"name of 127 labels (255 octets)",
         header(1, 0, 0, 0) + question(repeated(127, oneLetterLabels) + Bytes{0}),
         Reason::NameTooLong, Reason::NameTooLong},
        {"name of 128 labels",
         header(1, 0, 0, 0) + question(repeated(128, oneLetterLabels) + Bytes{0}),
         Reason::NameTooLong, Reason::NameTooLong},
        {"extended label type 01", header(1, 0, 0, 0) + question(Bytes{0x41, 0} + name("a")),
         Reason::BadLabel, Reason::BadLabel},
        {"extended label type 10", header(1, 0, 0, 0) + question(Bytes{0x80, 0} + name("a")),
         Reason::BadLabel, Reason::BadLabel},
        {"extended label type in CNAME data",
         header(1, 1, 0, 0) + kQuestion + rr(ptr(12), DnsType::Cname, Bytes{0x41, 0}),
         Reason::BadLabel, Reason::BadLabel},
    };
    // VORNEL_DNS_CORPUS_OUT=FOLDER writes each case there as a file, for the fuzz corpus.
    if (const char* out = std::getenv("VORNEL_DNS_CORPUS_OUT")) {
        // Each character of a case name that is not a letter or digit becomes '-', so "A RDLENGTH
        // past the end" is written to hostile-A-RDLENGTH-past-the-end.bin. Two names that differ
        // only in such characters would share a file.
        for (const Case& c : cases) {
            std::string file = "hostile-";
            for (const char* p = c.name; *p != 0; ++p) {
                file += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '-';
            }
            std::ofstream(std::filesystem::path(out) / (file + ".bin"), std::ios::binary)
                .write(reinterpret_cast<const char*>(c.wire.data()),
                       static_cast<std::streamsize>(c.wire.size()));
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [sections, expected] :
             {std::pair{Sections::Answers, c.answersOnly},
              std::pair{Sections::AnswersAndAdditional, c.withAdditional}}) {
            SCOPED_TRACE(sections == Sections::Answers ? "answers" : "answers and additional");
            const DnsReadResult result = readDnsMessage(c.wire, sections);
            // Comparing the names rather than the enumerators puts readable reasons into a
            // failure; the std::string makes it a comparison of text, not of two pointers.
            EXPECT_EQ(dropReasonName(result.Drop), std::string(dropReasonName(expected)));
            if (result.ok()) {
                expectCountsRead(result, sections);
            } else {
                // A dropped message must hand out nothing, not even the records read before the
                // damage was met, so that a caller cannot use half a message.
                EXPECT_TRUE(result.Message.Questions.empty());
                EXPECT_TRUE(result.Message.Answers.empty());
            }
        }
    }
}

// A and AAAA must come back in Address, CNAME, PTR and SRV as a name in Data, and TXT as raw
// octets in Data; an authority record must be passed over to reach the two additional ones.
TEST(DnsMessage, ReadsEveryRecordTypeWithCompressedNames) {
    // Built by hand so that names are compressed as encoders do: every pointer goes back to
    // a name (or the tail of one) written before.
    Bytes m = header(1, 6, 1, 2, 0x8400);
    m = m + question(name("cam.example.com"), DnsType::A, 0x8001);  // mDNS "QU" bit
    constexpr uint16_t kQname = 12;
    // "example.com" starts behind the length octet and the three letters of "cam": 12 + 4.
    constexpr uint16_t kExampleCom = 16;
    // Taken before the record is appended: m.size() is where it will start, and 2 octets of owner
    // pointer and 10 of fixed part come before its data. The next records use "edge.example.com"
    // there as their owner.
    const auto cnameData = static_cast<uint16_t>(m.size() + 12);
    m = m + rr(ptr(kQname), DnsType::Cname, label("edge") + ptr(kExampleCom), 1, 60);
    m = m + rr(ptr(cnameData), DnsType::A, {192, 0, 2, 10}, 0x8001, 120);
    // The largest TTL, which must come back whole, neither clamped nor turned negative.
    m = m + rr(ptr(cnameData), DnsType::Aaaa, kAddress6, 1, 0xffffffff);
    m = m + rr(name("10.2.0.192.in-addr.arpa"), DnsType::Ptr, ptr(cnameData));
    // This too must be taken before appending; the SRV owner itself starts at this offset.
    const auto srvOwner = static_cast<uint16_t>(m.size());
    // Priority 0, weight 5 and port 8080 are the 6 octets before the target name. The reader gives
    // just the target in Data.
    m = m + rr(label("_http") + label("_tcp") + ptr(kExampleCom), DnsType::Srv,
               be16(0) + be16(5) + be16(8080) + label("host") + ptr(kExampleCom));
    // Three strings of 3, 11 and 0 octets. The reader hands the data out as it stands, length
    // octets included, so the empty string at the end must survive too.
    const Bytes txtData = label("k=v") + label("mdl=Laser 1") + Bytes{0};
    // The owner takes two hops: "Printer" leads to "_http._tcp" at srvOwner, whose own pointer
    // leads on to "example.com".
    m = m + rr(label("Printer") + ptr(srvOwner), DnsType::Txt, txtData, 0x8001, 4500);
    m = m + rr(ptr(kExampleCom), kTypeNs, label("ns") + ptr(kExampleCom));
    // OPT reuses the fixed fields: the class holds the UDP payload size, here 1232, and the TTL
    // holds extended flags, here the DO bit. Both must be returned as plain numbers.
    m = m + rrLen(name(""), DnsType::Opt, 0, {}, 1232, 0x00008000);
    m = m + rr(label("host") + ptr(kExampleCom), DnsType::A, {192, 0, 2, 20}, 0x8001, 120);

    const DnsReadResult answersOnly = readDnsMessage(m, Sections::Answers);
    ASSERT_TRUE(answersOnly.ok()) << dropReasonName(answersOnly.Drop);
    EXPECT_TRUE(answersOnly.Message.Additional.empty());

    const DnsReadResult result = readDnsMessage(m, Sections::AnswersAndAdditional);
    ASSERT_TRUE(result.ok()) << dropReasonName(result.Drop);
    const DnsMessage& msg = result.Message;
    EXPECT_EQ(msg.Id, 0x1234);
    EXPECT_EQ(msg.Flags, 0x8400);
    EXPECT_TRUE(msg.isResponse());
    EXPECT_EQ(msg.AuthorityCount, 1);
    ASSERT_EQ(msg.Questions.size(), 1u);
    EXPECT_EQ(msg.Questions[0].Name, "cam.example.com");
    EXPECT_EQ(msg.Questions[0].Type, DnsType::A);
    EXPECT_EQ(msg.Questions[0].Class, 0x8001);

    struct Expected {
        std::string name;
        uint16_t type;
        uint16_t cls;
        uint32_t ttl;
        Bytes address;
        std::string data;
    };
    const std::string txtText(txtData.begin(), txtData.end());
    const std::vector<Expected> answers = {
        {"cam.example.com", DnsType::Cname, 1, 60, {}, "edge.example.com"},
        {"edge.example.com", DnsType::A, 0x8001, 120, {192, 0, 2, 10}, ""},
        {"edge.example.com", DnsType::Aaaa, 1, 0xffffffff, kAddress6, ""},
        {"10.2.0.192.in-addr.arpa", DnsType::Ptr, 1, 300, {}, "edge.example.com"},
        {"_http._tcp.example.com", DnsType::Srv, 1, 300, {}, "host.example.com"},
        {"Printer._http._tcp.example.com", DnsType::Txt, 0x8001, 4500, {}, txtText},
    };
    const std::vector<Expected> additional = {
        {"", DnsType::Opt, 1232, 0x8000, {}, ""},
        {"host.example.com", DnsType::A, 0x8001, 120, {192, 0, 2, 20}, ""},
    };
    const auto compare = [](const std::vector<DnsRecord>& got, const std::vector<Expected>& want) {
        // A failed ASSERT leaves just the lambda, so the additional records are still compared
        // after a mismatch in the answers.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(want[i].name + " type " + std::to_string(want[i].type));
            EXPECT_EQ(got[i].Name, want[i].name);
            EXPECT_EQ(got[i].Type, want[i].type);
            EXPECT_EQ(got[i].Class, want[i].cls);
            EXPECT_EQ(got[i].Ttl, want[i].ttl);
            // Address is compared at its full 16 octets: an A record fills the first 4 and the
            // rest must be zero, as must the whole array for types without an address.
            std::array<uint8_t, 16> address{};
            std::copy(want[i].address.begin(), want[i].address.end(), address.begin());
            EXPECT_EQ(got[i].Address, address);
            EXPECT_EQ(got[i].Data, want[i].data);
        }
    };
    compare(msg.Answers, answers);
    compare(msg.Additional, additional);
}

TEST(DnsMessage, NamesReadAsLibtinsReadsThem) {
    // The callers used to take names from libtins' dname(); the same octets give the same
    // text. (A zero octet inside a label is the one difference: libtins ends the text there,
    // the reader keeps it, so nothing can hide behind it.)
    struct Case {
        const char* name;
        Bytes owner;
    };
    // Each owner is written twice into the message, once as the second question's name and once as
    // CNAME data, so both ways of reading a name are held against libtins. The compressed one
    // reads as "edge.example.com".
    const std::vector<Case> cases = {
        {"root", name("")},
        {"plain", name("www.example.com")},
        {"upper case kept", name("WWW.Example.COM")},
        {"dot inside a label", label("a.b") + label("c") + Bytes{0}},
        {"space and backslash", label("my printer\\x") + label("local") + Bytes{0}},
        {"octets above 127", label("caf\xc3\xa9") + label("\xff\xfe") + Bytes{0}},
        {"63-octet label", name(std::string(63, 'z') + ".example")},
        {"compressed", label("edge") + ptr(16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The question "cam.example.com" at 12 gives "example.com" at 16 for the pointer.
        const Bytes wire = header(2, 1, 0, 0) + question(name("cam.example.com")) +
                           question(c.owner) + rr(ptr(12), DnsType::Cname, c.owner);
        const DnsReadResult result = readDnsMessage(wire, Sections::Answers);
        ASSERT_TRUE(result.ok()) << dropReasonName(result.Drop);
        const Tins::DNS tins(wire.data(), static_cast<uint32_t>(wire.size()));
        // Question 0 is the fixed one that the pointers refer to; the owner under test is question
        // 1, so both must be there before it is read.
        ASSERT_EQ(tins.queries().size(), 2u);
        EXPECT_EQ(result.Message.Questions[1].Name, tins.queries()[1].dname());
        ASSERT_EQ(tins.answers().size(), 1u);
        EXPECT_EQ(result.Message.Answers[0].Data, tins.answers()[0].data());
    }
}

TEST(DnsMessage, DropReasonsHaveDistinctCounterNames) {
    // The list is kept by hand: a new reason has to be added here, or its name is not checked.
    const std::vector<Reason> reasons = {
        Reason::None,        Reason::ShortHeader,      Reason::Truncated,
        Reason::BadLabel,    Reason::ForwardPointer,   Reason::TooManyPointers,
        Reason::NameTooLong, Reason::BadAddressLength, Reason::BadNameData,
    };
    std::set<std::string> names;
    for (Reason r : reasons) {
        const std::string n = dropReasonName(r);
        EXPECT_EQ(n.rfind("dns.", 0), 0u) << n;
        names.insert(n);
    }
    EXPECT_EQ(names.size(), reasons.size());
    EXPECT_STREQ(dropReasonName(Reason::ShortHeader), "dns.short-header");
    EXPECT_STREQ(dropReasonName(Reason::ForwardPointer), "dns.forward-pointer");
}

std::string hex(std::string_view octets) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : octets) {
        const auto octet = static_cast<uint8_t>(c);
        out += kDigits[octet >> 4];
        out += kDigits[octet & 0x0f];
    }
    // An empty text, such as the root name, becomes "-", so a line keeps the same number of
    // fields.
    return out.empty() ? "-" : out;
}

/// The lines decode.py prints for a message, made from what the reader returned.
std::vector<std::string> linesOf(const DnsMessage& m) {
    std::vector<std::string> lines;
    for (const DnsQuestion& q : m.Questions) {
        lines.push_back("Q " + hex(q.Name) + " " + std::to_string(q.Type) + " " +
                        std::to_string(q.Class));
    }
    // OPT lines are held back and appended last, wherever the record stood in the message, to give
    // one fixed order for the comparison.
    std::vector<std::string> opt;
    const auto add = [&](const char* tag, const DnsRecord& r) {
        std::string value;
        if (r.Type == DnsType::A || r.Type == DnsType::Aaaa) {
            value = hex(std::string_view(reinterpret_cast<const char*>(r.Address.data()),
                                         r.Type == DnsType::A ? 4 : 16));
        } else {
            value = hex(r.Data);
        }
        const std::string numbers = std::to_string(r.Class) + " " + std::to_string(r.Ttl) + " ";
        // An OPT line carries neither owner nor type, only class, TTL and data.
        if (r.Type == DnsType::Opt) {
            opt.push_back("OPT " + numbers + value);
        } else {
            lines.push_back(std::string(tag) + " " + hex(r.Name) + " " + std::to_string(r.Type) +
                            " " + numbers + value);
        }
    };
    for (const DnsRecord& r : m.Answers) {
        add("AN", r);
    }
    for (const DnsRecord& r : m.Additional) {
        add("AR", r);
    }
    lines.insert(lines.end(), opt.begin(), opt.end());
    return lines;
}

Bytes readBytes(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty vector, which the reader then drops as too
    // short, so the test still fails.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DnsMessage, RealCapturesReadAsDnspythonDecodesThem) {
    // dnsmasq answering dig over UDP and TCP, with and without EDNS, and python3-zeroconf's
    // probes, queries and responses (captured by data/dns/capture.sh).
    const std::filesystem::path folder =
        std::filesystem::path(VORNEL_SOURCE_DIR) / "tests/sources/data/dns";
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".bin") {
            files.push_back(entry.path().string());
        }
    }
    // directory_iterator gives no fixed order; sorting keeps the runs and their output alike.
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 20u);

    // One decoder process takes every file and announces each with a FILE line.
    std::string command = "/usr/bin/python3 " + (folder / "decode.py").string();
    for (const std::string& file : files) {
        command += " " + file;
    }
    // pclose as deleter ends the process also when an ASSERT returns early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::map<std::string, std::vector<std::string>> decoded;
    std::string current;
    std::array<char, 4096> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) {
        std::string line(buffer.data());
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        // substr(5) cuts off "FILE ", leaving the path as passed on the command line, which the
        // loop below uses as key.
        if (line.rfind("FILE ", 0) == 0) {
            current = line.substr(5);
            // The bare index creates the entry, so a message without any line still counts in the
            // size check below.
            decoded[current];
        } else if (!line.empty() && line[0] != '#') {
            decoded[current].push_back(line);
        }
    }
    // release() hands the stream over, so that the deleter does not close it a second time; a
    // direct call is needed to get the exit status.
    const int status = pclose(pipe.release());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "decode.py failed";
    // One entry for each file: this catches a decoder that left one out, for which decoded[file]
    // below would quietly make an empty list.
    ASSERT_EQ(decoded.size(), files.size());

    std::set<uint16_t> typesSeen;
    size_t recordsCompared = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const Bytes wire = readBytes(file);
        const DnsReadResult result = readDnsMessage(wire, Sections::AnswersAndAdditional);
        ASSERT_TRUE(result.ok()) << dropReasonName(result.Drop);
        const std::vector<std::string> ours = linesOf(result.Message);
        const std::vector<std::string>& theirs = decoded[file];
        // Not fatal, so that after a difference in length the shared lines are still compared and
        // show where the two part.
        EXPECT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
            EXPECT_EQ(ours[i], theirs[i]) << "line " << i;
        }
        recordsCompared += theirs.size();

        // Reading the answers alone gives the same questions and answers.
        const DnsReadResult answers = readDnsMessage(wire, Sections::Answers);
        ASSERT_TRUE(answers.ok());
        // With Additional empty, linesOf gives one line for each question and answer, so the count
        // shows that nothing else was read; the texts are not compared again.
        EXPECT_EQ(linesOf(answers.Message).size(),
                  result.Message.Questions.size() + result.Message.Answers.size());
        for (const auto& r : result.Message.Answers) {
            typesSeen.insert(r.Type);
        }
        for (const auto& r : result.Message.Additional) {
            typesSeen.insert(r.Type);
        }
    }
    // The captures hold every record type the daemon reads, so none of them went unchecked.
    for (const uint16_t type : {DnsType::A, DnsType::Aaaa, DnsType::Cname, DnsType::Ptr,
                                DnsType::Srv, DnsType::Txt, DnsType::Opt}) {
        EXPECT_TRUE(typesSeen.count(type) != 0) << "no record of type " << type;
    }
    // Guards against captures so small that the line-by-line comparison proves little; questions
    // count as well, since each decoded line does.
    EXPECT_GE(recordsCompared, 50u);
}

}  // namespace
