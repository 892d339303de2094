#include "sources/SsdpLocation.h"

#include <curl/curl.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <memory>
#include <regex>
#include <string>
#include <string_view>

namespace {

constexpr auto kFlags = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;

/// The description document's elements, compiled once for the life of the process.
struct DescriptionExpressions {
    std::regex FriendlyName{R"(\<friendlyname\>(.*?)\<\/friendlyname\>)", kFlags};
    std::regex Manufacturer{R"(<manufacturer\>(.*?)\<\/manufacturer\>)", kFlags};
    std::regex ManufacturerUrl{R"(\<manufacturerurl\>(.*?)\<\/manufacturerurl\>)", kFlags};
    std::regex ModelName{R"(\<modelname\>(.*?)\<\/modelname>)", kFlags};
    std::regex ModelUrl{R"(\<modelurl\>(.*?)\<\/modelurl\>)", kFlags};
    std::regex Udn{R"(\<udn\>(.*?)\<\/udn\>)", kFlags};  // the UDN is not kept
    std::regex SerialNumber{R"(\<serialnumber\>(.*?)\<\/serialnumber\>)", kFlags};
    std::regex DeviceType{R"(\<devicetype\>(.*?)\<\/devicetype\>)", kFlags};
};

const DescriptionExpressions& expressions() {
    static const DescriptionExpressions compiled;
    return compiled;
}

/// The body of one transfer, and whether it grew past the cap.
struct Transfer {
    std::string Body;
    bool TooLarge = false;
};

/// libcurl's write callback: appends to the body until it would exceed the cap. Returning
/// less than it was given makes libcurl end the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;  // libcurl always passes size 1
    if (length > SsdpLocation::kMaxBody - transfer.Body.size()) {
        transfer.TooLarge = true;
        return 0;
    }
    transfer.Body.append(data, length);
    return length;
}

/// How far an element may reach from the start of its start tag to the end of its end tag,
/// in octets. std::regex matches recursively, one stack frame per octet that ".*?" takes:
/// a start tag followed by a long line without its end tag would exhaust the stack.
constexpr size_t kMaxElementLength = 4096;

/// One description field: the start tag its expression begins with (lower case), the
/// expression and where its text goes.
struct Element {
    std::string_view StartTag;
    const std::regex* Expression;
    std::string SsdpHost::*Field;
};

/// The first match of the element's expression in body, as std::regex_search over the whole
/// body finds it, but tried only where the start tag occurs (every expression begins with
/// it) and only up to the end of that line ("." matches no line break) or kMaxElementLength
/// octets: only an element longer than that is no longer found.
bool findElement(const std::string& body, const Element& element, std::smatch& match) {
    const auto sameLetter = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    auto from = body.begin();
    while (true) {
        const auto start = std::search(from, body.end(), element.StartTag.begin(),
                                       element.StartTag.end(), sameLetter);
        if (start == body.end()) {
            return false;
        }
        const size_t rest = static_cast<size_t>(body.end() - start);
        const auto limit = start + static_cast<std::ptrdiff_t>(std::min(rest, kMaxElementLength));
        const auto end = std::find_if(start, limit, [](char c) { return c == '\n' || c == '\r'; });
        if (std::regex_search(start, end, match, *element.Expression,
                              std::regex_constants::match_continuous)) {
            return true;
        }
        from = start + 1;
    }
}

}  // namespace

bool SsdpLocation::Get(SsdpHost& Host, int TimeoutMs, bool Debug) {
    const DescriptionExpressions& regex = expressions();
    Transfer transfer;
    double totalTime = 0;
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   curl_easy_cleanup);
    if (curl) {
        CURL* handle = curl.get();
        curl_easy_setopt(handle, CURLOPT_URL, Host.Location.c_str());
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
        // The loop runs single-threaded with its signals blocked: no SIGALRM for name
        // resolution time-outs.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "vornel/1.0.0");
        // A LOCATION comes from any device on the LAN: plain HTTP only, and no redirect
        // may lead the fetch anywhere else.
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // Only the numeric form can allow no protocol at all.
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, 0L);
#pragma GCC diagnostic pop
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 0L);
        curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 0L);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(TimeoutMs));
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
        // Neither the result code nor the HTTP status matters: a failed or refused fetch
        // leaves an empty or partial body.
        curl_easy_perform(handle);
        curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &totalTime);
    }

    // Compared with the time-out in whole seconds.
    if (totalTime > static_cast<double>(TimeoutMs / 1000)) {
        syslog(LOG_WARNING, "Ssdp info time-out after %d ms for %s", TimeoutMs,
               Host.Location.c_str());
        return false;
    }
    if (transfer.TooLarge) {
        syslog(LOG_WARNING, "Ssdp description from %s larger than %zu octets, ignored",
               Host.Location.c_str(), kMaxBody);
        return true;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "HTTP response: %s", transfer.Body.c_str());
    }

    const Element elements[] = {
        {"<friendlyname>", &regex.FriendlyName, &SsdpHost::FriendlyName},
        {"<manufacturer>", &regex.Manufacturer, &SsdpHost::Manufacturer},
        {"<manufacturerurl>", &regex.ManufacturerUrl, &SsdpHost::ManufacturerUrl},
        {"<modelname>", &regex.ModelName, &SsdpHost::ModelName},
        {"<modelurl>", &regex.ModelUrl, &SsdpHost::ModelUrl},
        {"<devicetype>", &regex.DeviceType, &SsdpHost::DeviceType},
        {"<serialnumber>", &regex.SerialNumber, &SsdpHost::SerialNumber},
    };
    for (const Element& element : elements) {
        std::smatch match;
        if (findElement(transfer.Body, element, match)) {
            Host.*element.Field = match[1].str();
        }
    }
    return true;
}
