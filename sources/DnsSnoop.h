#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/DnsMessage.h"
#include "sources/FrameParser.h"

/// What binds an answer to the query it answers: the transaction id, both ends of the
/// exchange and the question. A query seen leaving towards Server from Client, and an answer
/// from that Server port to that Client port with the same id and question, have equal keys.
/// Over TCP the stream's 4-tuple gives the ends.
struct DnsQueryKey {
    uint16_t Id = 0;
    IpAddressValue Server;
    uint16_t ServerPort = 0;
    IpAddressValue Client;
    uint16_t ClientPort = 0;
    std::string Name;  ///< the question name, lower-cased: names compare case-blind
    uint16_t Type = 0;
    uint16_t Class = 0;

    auto operator<=>(const DnsQueryKey&) const = default;
};

/// Who sent a query seen leaving on a WAN interface, which decides what its answer may feed.
enum class DnsQueryOrigin : uint8_t {
    /// The router itself (its own resolver): the answer may feed every allow-list.
    Router,
    /// A LAN device, to a server the configuration trusts: as good as the router's own.
    TrustedServer,
    /// A LAN device, to a server of its own choosing: the device picks the answer, so it feeds
    /// no allow-list (its own fence included).
    Device,
};

/// Whether an answer to a query of that origin may feed allow-lists.
inline bool isTrusted(DnsQueryOrigin Origin) {
    return Origin != DnsQueryOrigin::Device;
}

/// The key of a query without its client's end: a LAN device's query and the same query
/// leaving the WAN after NAT share it.
inline DnsQueryKey withoutClient(DnsQueryKey Key) {
    Key.Client = {};
    Key.ClientPort = 0;
    return Key;
}

/// The key of a message that travelled from Source to Destination: a query's client is its
/// source, an answer's its destination. Nothing unless the message has exactly one question
/// (what every resolver sends).
std::optional<DnsQueryKey> dnsQueryKeyOf(const DnsMessage& Message, const IpAddressValue& Source,
                                         uint16_t SourcePort, const IpAddressValue& Destination,
                                         uint16_t DestinationPort);

/// The most CNAME records followed from the question name.
inline constexpr unsigned kMaxCnameSteps = 8;

/// Which answer records belong to the question.
struct DnsAnswerSelection {
    std::vector<size_t> Related;  ///< indices into DnsMessage::Answers, in message order
    size_t Unrelated = 0;         ///< records whose owner the question does not lead to
    /// The names the question's CNAME records lead to, in chain order (the question's own
    /// target first); views into the message's records.
    std::vector<std::string_view> Aliases;
};

/// Walks the answer section: a record belongs to the question when its owner is the question
/// name or a name reached from it through CNAME records of the same answer (at most
/// kMaxCnameSteps of them), wherever in the section they stand. Everything else is unrelated:
/// an answer cannot vouch for names nobody asked for. Names compare case-blind. A chain in
/// order costs one pass over the records; any other answer at most kMaxCnameSteps + 3.
DnsAnswerSelection selectRelatedAnswers(const DnsMessage& Answer, std::string_view QuestionName);
/// The same into Selection, whose vectors keep their storage from the last answer: no
/// allocation per answer once they have grown to what answers hold.
void selectRelatedAnswers(const DnsMessage& Answer, std::string_view QuestionName,
                          DnsAnswerSelection& Selection);

/// Whether two DNS names are equal, ASCII letters compared case-blind.
bool sameDnsName(std::string_view A, std::string_view B);
