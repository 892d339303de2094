#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// One request of the control socket: a single line of JSON such as {"command":"devices"} or
/// {"command":"query","argument":"192.168.1.20"}. The line comes from whoever may connect to the
/// socket, so it is read with the same suspicion as any other outside input: bounded in size,
/// in nesting and in the members it may have.
class ControlRequest {
public:
    /// What a request may ask for.
    enum class Command { Status, Devices, Profiles, Counters, Query };

    /// Longest request line, its newline not counted.
    static constexpr size_t kMaxLength = 4096;
    /// Longest argument (a MAC address, an IPv4 or IPv6 address or a DNS name).
    static constexpr size_t kMaxArgument = 253;

    /// Parses Line (without its newline). On failure ok() is false and error() says why, in
    /// words fit to send back to the client.
    static ControlRequest parse(std::string_view Line);

    bool ok() const { return Error.empty(); }
    const std::string& error() const { return Error; }
    Command command() const { return What; }
    /// The query's argument; "" for the other commands.
    const std::string& argument() const { return Argument; }

    /// The command's name as the client writes it ("status").
    static const char* name(Command What);

private:
    Command What = Command::Status;
    std::string Argument;
    std::string Error;
};
