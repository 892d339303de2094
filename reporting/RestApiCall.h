#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

/// Posts Body as compact JSON to "https://" + Config::ApiFqdn + "/" + Path over TLS, with the
/// client certificate and key (PEM files), and returns the HTTP status; 0 when no response came
/// or Upload is false (then no connection is opened at all). With Debug, also keeps a
/// pretty-printed copy of the body in CopyFolder (see uploadCopyFileName; an empty CopyFolder
/// keeps none). Never throws; failures are logged. Runs on a worker thread and touches nothing
/// shared but libcurl's global state, which the caller has initialised.
unsigned int RestApiCall(std::string Path, const json& Body, std::string CertFile,
                         std::string KeyFile, bool Upload, bool Debug, std::string CopyFolder);

/// libcurl write callback (CURLOPT_WRITEFUNCTION): appends size × count bytes from data to the
/// std::string that out points to and returns size × count.
size_t curlwriteFunction(char* data, size_t size, size_t count, void* out);

/// Name of the debug copy of an upload body: Folder, "/", Path with every "/" replaced by "-",
/// "-", then When as local time in the form "%Y%m%d-%H%M%S".
std::string uploadCopyFileName(const std::string& Path, time_t When, const std::string& Folder);
