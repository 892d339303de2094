#include "sources/SsdpLocation.h"

#include "sources/DiscoveryParsers.h"

#include <curl/curl.h>
#include <syslog.h>

#include <cstddef>
#include <memory>
#include <string>

namespace {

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

}  // namespace

void SsdpLocation::restrictTransfer(CURL* Handle, long TimeoutMs) {
    curl_easy_setopt(Handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(Handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Handle, CURLOPT_USERAGENT, "vornel/1.0.0");
    curl_easy_setopt(Handle, CURLOPT_PROTOCOLS_STR, "http");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Only the numeric form can allow no protocol at all.
    curl_easy_setopt(Handle, CURLOPT_REDIR_PROTOCOLS, 0L);
#pragma GCC diagnostic pop
    curl_easy_setopt(Handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(Handle, CURLOPT_MAXREDIRS, 0L);
    curl_easy_setopt(Handle, CURLOPT_PROXY, "");
    curl_easy_setopt(Handle, CURLOPT_TCP_KEEPALIVE, 0L);
    curl_easy_setopt(Handle, CURLOPT_TIMEOUT_MS, TimeoutMs);
}

bool SsdpLocation::Get(SsdpHost& Host, int TimeoutMs, bool Debug) {
    Transfer transfer;
    double totalTime = 0;
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   curl_easy_cleanup);
    if (curl) {
        CURL* handle = curl.get();
        curl_easy_setopt(handle, CURLOPT_URL, Host.Location.c_str());
        restrictTransfer(handle, TimeoutMs);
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

    parseDescription(transfer.Body).applyTo(Host);
    return true;
}
