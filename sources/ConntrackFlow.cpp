#include "sources/ConntrackFlow.h"

#include <arpa/inet.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

bool isWordCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Whether Text begins with Prefix (lower-case ASCII), compared without regard to case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (lowerAscii(text[i]) != prefix[i]) {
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
        return Text.substr(start, Offset - start);
    }

private:
    std::string_view Text;
    size_t Offset = 0;
};

enum class Number { Ok, NotDigits, TooLarge };

/// Reads a decimal number of at most Limit; digits only, no sign.
Number readNumber(std::string_view text, uint64_t limit, uint64_t& value) {
    if (text.empty()) {
        return Number::NotDigits;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return Number::NotDigits;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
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
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    FlowAddress address;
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
    return word.substr(key.size());
}

Parsed<ConntrackFlow> dropped(const char* reason) {
    Parsed<ConntrackFlow> result;
    result.Drop = reason;
    return result;
}

struct ConntrackDestroyer {
    void operator()(nf_conntrack* conntrack) const { nfct_destroy(conntrack); }
};

}  // namespace

std::string FlowAddress::str() const {
    char text[INET6_ADDRSTRLEN] = "";
    if ((Family != AF_INET && Family != AF_INET6) ||
        inet_ntop(Family, Octets.data(), text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

Parsed<ConntrackFlow> parseConntrackLine(std::string_view Line) {
    constexpr const char* kNotMatched = "conntrack.line-not-matched";
    constexpr const char* kBadNumber = "conntrack.line-bad-number";
    Words words(Line);

    // Layer-3 name and number, protocol name, protocol number, time-out.
    const std::string_view family = words.next();
    if (family.size() != 4 || !startsWithNoCase(family, "ipv") || family[3] < '0' ||
        family[3] > '9') {
        return dropped(kNotMatched);
    }
    uint64_t layer3 = 0;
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
    if (!startsWithNoCase(word, "src=")) {
        word = words.next();
    }
    const auto source = valueOf(word, "src=");
    const auto destination = valueOf(words.next(), "dst=");
    const auto sourcePortText = valueOf(words.next(), "sport=");
    const auto destinationPortText = valueOf(words.next(), "dport=");
    if (!source || !destination || !sourcePortText || !destinationPortText || source->empty() ||
        destination->empty()) {
        return dropped(kNotMatched);
    }
    uint64_t sourcePort = 0;
    uint64_t destinationPort = 0;
    for (const auto& [text, value] : {std::pair{*sourcePortText, &sourcePort},
                                      std::pair{*destinationPortText, &destinationPort}}) {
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
    const uint8_t family = nfct_attr_is_set(Conntrack, ATTR_ORIG_L3PROTO) > 0
                               ? nfct_get_attr_u8(Conntrack, ATTR_ORIG_L3PROTO)
                               : 0;
    if (family == AF_INET && nfct_attr_is_set(Conntrack, ATTR_ORIG_IPV4_SRC) > 0 &&
        nfct_attr_is_set(Conntrack, ATTR_ORIG_IPV4_DST) > 0) {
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
    flow.Timeout = nfct_get_attr_u32(Conntrack, ATTR_TIMEOUT);
    return result;
}

Parsed<ConntrackFlow> parseConntrackEvent(std::span<const uint8_t> Message) {
    nlmsghdr header{};
    if (Message.size() < sizeof header) {
        return dropped("conntrack.event-truncated");
    }
    std::memcpy(&header, Message.data(), sizeof header);
    constexpr size_t kMinimum = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (header.nlmsg_len < kMinimum || header.nlmsg_len > Message.size()) {
        return dropped("conntrack.event-truncated");
    }
    if ((header.nlmsg_type >> 8) != NFNL_SUBSYS_CTNETLINK ||
        (header.nlmsg_type & 0xff) != IPCTNL_MSG_CT_NEW) {
        return dropped("conntrack.event-not-conntrack");
    }
    // The library reads the message in place through struct pointers: give it an aligned copy
    // of exactly the length the header names.
    std::vector<uint32_t> copy((header.nlmsg_len + sizeof(uint32_t) - 1) / sizeof(uint32_t), 0);
    std::memcpy(copy.data(), Message.data(), header.nlmsg_len);
    const std::unique_ptr<nf_conntrack, ConntrackDestroyer> conntrack(nfct_new());
    if (!conntrack) {
        return dropped("conntrack.event-malformed");
    }
    if (nfct_nlmsg_parse(reinterpret_cast<const nlmsghdr*>(copy.data()), conntrack.get()) < 0) {
        return dropped("conntrack.event-malformed");
    }
    return conntrackFlowOf(conntrack.get());
}
