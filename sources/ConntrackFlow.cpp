/*
 * Turns what the kernel says about a connection into a ConntrackFlow, from a text line, from the
 * octets of a netlink message or from an entry the library has filled. The text route cuts the
 * line with Words and converts the pieces with readNumber and readAddress. The message route walks
 * nested attributes with readAttributes, gathers them in EventFields and converts them at the end.
 * The first check that fails decides the Drop name, and the message and library routes use the
 * same names for missing fields. Nothing is kept between calls.
 */
#include "sources/ConntrackFlow.h"

#include <arpa/inet.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>

#include <cstring>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/AsciiCase.h"

namespace {

// A newline is not a blank here: left on the line it would stay in the last word, and "dport=80\n"
// would fail as not being digits.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

bool isWordCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

using AsciiCase::lower;

/// Whether Text begins with Prefix (lower-case ASCII), compared without regard to case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        // Only the text is folded, so a prefix containing a capital letter would match nothing.
        if (lower(text[i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}

/// Splits a line into its blank-separated words, one at a time.
class Words {
public:
    explicit Words(std::string_view text) : Text(text) {}

    /// The next word; empty at the end of the line.
    std::string_view next() {
        while (Offset < Text.size() && isBlank(Text[Offset])) {
            ++Offset;
        }
        const size_t start = Offset;
        while (Offset < Text.size() && !isBlank(Text[Offset])) {
            ++Offset;
        }
        // At the end of the line start equals the size; substr accepts that position and gives an
        // empty view, so further calls keep returning empty words.
        return Text.substr(start, Offset - start);
    }

private:
    // A view, not a copy: the line must outlive this object and the words taken from it.
    std::string_view Text;
    size_t Offset = 0;
};

enum class Number { Ok, NotDigits, TooLarge };

/// Reads a decimal number of at most Limit; digits only, no sign.
Number readNumber(std::string_view text, uint64_t limit, uint64_t& value) {
    // A word missing at the end of a line arrives here as empty text and is thus reported as a
    // wrong shape, not as a bad number.
    if (text.empty()) {
        return Number::NotDigits;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return Number::NotDigits;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests value * 10 + digit against the limit without computing it, so it cannot overflow.
        // With limit 255, "255" reaches value 25 and digit 5, and (255 - 5) / 10 is 25, which
        // passes; for "256" the bound is 24 and 25 exceeds it. The limit must be at least 9, or
        // the subtraction would wrap.
        if (value > (limit - digit) / 10) {
            return Number::TooLarge;
        }
        value = value * 10 + digit;
    }
    return Number::Ok;
}

/// Reads an address text of either family.
std::optional<FlowAddress> readAddress(std::string_view text) {
    // The longest IPv6 text, with an embedded IPv4 address, has 45 characters.
    char buffer[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof buffer) {
        return std::nullopt;
    }
    // inet_pton needs a terminating zero, which a view into the middle of a line does not have.
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    FlowAddress address;
    // An IPv4 address fills four octets and leaves the other twelve zero, which the comparison of
    // two FlowAddress values relies on, since it covers the whole array.
    if (inet_pton(AF_INET, buffer, address.Octets.data()) == 1) {
        address.Family = AF_INET;
        return address;
    }
    if (inet_pton(AF_INET6, buffer, address.Octets.data()) == 1) {
        address.Family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

/// The value after Key ("src=") at the start of Word, if Word begins with it.
std::optional<std::string_view> valueOf(std::string_view word, std::string_view key) {
    if (!startsWithNoCase(word, key)) {
        return std::nullopt;
    }
    // For a bare "src=" this is an empty view rather than nullopt, so callers must test for an
    // empty value themselves.
    return word.substr(key.size());
}

// Starts from a fresh result, so fields a caller had already filled before the failing check do
// not show up in the dropped one.
Parsed<ConntrackFlow> dropped(const char* reason) {
    Parsed<ConntrackFlow> result;
    result.Drop = reason;
    return result;
}

/// Calls Visit(type, payload) for each netlink attribute in Data, in order; false as soon as an
/// attribute's length is below its header or beyond what remains, or Visit returns false.
/// Octets too few for another header after the last attribute are ignored, as the kernel's own
/// reader does.
template <typename Visitor>
bool readAttributes(std::span<const uint8_t> data, const Visitor& visit) {
    size_t offset = 0;
    // The subtraction cannot wrap, because offset only moves on when it stays below the size.
    // Empty data skips the loop and counts as well formed.
    while (data.size() - offset >= NLA_HDRLEN) {
        nlattr attribute{};
        // Copied out because the octets may not be aligned for an nlattr.
        std::memcpy(&attribute, data.data() + offset, sizeof attribute);
        if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > data.size() - offset) {
            return false;
        }
        // The mask removes the flag bits for nesting and byte order, so a type sent as 0x8001 is
        // visited as 1. A length equal to the header gives an empty payload.
        if (!visit(static_cast<uint16_t>(attribute.nla_type & NLA_TYPE_MASK),
                   data.subspan(offset + NLA_HDRLEN, attribute.nla_len - NLA_HDRLEN))) {
            return false;
        }
        // Attributes start on multiples of four, so a one-octet payload with nla_len 5 moves the
        // offset by 8. The last attribute may come without its padding: with 5 octets left, a step
        // of 8 ends the walk instead of running past the end.
        const size_t step = NLA_ALIGN(attribute.nla_len);
        if (step >= data.size() - offset) {
            break;
        }
        offset += step;
    }
    return true;
}

/// Copies an attribute's payload that must have exactly the field's size into the field and
/// marks it present; false for any other size.
template <typename T>
bool copyExactly(std::span<const uint8_t> data, std::optional<T>& field) {
    // The test comes before the copy, so a payload of the wrong size leaves the field as it was.
    if (data.size() != sizeof(T)) {
        return false;
    }
    T value{};
    std::memcpy(&value, data.data(), sizeof value);
    field = value;
    return true;
}

/// The fields of an event that a flow is made of, as found (network order where the kernel
/// sends it so); a later attribute of the same type replaces an earlier one.
struct EventFields {
    // Optionals tell a field that was not sent from one sent as zero.
    std::optional<std::array<uint8_t, 4>> Ipv4Source;
    std::optional<std::array<uint8_t, 4>> Ipv4Destination;
    std::optional<std::array<uint8_t, 16>> Ipv6Source;
    std::optional<std::array<uint8_t, 16>> Ipv6Destination;
    std::optional<uint8_t> Protocol;
    std::optional<uint16_t> SourcePort;
    std::optional<uint16_t> DestinationPort;
    std::optional<uint32_t> Timeout;

    /// The flow for an entry of Family, checked in the order conntrackFlowOf checks.
    Parsed<ConntrackFlow> flow(uint8_t family) const {
        Parsed<ConntrackFlow> result;
        ConntrackFlow& flow = result.Value;
        // Both ends must be present in the family the message names; addresses of the other family
        // do not count.
        if (family == AF_INET && Ipv4Source && Ipv4Destination) {
            flow.Source.Family = flow.Destination.Family = AF_INET;
            std::memcpy(flow.Source.Octets.data(), Ipv4Source->data(), 4);
            std::memcpy(flow.Destination.Octets.data(), Ipv4Destination->data(), 4);
        } else if (family == AF_INET6 && Ipv6Source && Ipv6Destination) {
            flow.Source.Family = flow.Destination.Family = AF_INET6;
            flow.Source.Octets = *Ipv6Source;
            flow.Destination.Octets = *Ipv6Destination;
        } else {
            return dropped("conntrack.event-no-address");
        }
        if (!Protocol) {
            return dropped("conntrack.event-no-protocol");
        }
        flow.Protocol = *Protocol;
        if (!SourcePort || !DestinationPort) {
            return dropped("conntrack.event-no-ports");
        }
        // The octets 01 BB were copied unchanged and become port 443 on a host of either byte
        // order.
        flow.SourcePort = ntohs(*SourcePort);
        flow.DestinationPort = ntohs(*DestinationPort);
        if (!Timeout) {
            return dropped("conntrack.event-no-timeout");
        }
        flow.Timeout = ntohl(*Timeout);
        return result;
    }
};

}  // namespace

std::string FlowAddress::str() const {
    char text[INET6_ADDRSTRLEN] = "";
    // An address that was never filled has Family 0 and gives an empty string.
    if ((Family != AF_INET && Family != AF_INET6) ||
        inet_ntop(Family, Octets.data(), text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

// Takes the words strictly in order, and since each call of next moves on, the order of the calls
// is the line's format. In "ipv4 2 udp 17 29 src=... dst=... sport=5353 dport=53" the protocol
// becomes 17, the time-out 29 and the ports 5353 and 53.
Parsed<ConntrackFlow> parseConntrackLine(std::string_view Line) {
    constexpr const char* kNotMatched = "conntrack.line-not-matched";
    constexpr const char* kBadNumber = "conntrack.line-bad-number";
    Words words(Line);

    // Layer-3 name and number, protocol name, protocol number, time-out.
    const std::string_view family = words.next();
    // The size is tested first so that family[3] exists. "ipv4" and "IPv6" pass, "ipv" and "ipv10"
    // do not.
    if (family.size() != 4 || !startsWithNoCase(family, "ipv") || family[3] < '0' ||
        family[3] > '9') {
        return dropped(kNotMatched);
    }
    uint64_t layer3 = 0;
    // The number is checked for its form and then left unused; the flow's family comes from the
    // address text.
    switch (readNumber(words.next(), std::numeric_limits<int>::max(), layer3)) {
        case Number::Ok:
            break;
        case Number::NotDigits:
            return dropped(kNotMatched);
        case Number::TooLarge:
            return dropped(kBadNumber);
    }
    const std::string_view protocolName = words.next();
    if (protocolName.empty()) {
        return dropped(kNotMatched);
    }
    for (const char c : protocolName) {
        if (!isWordCharacter(c)) {
            return dropped(kNotMatched);
        }
    }
    uint64_t protocol = 0;
    uint64_t timeout = 0;
    // Both words are taken before either is checked. The loop then looks at the protocol first, so
    // its failure decides the Drop when both are wrong.
    const std::string_view protocolText = words.next();
    const std::string_view timeoutText = words.next();
    for (const auto& [text, limit, value] :
         {std::tuple{protocolText, uint64_t{255}, &protocol},
          std::tuple{timeoutText, uint64_t{std::numeric_limits<uint32_t>::max()}, &timeout}}) {
        switch (readNumber(text, limit, *value)) {
            case Number::Ok:
                break;
            case Number::NotDigits:
                return dropped(kNotMatched);
            case Number::TooLarge:
                return dropped(kBadNumber);
        }
    }

    // An optional state word, then the opening direction's tuple.
    std::string_view word = words.next();
    // Skips one word at most. With "ESTABLISHED" before "src=" the second word is used, without a
    // state word the first; with two words in front, valueOf below finds no "src=".
    if (!startsWithNoCase(word, "src=")) {
        word = words.next();
    }
    const auto source = valueOf(word, "src=");
    const auto destination = valueOf(words.next(), "dst=");
    const auto sourcePortText = valueOf(words.next(), "sport=");
    const auto destinationPortText = valueOf(words.next(), "dport=");
    // Empty ports need no test here because readNumber turns them down with the same Drop; empty
    // addresses would otherwise be reported as bad addresses.
    if (!source || !destination || !sourcePortText || !destinationPortText || source->empty() ||
        destination->empty()) {
        return dropped(kNotMatched);
    }
    uint64_t sourcePort = 0;
    uint64_t destinationPort = 0;
    for (const auto& [text, value] : {std::pair{*sourcePortText, &sourcePort},
                                      std::pair{*destinationPortText, &destinationPort}}) {
        // For "65536" the value 6553 exceeds (65535 - 6) / 10, which is 6552, so the port is too
        // large.
        switch (readNumber(text, 65535, *value)) {
            case Number::Ok:
                break;
            case Number::NotDigits:
                return dropped(kNotMatched);
            case Number::TooLarge:
                return dropped(kBadNumber);
        }
    }
    const auto sourceAddress = readAddress(*source);
    const auto destinationAddress = readAddress(*destination);
    if (!sourceAddress || !destinationAddress) {
        return dropped("conntrack.line-bad-address");
    }

    Parsed<ConntrackFlow> result;
    // The limits given to readNumber match the field types, so these casts lose nothing.
    result.Value.Protocol = static_cast<uint8_t>(protocol);
    result.Value.Timeout = static_cast<uint32_t>(timeout);
    result.Value.Source = *sourceAddress;
    result.Value.Destination = *destinationAddress;
    result.Value.SourcePort = static_cast<uint16_t>(sourcePort);
    result.Value.DestinationPort = static_cast<uint16_t>(destinationPort);
    return result;
}

Parsed<ConntrackFlow> conntrackFlowOf(const nf_conntrack* Conntrack) {
    Parsed<ConntrackFlow> result;
    ConntrackFlow& flow = result.Value;
    // An entry without a layer-3 protocol gets 0, which matches neither branch below and ends as
    // an entry without addresses.
    const uint8_t family = nfct_attr_is_set(Conntrack, ATTR_ORIG_L3PROTO) > 0
                               ? nfct_get_attr_u8(Conntrack, ATTR_ORIG_L3PROTO)
                               : 0;
    if (family == AF_INET && nfct_attr_is_set(Conntrack, ATTR_ORIG_IPV4_SRC) > 0 &&
        nfct_attr_is_set(Conntrack, ATTR_ORIG_IPV4_DST) > 0) {
        // The library returns the address in network order, so copying its memory unchanged gives
        // the octets in the right order on any host.
        const uint32_t source = nfct_get_attr_u32(Conntrack, ATTR_ORIG_IPV4_SRC);
        const uint32_t destination = nfct_get_attr_u32(Conntrack, ATTR_ORIG_IPV4_DST);
        flow.Source.Family = flow.Destination.Family = AF_INET;
        std::memcpy(flow.Source.Octets.data(), &source, sizeof source);
        std::memcpy(flow.Destination.Octets.data(), &destination, sizeof destination);
    } else if (family == AF_INET6 && nfct_attr_is_set(Conntrack, ATTR_ORIG_IPV6_SRC) > 0 &&
               nfct_attr_is_set(Conntrack, ATTR_ORIG_IPV6_DST) > 0) {
        flow.Source.Family = flow.Destination.Family = AF_INET6;
        std::memcpy(flow.Source.Octets.data(), nfct_get_attr(Conntrack, ATTR_ORIG_IPV6_SRC), 16);
        std::memcpy(flow.Destination.Octets.data(), nfct_get_attr(Conntrack, ATTR_ORIG_IPV6_DST),
                    16);
    } else {
        return dropped("conntrack.event-no-address");
    }
    if (nfct_attr_is_set(Conntrack, ATTR_ORIG_L4PROTO) <= 0) {
        return dropped("conntrack.event-no-protocol");
    }
    flow.Protocol = nfct_get_attr_u8(Conntrack, ATTR_ORIG_L4PROTO);
    if (nfct_attr_is_set(Conntrack, ATTR_ORIG_PORT_SRC) <= 0 ||
        nfct_attr_is_set(Conntrack, ATTR_ORIG_PORT_DST) <= 0) {
        return dropped("conntrack.event-no-ports");
    }
    flow.SourcePort = ntohs(nfct_get_attr_u16(Conntrack, ATTR_ORIG_PORT_SRC));
    flow.DestinationPort = ntohs(nfct_get_attr_u16(Conntrack, ATTR_ORIG_PORT_DST));
    if (nfct_attr_is_set(Conntrack, ATTR_TIMEOUT) <= 0) {
        return dropped("conntrack.event-no-timeout");
    }
    // No ntohl here, unlike in EventFields::flow: the library has already converted the time-out
    // to host order, while it leaves the ports in network order.
    flow.Timeout = nfct_get_attr_u32(Conntrack, ATTR_TIMEOUT);
    return result;
}

Parsed<ConntrackFlow> parseConntrackEvent(std::span<const uint8_t> Message) {
    nlmsghdr header{};
    if (Message.size() < sizeof header) {
        return dropped("conntrack.event-truncated");
    }
    std::memcpy(&header, Message.data(), sizeof header);
    // 16 octets of nlmsghdr plus 4 of nfgenmsg make 20. The length check against this sum is what
    // makes reading the family octet and taking the subspan below valid.
    constexpr size_t kAttributes = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (header.nlmsg_len < kAttributes || header.nlmsg_len > Message.size()) {
        return dropped("conntrack.event-truncated");
    }
    // The high octet names the netfilter subsystem and the low one the message within it, so the
    // two must match separately; a deletion fails on the low octet.
    if ((header.nlmsg_type >> 8) != NFNL_SUBSYS_CTNETLINK ||
        (header.nlmsg_type & 0xff) != IPCTNL_MSG_CT_NEW) {
        return dropped("conntrack.event-not-conntrack");
    }
    // Cuts off octets after this message, so the walk cannot stray into whatever follows it in the
    // buffer.
    const std::span<const uint8_t> message = Message.first(header.nlmsg_len);
    const uint8_t family = message[NLMSG_HDRLEN];  // nfgenmsg's nfgen_family

    // What the entry says of its opening tuple and time-out; the rest is skipped.
    EventFields fields;
    const auto tuple = [&](uint16_t type, std::span<const uint8_t> data) {
        if (type == CTA_TUPLE_IP) {
            return readAttributes(data, [&](uint16_t ipType, std::span<const uint8_t> ip) {
                switch (ipType) {
                    case CTA_IP_V4_SRC:
                        return copyExactly(ip, fields.Ipv4Source);
                    case CTA_IP_V4_DST:
                        return copyExactly(ip, fields.Ipv4Destination);
                    case CTA_IP_V6_SRC:
                        return copyExactly(ip, fields.Ipv6Source);
                    case CTA_IP_V6_DST:
                        return copyExactly(ip, fields.Ipv6Destination);
                    default:
                        // Unknown attributes count as success; false would stop the walk and drop
                        // the whole event.
                        return true;
                }
            });
        }
        if (type == CTA_TUPLE_PROTO) {
            return readAttributes(data, [&](uint16_t protoType, std::span<const uint8_t> proto) {
                switch (protoType) {
                    case CTA_PROTO_NUM:
                        return copyExactly(proto, fields.Protocol);
                    case CTA_PROTO_SRC_PORT:
                        return copyExactly(proto, fields.SourcePort);
                    case CTA_PROTO_DST_PORT:
                        return copyExactly(proto, fields.DestinationPort);
                    default:
                        return true;
                }
            });
        }
        return true;
    };
    // The reply tuple has the same inner layout but a different outer type. It is passed over
    // here, so its addresses and ports cannot replace those of the opening direction.
    const bool wellFormed = readAttributes(message.subspan(kAttributes),
                                           [&](uint16_t type, std::span<const uint8_t> data) {
                                               if (type == CTA_TUPLE_ORIG) {
                                                   return readAttributes(data, tuple);
                                               }
                                               if (type == CTA_TIMEOUT) {
                                                   return copyExactly(data, fields.Timeout);
                                               }
                                               return true;
                                           });
    // Tested before the fields are used, because a walk that stopped early may have filled some of
    // them.
    if (!wellFormed) {
        return dropped("conntrack.event-malformed");
    }
    return fields.flow(family);
}
