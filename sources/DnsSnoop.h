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
};

/// Walks the answer section in order: a record belongs to the question when its owner is the
/// question name or a name reached from it through the CNAME records before it (at most
/// kMaxCnameSteps of them). Everything else is unrelated: an answer cannot vouch for names
/// nobody asked for. Names compare case-blind.
DnsAnswerSelection selectRelatedAnswers(const DnsMessage& Answer, std::string_view QuestionName);

/// Whether two DNS names are equal, ASCII letters compared case-blind.
bool sameDnsName(std::string_view A, std::string_view B);
