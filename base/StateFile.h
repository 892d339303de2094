#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

/// Writes every file the daemon writes (the matches, dump and DNS cache files, the pid file, the
/// firewall rules file) so that neither a crash nor a link planted at its path can do harm: the
/// text goes to a new temporary file "<name>.XXXXXX" in the same directory, created exclusively
/// and without following links, which is flushed to disk and then renamed over the path. Readers
/// see either the whole old file or the whole new one, and a link at the path is replaced by the
/// file, never written through. A file that replaces a regular file keeps its mode (within
/// kKeptModeBits) and group; a new one gets the mode its writer asks for, less the umask. An
/// empty file name turns that file off.
class StateFile {
public:
    enum class Result {
        Written,     ///< the new file is in place
        Off,         ///< the file name is empty: nothing is written
        OpenFailed,  ///< the temporary file could not be created; nothing changed
        WriteFailed  ///< writing, flushing or renaming failed; the old file stays as it was
    };

    /// Mode of the daemon's files, less the umask: never writable by anyone but the daemon,
    /// even under a umask of 000.
    static constexpr mode_t kMode = 0644;
    /// Mode of the device dump, less the umask: it holds every device's DNS history.
    static constexpr mode_t kPrivateMode = 0600;
    /// Of the mode of a file that is replaced, what the new file keeps: read for all, write for
    /// the owner, as the daemon's own modes; a chmod that lets group or others write, or sets
    /// execute or special bits, is not carried over.
    static constexpr mode_t kKeptModeBits = 0644;

    /// Writes Text to FileName with Mode less the umask, or with the mode and group of the
    /// regular file it replaces (see kKeptModeBits). On any failure the temporary file is
    /// removed and errno tells why. Failures after the temporary was created are logged here;
    /// OpenFailed is left to the caller to report, with its own message.
    static Result writeText(const std::string& FileName, const std::string& Text,
                            mode_t Mode = kMode);

    /// Writes Value with an indentation of 4 and a newline, as writeText does. Invalid UTF-8 in
    /// strings is written as U+FFFD instead of failing the whole file.
    static Result writeJson(const std::string& FileName, const nlohmann::json& Value,
                            mode_t Mode = kMode);

    /// The text writeJson writes for Value.
    static std::string jsonText(const nlohmann::json& Value);

    /// Whether FileName is a regular file (not a link) that holds exactly Text: a writer that
    /// rewrites the same text again and again (the matches file on a router's flash) leaves it
    /// alone then. Any doubt (no such file, no reading it) says no, so that it is written.
    static bool holdsText(const std::string& FileName, const std::string& Text);

    /// Removes the temporary files that an earlier run killed while writing FileName left
    /// behind: the regular files named "<name>." and six letters or digits in its directory.
    /// Returns how many went; nothing for an empty name.
    static size_t removeLeftovers(const std::string& FileName);

    /// Writes all of Text to Fd, going on after interrupted and partial writes; false on an
    /// error.
    static bool writeAll(int Fd, const std::string& Text);
};
