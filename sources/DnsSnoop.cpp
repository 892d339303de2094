/*
 * Builds a key that a DNS query and its response share, and picks the answer records that a
 * question name leads to through CNAME records. Both compare names without regard to case.
 */
#include "sources/DnsSnoop.h"

#include <array>

#include "daemon/AsciiCase.h"
#include "dns/DnsText.h"

bool sameDnsName(std::string_view A, std::string_view B) {
    return AsciiCase::equal(A, B);
}

std::optional<DnsQueryKey> dnsQueryKeyOf(const DnsMessage& Message, const IpAddressValue& Source,
                                         uint16_t SourcePort, const IpAddressValue& Destination,
                                         uint16_t DestinationPort) {
    if (Message.Questions.size() != 1) {
        return std::nullopt;
    }
    const DnsQuestion& question = Message.Questions.front();
    DnsQueryKey key;
    key.Id = Message.Id;
    // A response travels from server to client, so its ends are swapped: 40000 to 53 and back both
    // give ClientPort 40000, ServerPort 53.
    if (Message.isResponse()) {
        key.Server = Source;
        key.ServerPort = SourcePort;
        key.Client = Destination;
        key.ClientPort = DestinationPort;
    } else {
        key.Server = Destination;
        key.ServerPort = DestinationPort;
        key.Client = Source;
        key.ClientPort = SourcePort;
    }
    key.Name = DnsText::lowerCase(question.Name);
    key.Type = question.Type;
    key.Class = question.Class;
    return key;
}

DnsAnswerSelection selectRelatedAnswers(const DnsMessage& Answer, std::string_view QuestionName) {
    DnsAnswerSelection selection;
    // The names the question leads to so far.
    std::array<std::string_view, kMaxCnameSteps + 1> chain{QuestionName};
    size_t chainLength = 1;
    const auto inChain = [&chain, &chainLength](std::string_view name) {
        for (size_t i = 0; i < chainLength; ++i) {
            if (sameDnsName(chain[i], name)) {
                return true;
            }
        }
        return false;
    };
    // One pass in message order: "a CNAME b" then "b A" selects 0 and 1 for question a, but in
    // reverse order "b A" counts as unrelated.
    for (size_t i = 0; i < Answer.Answers.size(); ++i) {
        const DnsRecord& record = Answer.Answers[i];
        if (!inChain(record.Name)) {
            ++selection.Unrelated;
            continue;
        }
        selection.Related.push_back(i);
        // A repeated or circular target takes no slot; once the chain is full, a CNAME is still
        // selected but its target is not followed.
        if (record.Type == DnsType::Cname && chainLength < chain.size() && !inChain(record.Data)) {
            chain[chainLength++] = record.Data;
        }
    }
    return selection;
}
