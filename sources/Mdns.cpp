#include "sources/Mdns.h"

#include "sources/DnsMessageCheck.h"
#include "sources/UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <tins/dns.h>
#include <tins/exceptions.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";
/// The one text every parse failure carries, whatever went wrong.
constexpr const char* kMalformed = "Mdns: malformed mDNS TXT record";
/// A DNS header is 12 octets; anything shorter cannot be a message.
constexpr int kMinimumLength = 12;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeOpt = 41;

}  // namespace

Mdns::Mdns(HostCache& cache, bool debug) : Cache(cache), Debug(debug) {}

Mdns::~Mdns() {
    Close();
}

int Mdns::Open(std::string interfaceAddress, unsigned int /*Parameter*/) {
    InterfaceAddress = std::move(interfaceAddress);
    if (Debug) {
        syslog(LOG_DEBUG, "Mdns: Opening socket");
    }
    Sock = UdpSocket::open("Mdns", kMdnsPort);
    try {
        UdpSocket::joinGroupOnLans(Sock, "Mdns", kMdnsGroup, Cache.Interfaces.LanMap,
                                   InterfaceAddress, Debug);
    } catch (...) {
        releaseFileHandle();
        throw;
    }
    return Sock;
}

bool Mdns::Close() {
    if (Sock < 0) {
        return false;
    }
    close(Sock);
    Sock = -1;
    return true;
}

void Mdns::releaseFileHandle() {
    Close();  // the socket is all that this source holds
}

bool Mdns::processEvent(epoll_event& event) {
    if (event.data.fd != Sock) {
        syslog(LOG_CRIT, "Mdns: Mismatch in socket FD between class object and epoll event");
    }
    if (Debug) {
        syslog(LOG_DEBUG, "Mdns: processing event");
    }
    std::vector<unsigned char> buffer(kBufferSize, 0);
    while (true) {
        sockaddr_in source{};
        socklen_t sourceLength = sizeof source;
        const ssize_t received = recvfrom(Sock, buffer.data(), buffer.size(), 0,
                                          reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (received == 0) {
            return true;
        }
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            }
            syslog(LOG_ERR, "Mdns: recvfrom");
            return false;
        }
        if (source.sin_family != AF_INET) {
            syslog(LOG_WARNING, "Mdns: Unknown address family: %u",
                   static_cast<unsigned>(source.sin_family));
            continue;
        }
        auto host = std::make_shared<MdnsHost>();
        host->IpAddress = inet_ntoa(source.sin_addr);
        const int length = static_cast<int>(received);
        if (Debug) {
            syslog(LOG_DEBUG, "Mdns: Received packet from %s with %d bytes",
                   host->IpAddress.c_str(), length);
        }
        try {
            if (parseMessage(host, buffer.data(), length)) {
                Cache.AddMdnsInfo(host);
            }
        } catch (const std::exception&) {
            if (Debug) {
                syslog(LOG_DEBUG, "Mdns: Couldn't parse packet");
            }
        }
    }
}

