/*
 * Sends one JSON report to the API host by HTTPS POST and hands back the HTTP status. RestApiCall
 * is the outer shell: it passes its arguments to postReport and turns an exception into a log line
 * and the value 0. postReport serialises the body, drives one libcurl easy handle from set-up to
 * clean-up within the call, and then lets writeUploadCopy store a readable copy when debugging is
 * on. curlwriteFunction collects the server's answer in strings local to postReport, so concurrent
 * calls share no buffers.
 */
#include "reporting/RestApiCall.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>

#include "base/ScopedFd.h"
#include "base/StateFile.h"
#include "daemon/Config.h"

namespace {

/// The body as JSON text. Every text in it came from a device, so octets that are not UTF-8 are
/// replaced by U+FFFD rather than making the serialisation throw.
std::string reportText(const json& Body, int Indent) {
    return Body.dump(Indent, ' ', false, json::error_handler_t::replace);
}

/// Keeps a copy of an upload body for debugging. The file must be new: an existing file or
/// link of that name is never written through, so nobody can aim the copy elsewhere from a
/// shared folder such as /tmp.
void writeUploadCopy(const std::string& Path, const json& Body, const std::string& Folder) {
    if (Folder.empty()) {
        return;
    }
    // The stamp counts whole seconds, so a second upload to the same Path within one second gets
    // the same name; O_EXCL then makes open fail, and the first copy stays as it was.
    const std::string name = uploadCopyFileName(Path, time(nullptr), Folder);
    // Mode 0600 lets the owner alone read the report, and O_CLOEXEC keeps the descriptor out of
    // programs the process may execute.
    ScopedFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        syslog(LOG_WARNING, "HostCache: Couldn't open %s", name.c_str());
        return;
    }
    if (!StateFile::writeAll(fd.get(), reportText(Body, 4) + "\n")) {
        syslog(LOG_WARNING, "HostCache: Couldn't write %s", name.c_str());
    }
}

}  // namespace

size_t curlwriteFunction(char* data, size_t size, size_t count, void* out) {
    const size_t length = size * count;
    static_cast<std::string*>(out)->append(data, length);
    // libcurl takes a count other than the one it passed as a failed write and ends the transfer,
    // so the full length goes back.
    return length;
}

std::string uploadCopyFileName(const std::string& Path, time_t When, const std::string& Folder) {
    std::string flat = Path;
    // With the slashes gone the name has no directory part of its own: "v1/hosts" in folder "/tmp"
    // gives "/tmp/v1-hosts-" followed by the stamp.
    std::replace(flat.begin(), flat.end(), '/', '-');
    tm local{};
    // localtime_r fills the caller's struct; localtime would use a static buffer that worker
    // threads share.
    localtime_r(&When, &local);
    char stamp[32];
    const size_t length = strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return Folder + "/" + flat + "-" + std::string(stamp, length);
}

