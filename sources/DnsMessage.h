#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

/// One question of a DNS message.
struct DnsQuestion {
    /// Labels joined by '.', without the final dot; "" for the root. Label octets are kept as
    /// they stand (no escaping, no case change), as libtins' dname() gives them; unlike it, a
    /// zero octet inside a label is kept rather than ending the text.
    std::string Name;
    uint16_t Type = 0;
    uint16_t Class = 0;
};

/// One resource record of a DNS message, its data already typed.
struct DnsRecord {
    std::string Name;  ///< owner name, as DnsQuestion::Name
    uint16_t Type = 0;
    uint16_t Class = 0;  ///< as on the wire (mDNS puts its cache-flush bit in here)
    uint32_t Ttl = 0;
    /// A: the 4 octets in the first 4 places; AAAA: all 16. Zero for other types.
    std::array<uint8_t, 16> Address{};
    /// CNAME and PTR: the target name (dotted). SRV: the target host name (priority, weight
    /// and port are not kept). Any other type (TXT and OPT among them): the data octets as
    /// they stand. Empty for A and AAAA.
    std::string Data;
};

/// Why a message was dropped. Every reason has a counter name (dropReasonName).
enum class DnsDropReason {
    None,
    ShortHeader,       ///< fewer than 12 octets
    Truncated,         ///< a counted question or record runs past the end
    BadLabel,          ///< a label type other than a plain label or a pointer
    ForwardPointer,    ///< a compression pointer that does not point strictly backwards
    TooManyPointers,   ///< more pointer hops than any real name needs
    NameTooLong,       ///< more than 255 octets or 126 labels
    BadAddressLength,  ///< A data other than 4 octets, AAAA data other than 16
    BadNameData,       ///< CNAME, PTR or SRV data that does not hold exactly one name
                       ///< filling it (a name running past RDLENGTH, octets after it)
};

/// Counter name of a drop reason, "dns.<reason>" ("dns.short-header", "dns.forward-pointer",
/// ...; "dns.none" for None).
const char* dropReasonName(DnsDropReason Reason);

/// What a DNS message says, read exactly as the wire says: the header, the counted questions
/// and the counted records of the sections asked for, each record walked by its RDLENGTH.
/// Nothing after those sections is looked at, so a message whose later sections are damaged
/// still yields its questions and answers. The authority section, walked over on the way to
/// the additional one, has its owner names checked like every other name and its data skipped
/// unread by RDLENGTH.
struct DnsMessage {
    /// Which sections are read after the questions.
    enum class Sections {
        Answers,               ///< the answer section only (the capture's needs)
        AnswersAndAdditional,  ///< also the additional section; authority is walked over
    };

    uint16_t Id = 0;
    uint16_t Flags = 0;  ///< the second header word: QR, opcode, AA, TC, RD, RA, Z, RCODE
    uint16_t QuestionCount = 0;
    uint16_t AnswerCount = 0;
    uint16_t AuthorityCount = 0;
    uint16_t AdditionalCount = 0;
    std::vector<DnsQuestion> Questions;
    std::vector<DnsRecord> Answers;
    std::vector<DnsRecord> Additional;  ///< only with Sections::AnswersAndAdditional

    bool isResponse() const { return (Flags & 0x8000) != 0; }
};

/// The outcome of reading one message: the message, or the reason it was dropped as a whole.
struct DnsReadResult {
    DnsDropReason Drop = DnsDropReason::None;
    DnsMessage Message;  ///< meaningful only when Drop is None

    bool ok() const { return Drop == DnsDropReason::None; }
};

/// Reads one DNS message (no TCP length prefix) of exactly Wire.size() octets. Cannot loop:
/// every compression pointer must point strictly before the pointer itself and before the
/// start of the name part it continues, a name follows at most kMaxPointerHops pointers and
/// has at most 255 octets (its wire form, final zero included, counted through its pointers)
/// in at most 126 labels. A name inside CNAME, PTR or SRV data must end (at its final zero or
/// first pointer) inside the RDLENGTH and fill it; its pointers may lead anywhere before it.
/// Never throws for what the message holds; allocates at most in proportion to the message's
/// length (a header's counts are bounded by what the rest of the message could hold). On a
/// drop the result's Message is empty.
DnsReadResult readDnsMessage(std::span<const uint8_t> Wire, DnsMessage::Sections Sections);

/// The most compression pointers one name may follow.
inline constexpr unsigned kMaxPointerHops = 16;

/// DNS record types the daemon looks at.
namespace DnsType {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t Cname = 5;
inline constexpr uint16_t Ptr = 12;
inline constexpr uint16_t Txt = 16;
inline constexpr uint16_t Aaaa = 28;
inline constexpr uint16_t Srv = 33;
inline constexpr uint16_t Opt = 41;
}  // namespace DnsType
