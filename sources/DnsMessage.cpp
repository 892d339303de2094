#include "sources/DnsMessage.h"

#include <algorithm>
#include <cstring>

#include "base/WireOctets.h"

namespace {

constexpr size_t kHeaderLength = 12;
/// Fixed part of a question after its name: type, class.
constexpr size_t kQuestionFixed = 4;
/// Fixed part of a record after its owner name: type, class, TTL, RDLENGTH.
constexpr size_t kRecordFixed = 10;
/// The shortest question and record: the root name (one octet) and the fixed part.
constexpr size_t kMinQuestion = 1 + kQuestionFixed;
constexpr size_t kMinRecord = 1 + kRecordFixed;
/// A name's wire form (length octets, labels, the final zero) holds at most this many octets.
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabels = 126;
/// Priority, weight and port in front of an SRV target.
constexpr size_t kSrvFixed = 6;

using WireOctets::readBe16;
using WireOctets::readBe32;

/// Reads the name at Offset of the message. The part of the name that stands in place (up to
/// its final zero or its first pointer) must end at or before Limit; running past it gives
/// Overrun (Truncated for owner names, BadNameData for a name inside record data). The part
/// reached through pointers may lie anywhere before. On success Next is the offset just after
/// the part in place, and Text (when given) holds the labels joined by '.'.
DnsDropReason readName(std::span<const uint8_t> wire, size_t offset, size_t limit,
                       DnsDropReason overrun, std::string* text, size_t& next) {
    const uint8_t* data = wire.data();
    const size_t length = wire.size();
    // The text is built here and copied once: a name's text has at most 253 characters.
    char buffer[kMaxNameWire];
    size_t textLength = 0;
    size_t wireLength = 1;  // the final zero
    size_t labels = 0;
    unsigned hops = 0;
    size_t runStart = offset;  // where the label run being read began
    size_t end = limit;        // the limit for the run being read
    size_t at = offset;
    bool inPlace = true;
    while (true) {
        if (at >= end) {
            return inPlace ? overrun : DnsDropReason::Truncated;
        }
        const uint8_t octet = data[at];
        if (octet == 0) {
            if (inPlace) {
                next = at + 1;
            }
            break;
        }
        const uint8_t kind = octet & 0xc0;
        if (kind == 0xc0) {
            if (end - at < 2) {
                return inPlace ? overrun : DnsDropReason::Truncated;
            }
            const size_t target = readBe16(data + at) & 0x3fff;
            // Strictly before the run that led here (and so before this pointer): each hop
            // goes further back, which is why no name can loop.
            if (target >= runStart) {
                return DnsDropReason::ForwardPointer;
            }
            if (++hops > kMaxPointerHops) {
                return DnsDropReason::TooManyPointers;
            }
            if (inPlace) {
                next = at + 2;
                inPlace = false;
            }
            runStart = target;
            // What a pointer leads to lies before the run that led to it, inside the message.
            end = length;
            at = target;
            continue;
        }
        if (kind != 0) {
            return DnsDropReason::BadLabel;
        }
        const size_t labelLength = octet;
        if (labelLength > end - at - 1) {
            return inPlace ? overrun : DnsDropReason::Truncated;
        }
        wireLength += 1 + labelLength;
        if (wireLength > kMaxNameWire || ++labels > kMaxLabels) {
            return DnsDropReason::NameTooLong;
        }
        if (text != nullptr) {
            if (textLength != 0) {
                buffer[textLength++] = '.';
            }
            std::memcpy(buffer + textLength, data + at + 1, labelLength);
            textLength += labelLength;
        }
        at += 1 + labelLength;
    }
    if (text != nullptr) {
        text->assign(buffer, textLength);
    }
    return DnsDropReason::None;
}

/// Reads Count records from Offset into Records (or, without Records, walks over them: the
/// owner names are checked, the data is skipped by its RDLENGTH).
DnsDropReason readRecords(std::span<const uint8_t> wire, size_t& offset, uint16_t count,
                          std::vector<DnsRecord>* records) {
    const uint8_t* data = wire.data();
    const size_t length = wire.size();
    if (records != nullptr) {
        // The header's count is bounded by what the rest of the message could hold.
        records->reserve(std::min<size_t>(count, (length - offset) / kMinRecord));
    }
    for (uint16_t i = 0; i < count; ++i) {
        DnsRecord record;
        size_t at = 0;
        DnsDropReason drop = readName(wire, offset, length, DnsDropReason::Truncated,
                                      records != nullptr ? &record.Name : nullptr, at);
        if (drop != DnsDropReason::None) {
            return drop;
        }
        if (kRecordFixed > length - at) {
            return DnsDropReason::Truncated;
        }
        record.Type = readBe16(data + at);
        record.Class = readBe16(data + at + 2);
        record.Ttl = readBe32(data + at + 4);
        const size_t dataLength = readBe16(data + at + 8);
        at += kRecordFixed;
        if (dataLength > length - at) {
            return DnsDropReason::Truncated;
        }
        const size_t dataStart = at;
        const size_t dataEnd = at + dataLength;
        offset = dataEnd;
        if (records == nullptr) {
            continue;
        }
        switch (record.Type) {
            case DnsType::A:
                if (dataLength != 4) {
                    return DnsDropReason::BadAddressLength;
                }
                std::memcpy(record.Address.data(), data + dataStart, 4);
                break;
            case DnsType::Aaaa:
                if (dataLength != 16) {
                    return DnsDropReason::BadAddressLength;
                }
                std::memcpy(record.Address.data(), data + dataStart, 16);
                break;
            case DnsType::Cname:
            case DnsType::Ptr:
            case DnsType::Srv: {
                const size_t nameStart =
                    record.Type == DnsType::Srv ? dataStart + kSrvFixed : dataStart;
                if (nameStart >= dataEnd) {
                    return DnsDropReason::BadNameData;
                }
                size_t nameEnd = 0;
                drop = readName(wire, nameStart, dataEnd, DnsDropReason::BadNameData, &record.Data,
                                nameEnd);
                if (drop != DnsDropReason::None) {
                    return drop;
                }
                if (nameEnd != dataEnd) {
                    return DnsDropReason::BadNameData;  // octets after the name
                }
                break;
            }
            default:
                record.Data.assign(reinterpret_cast<const char*>(data + dataStart), dataLength);
                break;
        }
        records->push_back(std::move(record));
    }
    return DnsDropReason::None;
}

DnsDropReason readMessage(std::span<const uint8_t> wire, DnsMessage::Sections sections,
                          DnsMessage& message) {
    const uint8_t* data = wire.data();
    const size_t length = wire.size();
    if (length < kHeaderLength) {
        return DnsDropReason::ShortHeader;
    }
    message.Id = readBe16(data);
    message.Flags = readBe16(data + 2);
    message.QuestionCount = readBe16(data + 4);
    message.AnswerCount = readBe16(data + 6);
    message.AuthorityCount = readBe16(data + 8);
    message.AdditionalCount = readBe16(data + 10);

    size_t offset = kHeaderLength;
    message.Questions.reserve(
        std::min<size_t>(message.QuestionCount, (length - offset) / kMinQuestion));
    for (uint16_t i = 0; i < message.QuestionCount; ++i) {
        DnsQuestion question;
        size_t at = 0;
        const DnsDropReason drop =
            readName(wire, offset, length, DnsDropReason::Truncated, &question.Name, at);
        if (drop != DnsDropReason::None) {
            return drop;
        }
        if (kQuestionFixed > length - at) {
            return DnsDropReason::Truncated;
        }
        question.Type = readBe16(data + at);
        question.Class = readBe16(data + at + 2);
        offset = at + kQuestionFixed;
        message.Questions.push_back(std::move(question));
    }

    DnsDropReason drop = readRecords(wire, offset, message.AnswerCount, &message.Answers);
    if (drop != DnsDropReason::None || sections == DnsMessage::Sections::Answers) {
        return drop;
    }
    drop = readRecords(wire, offset, message.AuthorityCount, nullptr);
    if (drop != DnsDropReason::None) {
        return drop;
    }
    return readRecords(wire, offset, message.AdditionalCount, &message.Additional);
}

}  // namespace

const char* dropReasonName(DnsDropReason Reason) {
    switch (Reason) {
        case DnsDropReason::None:
            return "dns.none";
        case DnsDropReason::ShortHeader:
            return "dns.short-header";
        case DnsDropReason::Truncated:
            return "dns.truncated";
        case DnsDropReason::BadLabel:
            return "dns.bad-label";
        case DnsDropReason::ForwardPointer:
            return "dns.forward-pointer";
        case DnsDropReason::TooManyPointers:
            return "dns.too-many-pointers";
        case DnsDropReason::NameTooLong:
            return "dns.name-too-long";
        case DnsDropReason::BadAddressLength:
            return "dns.bad-address-length";
        case DnsDropReason::BadNameData:
            return "dns.bad-name-data";
    }
    return "dns.unknown";
}

DnsReadResult readDnsMessage(std::span<const uint8_t> Wire, DnsMessage::Sections Sections) {
    DnsReadResult result;
    result.Drop = readMessage(Wire, Sections, result.Message);
    if (!result.ok()) {
        result.Message = DnsMessage{};
    }
    return result;
}
