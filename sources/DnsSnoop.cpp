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
    // The names the question leads to so far: the question, then its aliases.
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
    std::vector<size_t> cnames;
    for (size_t i = 0; i < Answer.Answers.size(); ++i) {
        if (Answer.Answers[i].Type == DnsType::Cname) {
            cnames.push_back(i);
        }
    }
    // Each pass that finds no new alias ends the walk; a chain in order takes one pass (and
    // the one that finds nothing more), a chain out of order one pass per step at most.
    for (bool grown = true; grown && chainLength < chain.size();) {
        grown = false;
        for (const size_t index : cnames) {
            const DnsRecord& record = Answer.Answers[index];
            if (chainLength < chain.size() && inChain(record.Name) && !inChain(record.Data)) {
                chain[chainLength++] = record.Data;
                grown = true;
            }
        }
    }
    selection.Aliases.assign(chain.begin() + 1, chain.begin() + chainLength);
    for (size_t i = 0; i < Answer.Answers.size(); ++i) {
        if (inChain(Answer.Answers[i].Name)) {
            selection.Related.push_back(i);
        } else {
            ++selection.Unrelated;
        }
    }
    return selection;
}
