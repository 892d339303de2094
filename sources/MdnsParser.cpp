/*
 * Turns the payload of one mDNS datagram into an MdnsHost, or into the name of the counter it is
 * dropped under. parseMdnsMessage leaves the wire format to readDnsMessage, walks the decoded
 * records and passes the data of TXT records to parseTxtData, which writes into the same host. The
 * order of the walk matters, since a later record may overwrite what an earlier one set. Nothing
 * is kept between calls.
 */
#include "sources/MdnsParser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <syslog.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "sources/DiscoveryText.h"
#include "sources/DnsMessage.h"

namespace {

/// The counter of every text cut to DiscoveryText::kMaxOctets.
constexpr const char* kTextCut = "mdns.text-cut";

/// The drop counter of a DNS reader reason, under "mdns." instead of "dns.".
const char* mdnsReason(DnsDropReason reason) {
    // There is no default label, so a compiler that checks enum switches can point out a newly
    // added reason; until it has a case here it counts as "mdns.malformed".
    switch (reason) {
        case DnsDropReason::None:
            return nullptr;
        case DnsDropReason::ShortHeader:
            return "mdns.short-header";
        case DnsDropReason::Truncated:
            return "mdns.truncated";
        case DnsDropReason::BadLabel:
            return "mdns.bad-label";
        case DnsDropReason::ForwardPointer:
            return "mdns.forward-pointer";
        case DnsDropReason::TooManyPointers:
            return "mdns.too-many-pointers";
        case DnsDropReason::NameTooLong:
            return "mdns.name-too-long";
        case DnsDropReason::BadAddressLength:
            return "mdns.bad-address-length";
        case DnsDropReason::BadNameData:
            return "mdns.bad-name-data";
    }
    return "mdns.malformed";
}

/// The address of an A or AAAA record as text, for the debug messages.
std::string addressText(const DnsRecord& record) {
    // Sized for the longest IPv6 text, so either family fits; it stays empty if inet_ntop fails.
    // Any type but A is read as sixteen octets.
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(record.Type == DnsType::A ? AF_INET : AF_INET6, record.Address.data(), text,
              sizeof text);
    return text;
}

}  // namespace

