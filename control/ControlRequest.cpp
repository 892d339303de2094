#include "control/ControlRequest.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace {

constexpr std::array<std::pair<const char*, ControlRequest::Command>, 5> kCommands{{
    {"status", ControlRequest::Command::Status},
    {"devices", ControlRequest::Command::Devices},
    {"profiles", ControlRequest::Command::Profiles},
    {"counters", ControlRequest::Command::Counters},
    {"query", ControlRequest::Command::Query},
}};

/// The parser's nesting is bounded by the line's length already; a request has no use for
/// more than its one object, so anything deeper is refused while parsing.
constexpr int kMaxDepth = 2;

bool printable(const std::string& Text) {
    for (const unsigned char c : Text) {
        if (c < 0x21 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* ControlRequest::name(Command What) {
    for (const auto& [text, command] : kCommands) {
        if (command == What) {
            return text;
        }
    }
    return "";
}

ControlRequest ControlRequest::parse(std::string_view Line) {
    ControlRequest request;
    if (Line.size() > kMaxLength) {
        request.Error = "request too long";
        return request;
    }
    int depth = 0;
    bool tooDeep = false;
    const nlohmann::json::parser_callback_t limit = [&](int Depth, nlohmann::json::parse_event_t,
                                                        nlohmann::json&) {
        depth = Depth;
        if (depth > kMaxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    const nlohmann::json document =
        nlohmann::json::parse(Line.begin(), Line.end(), limit, /*allow_exceptions=*/false);
    if (tooDeep) {
        request.Error = "request nested too deeply";
        return request;
    }
    if (document.is_discarded() || !document.is_object()) {
        request.Error = "request is not a JSON object";
        return request;
    }
    for (const auto& [key, value] : document.items()) {
        if (key != "command" && key != "argument") {
            request.Error = "unknown member " + nlohmann::json(key).dump(-1, ' ', true);
            return request;
        }
        if (!value.is_string()) {
            request.Error = "member " + key + " is not a string";
            return request;
        }
    }
    const auto command = document.find("command");
    if (command == document.end()) {
        request.Error = "no command";
        return request;
    }
    const auto& text = command->get_ref<const std::string&>();
    bool known = false;
    for (const auto& [name, value] : kCommands) {
        if (text == name) {
            request.What = value;
            known = true;
        }
    }
    if (!known) {
        request.Error = "unknown command";
        return request;
    }
    const auto argument = document.find("argument");
    if (request.What == Command::Query) {
        if (argument == document.end() || argument->get_ref<const std::string&>().empty()) {
            request.Error = "query needs an argument";
            return request;
        }
        request.Argument = argument->get<std::string>();
        if (request.Argument.size() > kMaxArgument || !printable(request.Argument)) {
            request.Error = "bad argument";
            request.Argument.clear();
            return request;
        }
    } else if (argument != document.end()) {
        request.Error = "command takes no argument";
    }
    return request;
}
