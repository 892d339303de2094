#pragma once

#include <cstddef>
#include <string>

/// vornelctl's side of the control socket: connects, sends one request line and reads the
/// answer until the daemon closes the connection, within a time-out.
class ControlClient {
public:
    static constexpr int kTimeoutMilliseconds = 10000;
    /// Longest answer read; a daemon never sends more for the tables it is capped at.
    static constexpr size_t kMaxAnswer = 256 * 1024 * 1024;

    struct Result {
        bool Ok = false;
        std::string Answer;  ///< the JSON document, when Ok
        std::string Error;   ///< what went wrong, in words for the user, when not Ok
    };

    /// Sends Request (one JSON object, without newline) to the daemon at SocketPath.
    static Result ask(const std::string& SocketPath, const std::string& Request);
};
