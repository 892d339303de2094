#include "sources/DnsSnoop.h"

#include <array>

#include "dns/DnsText.h"

bool sameDnsName(std::string_view A, std::string_view B) {
    return DnsText::sameName(A, B);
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
    selectRelatedAnswers(Answer, QuestionName, selection);
    return selection;
}

void selectRelatedAnswers(const DnsMessage& Answer, std::string_view QuestionName,
                          DnsAnswerSelection& Selection) {
    Selection.Related.clear();
    Selection.Unrelated = 0;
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
    const auto growChain = [&](const DnsRecord& record) {
        if (record.Type == DnsType::Cname && chainLength < chain.size() && !inChain(record.Data)) {
            chain[chainLength++] = record.Data;
            return true;
        }
        return false;
    };
    // Resolvers put a chain in order: one pass takes it, as it comes.
    for (size_t i = 0; i < Answer.Answers.size(); ++i) {
        if (inChain(Answer.Answers[i].Name)) {
            Selection.Related.push_back(i);
            growChain(Answer.Answers[i]);
        } else {
            ++Selection.Unrelated;
        }
    }
    if (Selection.Unrelated != 0) {
        // Something stood before the name that leads to it, or belongs to no chain: the chain
        // is grown pass by pass until a pass finds nothing new (kMaxCnameSteps passes at most),
        // and the section read once more.
        for (bool grown = true; grown;) {
            grown = false;
            for (const DnsRecord& record : Answer.Answers) {
                grown = (inChain(record.Name) && growChain(record)) || grown;
            }
        }
        Selection.Related.clear();
        Selection.Unrelated = 0;
        for (size_t i = 0; i < Answer.Answers.size(); ++i) {
            if (inChain(Answer.Answers[i].Name)) {
                Selection.Related.push_back(i);
            } else {
                ++Selection.Unrelated;
            }
        }
    }
    Selection.Aliases.assign(chain.begin() + 1, chain.begin() + chainLength);
}
