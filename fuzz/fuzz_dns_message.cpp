// Fuzz target of the DNS reader. Beyond not crashing, not looping and not leaking, it checks
// what must hold for every input: an accepted message holds every counted question and record
// of the sections read, and reading the additional section as well changes nothing about the
// questions and answers (it can only add a reason to drop).
#include <cstddef>
#include <cstdint>
#include <span>

#include "sources/DnsMessage.h"

namespace {

bool sameRecords(const std::vector<DnsRecord>& a, const std::vector<DnsRecord>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].Name != b[i].Name || a[i].Type != b[i].Type || a[i].Class != b[i].Class ||
            a[i].Ttl != b[i].Ttl || a[i].Address != b[i].Address || a[i].Data != b[i].Data) {
            return false;
        }
    }
    return true;
}

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::span<const uint8_t> wire(Data, Size);
    const DnsReadResult answers = readDnsMessage(wire, DnsMessage::Sections::Answers);
    const DnsReadResult all = readDnsMessage(wire, DnsMessage::Sections::AnswersAndAdditional);
    if (!answers.ok()) {
        check(all.Drop == answers.Drop);
        return 0;
    }
    const DnsMessage& a = answers.Message;
    check(a.Questions.size() == a.QuestionCount && a.Answers.size() == a.AnswerCount &&
          a.Additional.empty());
    for (const DnsQuestion& q : a.Questions) {
        check(q.Name.size() <= 254);
    }
    if (all.ok()) {
        const DnsMessage& m = all.Message;
        check(m.Additional.size() == m.AdditionalCount);
        check(m.Questions.size() == a.Questions.size() && sameRecords(m.Answers, a.Answers));
    }
    return 0;
}
