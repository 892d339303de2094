/*
 * Checks ControlRequest::parse on literal request lines, with no socket or server involved. One
 * test walks a table of accepted and refused lines; the other builds its inputs from the class's
 * own limits, so it follows them when they change. Both look at the returned object alone: ok()
 * first, then either the command and argument or the error text.
 */
#include "control/ControlRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* Line;
    bool Ok;
    // Compared only when Ok is true; refused rows fill this and Argument with C::Status and "" as
    // placeholders.
    ControlRequest::Command Command;
    const char* Argument;
};

TEST(ControlRequest, ParsesCommandsAndRefusesEverythingElse) {
    using C = ControlRequest::Command;
    const Case cases[] = {
        {R"({"command":"status"})", true, C::Status, ""},
        {R"({"command":"devices"})", true, C::Devices, ""},
        {R"({"command":"profiles"})", true, C::Profiles, ""},
        {R"({"command":"counters"})", true, C::Counters, ""},
        {R"( {"command":"query","argument":"02:00:00:00:00:10"} )", true, C::Query,
         "02:00:00:00:00:10"},
        {R"({"command":"query","argument":"cloud.vistacam.example"})", true, C::Query,
         "cloud.vistacam.example"},
        {R"({"command":"query"})", false, C::Status, ""},
        {R"({"command":"query","argument":""})", false, C::Status, ""},
        {R"({"command":"query","argument":"a b"})", false, C::Status, ""},
        {R"({"command":"query","argument":"\u0001x"})", false, C::Status, ""},
        {R"({"command":"status","argument":"x"})", false, C::Status, ""},
        {R"({"command":"reboot"})", false, C::Status, ""},
        {R"({"command":"STATUS"})", false, C::Status, ""},
        {R"({"command":1})", false, C::Status, ""},
        {R"({"command":["status"]})", false, C::Status, ""},
        {R"({"command":{"x":{"y":1}}})", false, C::Status, ""},
        {R"({"command":"status","extra":"x"})", false, C::Status, ""},
        {R"({})", false, C::Status, ""},
        {R"(["status"])", false, C::Status, ""},
        {R"("status")", false, C::Status, ""},
        {R"({"command":"status")", false, C::Status, ""},
        {R"({"command":"status"} trailing)", false, C::Status, ""},
        {"", false, C::Status, ""},
        {"\xff\xfe", false, C::Status, ""},
    };
    for (const auto& c : cases) {
        const ControlRequest request = ControlRequest::parse(c.Line);
        EXPECT_EQ(request.ok(), c.Ok) << c.Line << ": " << request.error();
        if (c.Ok) {
            EXPECT_EQ(request.command(), c.Command) << c.Line;
            EXPECT_EQ(request.argument(), c.Argument) << c.Line;
        } else {
            // A refusal has to carry a reason, because the server sends that text back to the
            // client as its error answer.
            EXPECT_FALSE(request.error().empty()) << c.Line;
        }
    }
}

TEST(ControlRequest, BoundsLengthNestingAndArgument) {
    // Deep nesting is refused without recursing through it.
    const std::string deep =
        "{\"command\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
    // The brackets balance, so the refusal can't be put down to broken syntax.
    EXPECT_FALSE(ControlRequest::parse(deep).ok());
    // A request longer than the limit is refused whatever it holds.
    const std::string padded =
        R"({"command":"status")" + std::string(ControlRequest::kMaxLength, ' ') + "}";
    // Blanks before the closing brace are legal JSON, so length is the sole objection: 19 +
    // kMaxLength + 1 characters.
    EXPECT_EQ(ControlRequest::parse(padded).error(), "request too long");
    const std::string longName(ControlRequest::kMaxArgument + 1, 'a');
    EXPECT_FALSE(
        ControlRequest::parse(R"({"command":"query","argument":")" + longName + "\"}").ok());
    // The limit is inclusive: kMaxArgument characters pass, one more fails. With 33 characters of
    // JSON around it, this request must also fit within kMaxLength.
    const std::string longest(ControlRequest::kMaxArgument, 'a');
    EXPECT_TRUE(ControlRequest::parse(R"({"command":"query","argument":")" + longest + "\"}").ok());
}

}  // namespace