bool parseTxtData(std::string_view Data, MdnsHost& Host, bool Debug) {
    size_t offset = 0;
    while (offset < Data.size()) {
        // Plain char may be signed: without the cast a length octet of 200 would turn negative and
        // then into a huge size_t.
        const size_t length = static_cast<unsigned char>(Data[offset]);
        // When the length octet is the last octet, nothing is left after it: a length of 0 is then
        // an empty string, a length of 1 an overrun.
        const size_t start = offset + 1;
        // start <= Data.size() since offset < Data.size().
        if (length > Data.size() - start) {
            if (Debug) {
                syslog(LOG_NOTICE, "Mdns: malformed mDNS TXT record");
            }
            return false;
        }
        const std::string_view text = Data.substr(start, length);
        const size_t stringStart = offset;
        // Advanced before the skip below, or a string without "=" would be read forever. For the
        // octet 5 followed by "os=tv", offset goes from 0 to 6 and Os becomes "tv".
        offset = start + length;

        // A string without "=" is a boolean attribute; none of the keys used here is one.
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        // Only the first "=" separates, so "os=a=b" gives the key "os" and the value "a=b".
        std::string key(text.substr(0, equals));
        for (char& c : key) {
            // tolower is undefined for negative values other than EOF, hence the cast to unsigned
            // char.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::string value = DiscoveryText::bounded(text.substr(equals + 1), kTextCut);
        if (Debug) {
            syslog(LOG_DEBUG,
                   "Mdns: TXT-len: %zu, strindex: %zu, kv-pair length: %d, key-length: %zu, "
                   "value-length %zu",
                   Data.size(), stringStart, static_cast<int>(length), key.size(), value.size());
            syslog(LOG_DEBUG, "Mdns: TXT record kv-pair %s = %s", key.c_str(), value.c_str());
        }
        // Several keys share a field and the last one in the record wins: "md=A" followed by
        // "usb_mdl=B" leaves ModelName at "B".
        if (key == "os") {
            Host.Os = value;
        } else if (key == "hw") {
            Host.Hw = value;
        } else if (key == "md" || key == "mdl" || key == "usb_mdl") {
            Host.ModelName = value;
        } else if (key == "mfg" || key == "usb_mfg") {
            Host.Manufacturer = value;
        } else if (key == "adminurl") {
            Host.DeviceUrl = value;
        }
    }
    return true;
}

Parsed<MdnsHost> parseMdnsMessage(std::span<const uint8_t> Datagram, bool Debug) {
    Parsed<MdnsHost> result;
    const DnsReadResult read = readDnsMessage(Datagram, DnsMessage::Sections::AnswersAndAdditional);
    if (!read.ok()) {
        result.Drop = mdnsReason(read.Drop);
        return result;
    }
    const DnsMessage& message = read.Message;
    if (Debug) {
        syslog(LOG_DEBUG, "Mdns: Query ID: %u", static_cast<unsigned>(message.Id));
        syslog(LOG_DEBUG, "Mdns: Questions: %u Answers: %u Additional answers: %u",
               static_cast<unsigned>(message.QuestionCount),
               static_cast<unsigned>(message.AnswerCount),
               static_cast<unsigned>(message.AdditionalCount));
    }
    // Tests the answer count alone, so a message that has only additional records is dropped here
    // too.
    if (message.AnswerCount == 0) {
        result.Drop = "mdns.query";
        return result;
    }

    // The additional records come first: a TXT record among the answers then names the host
    // over one among the additional records.
    std::vector<const DnsRecord*> records;
    // The pointers refer to records owned by read, which must outlive this list; no record is
    // copied.
    records.reserve(message.Additional.size() + message.Answers.size());
    for (const DnsRecord& record : message.Additional) {
        records.push_back(&record);
    }
    for (const DnsRecord& record : message.Answers) {
        records.push_back(&record);
    }

    MdnsHost& host = result.Value;
    unsigned int number = 0;
    for (const DnsRecord* record : records) {
        const uint16_t type = record->Type;
        // OPT is a pseudo-record that uses its class and TTL fields for other purposes, so it is
        // passed over before it is numbered or logged as an answer.
        if (type == DnsType::Opt) {
            if (Debug) {
                syslog(LOG_DEBUG, "Mdns: RR OPT");
            }
            continue;
        }
        ++number;
        if (Debug) {
            syslog(LOG_DEBUG, "Mdns: Answer %u : %-24s %5u %u %u", number, record->Name.c_str(),
                   static_cast<unsigned>(record->Ttl), static_cast<unsigned>(record->Class),
                   static_cast<unsigned>(type));
        }
        switch (type) {
            case DnsType::Ptr:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: PTR record: %s", record->Data.c_str());
                }
                // The owner name is taken, not the name the record points to. With an additional
                // SRV record of "a" and an answer PTR of "b", the host stays "a"; an answer TXT of
                // "c" then makes it "c".
                if (host.Hostname.empty()) {
                    host.Hostname = DiscoveryText::bounded(record->Name, kTextCut);
                }
                break;
            case DnsType::Srv:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: SRV record: %s", record->Data.c_str());
                }
                if (host.Hostname.empty()) {
                    host.Hostname = DiscoveryText::bounded(record->Name, kTextCut);
                }
                break;
            case DnsType::Txt:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: TXT record: %s", record->Data.c_str());
                }
                host.Hostname = DiscoveryText::bounded(record->Name, kTextCut);
                // One overrunning TXT record drops the whole message. Value may already hold
                // fields from earlier strings and records, so Drop has to be checked before it is
                // used.
                if (!parseTxtData(record->Data, host, Debug)) {
                    result.Drop = "mdns.txt-overrun";
                    return result;
                }
                break;
            case DnsType::A:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: A record: %s", addressText(*record).c_str());
                }
                break;
            case DnsType::Aaaa:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: AAAA record: %s", addressText(*record).c_str());
                }
                break;
            case DnsType::Cname:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: CNAME record: %s", record->Data.c_str());
                }
                break;
            default:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: unhandled resource record type %d: %s",
                           static_cast<int>(type), record->Data.c_str());
                }
                break;
        }
    }
    // A message with only address records also ends here: not dropped, but with a host in which no
    // field was set.
    return result;
}
