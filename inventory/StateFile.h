#pragma once

#include <nlohmann/json.hpp>
#include <string>

/// Writes the daemon's JSON state files so that a crash, a kill or a power cut during a write
/// never leaves a truncated file: the text goes to a temporary file in the same directory,
/// which is flushed to disk and then renamed over the old file. Readers see either the whole
/// old file or the whole new one.
class StateFile {
public:
    enum class Result {
        Written,     ///< the new file is in place
        OpenFailed,  ///< the temporary file could not be created; nothing changed
        WriteFailed  ///< writing, flushing or renaming failed; the old file stays as it was
    };

    /// Writes Value with an indentation of 4 and a newline to FileName, mode 0644. On any
    /// failure the temporary file is removed. Invalid UTF-8 in strings is written as U+FFFD
    /// instead of failing the whole file. Failures after the temporary was created are logged
    /// here; OpenFailed is left to the caller to report, with its own message.
    static Result writeJson(const std::string& FileName, const nlohmann::json& Value);

    /// Writes all of Text to Fd, going on after interrupted and partial writes; false on an
    /// error.
    static bool writeAll(int Fd, const std::string& Text);
};
