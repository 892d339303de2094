// One request line of the control socket, as any local user allowed on the socket may send it.
// A request that parses names a known command, carries an argument only for a query and only
// within its bounds; one that does not parse has a reason, and the error answer made of it is
// one line of valid JSON whatever the input held.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "control/ControlRequest.h"
#include "control/ControlServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string_view line(reinterpret_cast<const char*>(Data), Size);
    const ControlRequest request = ControlRequest::parse(line);
    if (request.ok()) {
        const bool query = request.command() == ControlRequest::Command::Query;
        if (std::string_view(ControlRequest::name(request.command())).empty() ||
            query == request.argument().empty() ||
            request.argument().size() > ControlRequest::kMaxArgument ||
            Size > ControlRequest::kMaxLength) {
            std::abort();
        }
        return 0;
    }
    if (request.error().empty() || !request.argument().empty()) {
        std::abort();
    }
    const std::string answer = ControlServer::errorAnswer(request.error() + std::string(line));
    if (answer.back() != '\n' || answer.find('\n') != answer.size() - 1 ||
        !nlohmann::json::accept(answer)) {
        std::abort();
    }
    return 0;
}