namespace {

// Does the work of RestApiCall and may throw, for instance when memory runs out; RestApiCall
// catches that. The result starts as 0 and changes only when libcurl supplies a response code, so
// a handle that could not be created also gives 0.
unsigned int postReport(const std::string& Path, const json& Body, const std::string& CertFile,
                        const std::string& KeyFile, bool Upload, bool Debug,
                        const std::string& CopyFolder) {
    const std::string url = "https://" + Config::ApiFqdn + "/" + Path;
    // Held in a local for the whole call because libcurl is given a pointer to these octets and
    // makes no copy of them.
    const std::string body = reportText(Body, -1);
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: Uploading %zu bytes of data to %s", body.size(), url.c_str());
        syslog(LOG_DEBUG, "HostCache: Upload using cert %s and key %s", CertFile.c_str(),
               KeyFile.c_str());
    }
    unsigned int result = 0;
    if (Upload) {
        // Declared before the curl handle so that, if an exception unwinds the block, the handle
        // goes first and the list it points to afterwards. The header replaces the form type that
        // libcurl states for POSTFIELDS by default.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
            curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
        if (!headers) {
            syslog(LOG_ERR, "HostCache: Couldn't create curl header for API call to %s",
                   Path.c_str());
        }
        std::string response;
        std::string responseHeaders;
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 curl_easy_cleanup);
        if (curl) {
            CURL* handle = curl.get();
            CURLcode rc;
            if ((rc = curl_easy_setopt(handle, CURLOPT_URL, url.c_str())) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_URL returned %d",
                       static_cast<int>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_USE_SSL,
                                       static_cast<long>(CURLUSESSL_ALL))) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_USE_SSL returned %u",
                       static_cast<unsigned>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_SSLCERT, CertFile.c_str())) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_SSLCERT returned %u",
                       static_cast<unsigned>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_SSLKEY, KeyFile.c_str())) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_SSLKEY returned %u",
                       static_cast<unsigned>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST,
                                       "ECDHE-RSA-AES256-GCM-SHA384")) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_SSL_CIPHER_LIST returned %d",
                       static_cast<int>(rc));
            }
            // Setting the fields also makes the request a POST. The size follows as a number of
            // its own, so libcurl need not measure the text with strlen.
            if ((rc = curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str())) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_POSTFIELDS returned %d",
                       static_cast<int>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                       static_cast<curl_off_t>(body.size()))) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_POSTFIELDSIZE_LARGE returned %d",
                       static_cast<int>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L)) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_NOPROGRESS returned %d",
                       static_cast<int>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_USERAGENT, "vornel/1.0.0")) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_USERAGENT returned %u",
                       static_cast<unsigned>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get())) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_HTTPHEADER returned %d",
                       static_cast<int>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 0L)) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_MAXREDIRS returned %d",
                       static_cast<int>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 0L)) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_TCP_KEEPALIVE returned %d",
                       static_cast<int>(rc));
            }
            // Limits the whole transfer, connecting included, to five seconds, which bounds how
            // long a worker thread is held.
            if ((rc = curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 5000L)) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_TIMEOUT_MS returned %d",
                       static_cast<int>(rc));
            }
            // Without a callback libcurl would write the answer to standard output.
            if ((rc = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curlwriteFunction)) !=
                CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_WRITEFUNCTION returned %d",
                       static_cast<int>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response)) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_WRITEDATA returned %d",
                       static_cast<int>(rc));
            }
            // No header callback is set, so libcurl passes the header lines to curlwriteFunction
            // too, with this string as the target; that keeps them out of the body text. The
            // pointer must therefore be to a std::string as well.
            if ((rc = curl_easy_setopt(handle, CURLOPT_HEADERDATA, &responseHeaders)) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_HEADERDATA returned %d",
                       static_cast<int>(rc));
            }
            // Uploads run on worker threads: a time-out must not raise SIGALRM. Only HTTPS is
            // spoken, and a redirect is reported as its status rather than followed.
            if ((rc = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L)) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_NOSIGNAL returned %d",
                       static_cast<int>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https")) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_PROTOCOLS_STR returned %d",
                       static_cast<int>(rc));
            }
            if ((rc = curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L)) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl setopt CURLOPT_FOLLOWLOCATION returned %d",
                       static_cast<int>(rc));
            }

            if ((rc = curl_easy_perform(handle)) != CURLE_OK) {
                syslog(LOG_ERR, "HostCache: Curl easy_perform returned %d", static_cast<int>(rc));
            }
            // libcurl reports 0 here when no status line arrived, so result then still says that
            // there was no response.
            long status = 0;
            if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
                result = static_cast<unsigned int>(status);
            }
            // The handle still refers to the header list, so it is cleaned up first.
            curl.reset();
            headers.reset();
            if (Debug) {
                syslog(LOG_DEBUG, "HostCache: Upload resulted in %lu status, data %s",
                       static_cast<unsigned long>(result), response.c_str());
            }
        }
    }
    // Outside the Upload branch, so a debug run that sends nothing still leaves a copy.
    if (Debug) {
        writeUploadCopy(Path, Body, CopyFolder);
    }
    return result;
}

}  // namespace

// Body is a reference while the texts are copies, so it must stay alive and unchanged until the
// call returns.
unsigned int RestApiCall(std::string Path, const json& Body, std::string CertFile,
                         std::string KeyFile, bool Upload, bool Debug, std::string CopyFolder) {
    // A worker's exception would come back through the future into the loop; the report is
    // built again at the next interval instead.
    try {
        return postReport(Path, Body, CertFile, KeyFile, Upload, Debug, CopyFolder);
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "HostCache: Upload to %s failed: %s", Path.c_str(), e.what());
    } catch (...) {
        syslog(LOG_ERR, "HostCache: Upload to %s failed", Path.c_str());
    }
    return 0;
}