bool Mdns::parseMessage(const std::shared_ptr<MdnsHost>& Host, const unsigned char* Data,
                        int Length) {
    if (Length < kMinimumLength) {
        syslog(LOG_NOTICE, "Mdns: Malformed mDNS packet smaller than 12 bytes");
        throw std::runtime_error(kMalformed);
    }
    std::vector<Tins::DNS::resource> records;
    try {
        const Tins::DNS message(Data, static_cast<uint32_t>(Length));
        if (Debug) {
            syslog(LOG_DEBUG, "Mdns: Query ID: %u", static_cast<unsigned>(message.id()));
            syslog(LOG_DEBUG, "Mdns: Questions: %u Answers: %u Additional answers: %u",
                   static_cast<unsigned>(message.questions_count()),
                   static_cast<unsigned>(message.answers_count()),
                   static_cast<unsigned>(message.additional_count()));
        }
        if (message.answers_count() == 0) {
            return false;  // a query
        }
        if (!DnsMessageCheck::namesAreSound(Data, static_cast<size_t>(Length))) {
            throw Tins::malformed_packet();
        }
        // The additional records come first: a TXT record among the answers then names the
        // host over one among the additional records.
        records = message.additional();
        const auto answers = message.answers();
        records.insert(records.end(), answers.begin(), answers.end());
    } catch (const std::exception&) {  // libtins' malformed_packet and its kin
        if (Debug) {
            syslog(LOG_NOTICE, "Mdns: Malformed mDNS packet");
        }
        throw std::runtime_error(kMalformed);
    }

    unsigned int number = 0;
    for (const auto& record : records) {
        const uint16_t type = record.query_type();
        if (type == kTypeOpt) {
            if (Debug) {
                syslog(LOG_DEBUG, "Mdns: RR OPT");
            }
            continue;
        }
        ++number;
        if (Debug) {
            syslog(LOG_DEBUG, "Mdns: Answer %u : %-24s %5u %u %u", number, record.dname().c_str(),
                   static_cast<unsigned>(record.ttl()), static_cast<unsigned>(record.query_class()),
                   static_cast<unsigned>(type));
        }
        switch (type) {
            case kTypePtr:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: PTR record: %s", record.data().c_str());
                }
                if (Host->Hostname.empty()) {
                    Host->Hostname = record.dname();
                }
                break;
            case kTypeSrv:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: SRV record: %s", record.data().c_str());
                }
                if (Host->Hostname.empty()) {
                    Host->Hostname = record.dname();
                }
                break;
            case kTypeTxt:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: TXT record: %s", record.data().c_str());
                }
                Host->Hostname = record.dname();
                parseTxtRr(Host, record.data());
                break;
            case kTypeA:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: A record: %s", record.data().c_str());
                }
                break;
            case kTypeAaaa:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: AAAA record: %s", record.data().c_str());
                }
                break;
            case kTypeCname:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: CNAME record: %s", record.data().c_str());
                }
                break;
            default:
                if (Debug) {
                    syslog(LOG_DEBUG, "Mdns: unhandled resource record type %d: %s",
                           static_cast<int>(type), record.data().c_str());
                }
                break;
        }
    }
    return true;
}

void Mdns::parseTxtRr(const std::shared_ptr<MdnsHost>& Host, const std::string& Data) {
    size_t offset = 0;
    while (offset < Data.size()) {
        const size_t length = static_cast<unsigned char>(Data[offset]);
        const size_t start = offset + 1;
        // start <= Data.size() since offset < Data.size().
        if (length > Data.size() - start) {
            if (Debug) {
                syslog(LOG_NOTICE, "%s", kMalformed);
            }
            throw std::runtime_error(kMalformed);
        }
        const std::string text = Data.substr(start, length);
        const size_t stringStart = offset;
        offset = start + length;

        // A string without "=" is a boolean attribute; none of the keys used here is one.
        const size_t equals = text.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string key = text.substr(0, equals);
        for (char& c : key) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::string value = text.substr(equals + 1);
        if (Debug) {
            syslog(LOG_DEBUG,
                   "Mdns: TXT-len: %zu, strindex: %zu, kv-pair length: %d, key-length: %zu, "
                   "value-length %zu",
                   Data.size(), stringStart, static_cast<int>(length), key.size(), value.size());
            syslog(LOG_DEBUG, "Mdns: TXT record kv-pair %s = %s", key.c_str(), value.c_str());
        }
        if (key == "os") {
            Host->Os = value;
        } else if (key == "hw") {
            Host->Hw = value;
        } else if (key == "md" || key == "mdl" || key == "usb_mdl") {
            Host->ModelName = value;
        } else if (key == "mfg" || key == "usb_mfg") {
            Host->Manufacturer = value;
        } else if (key == "adminurl") {
            Host->DeviceUrl = value;
        }
    }
}
