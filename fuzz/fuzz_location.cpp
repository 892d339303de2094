// A LOCATION and the address that announced it through the check that decides whether the
// router may fetch it: the first line is the sender, the rest the LOCATION. Whatever is taken
// must be a plain HTTP URL on the sender's own address.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "sources/DescriptionFetcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string input(reinterpret_cast<const char*>(Data), Size);
    const size_t newline = input.find('\n');
    const std::string sender = input.substr(0, newline);
    const std::string location = newline == std::string::npos ? "" : input.substr(newline + 1);
    static const std::set<std::string> own = {"192.168.50.1"};
    if (DescriptionFetcher::fetchableFrom(sender, location, own)) {
        in_addr address{};
        if (inet_pton(AF_INET, sender.c_str(), &address) != 1 || own.count(sender) != 0 ||
            location.size() < 7) {
            std::abort();
        }
    }
    return 0;
}
