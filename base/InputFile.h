#pragma once

#include <cstddef>
#include <string>

/// One file the daemon reads whole (the configuration, the device profiles, the device matches,
/// the DNS cache, the pid file), read so that no file can stop or hang the daemon: it is opened
/// non-blocking, so that a FIFO without a writer cannot hold the open; only a regular file is
/// taken, as the opened descriptor shows it (a directory, FIFO, socket or device is refused);
/// and no more than a limit that fits its kind is read, however long the file is or grows
/// while it is read. Links are followed unless the caller says otherwise: the administrator
/// may keep the configuration and the profiles elsewhere.
class InputFile {
public:
    /// Limits in bytes, each well above what the daemon writes or a large installation holds.
    static constexpr size_t kConfigurationLimit = size_t{1} << 20;  ///< 1 MiB
    static constexpr size_t kProfilesLimit = size_t{16} << 20;      ///< 16 MiB
    static constexpr size_t kMatchesLimit = size_t{16} << 20;       ///< 16 MiB
    static constexpr size_t kDnsCacheLimit = size_t{32} << 20;      ///< 32 MiB
    static constexpr size_t kPidFileLimit = 64;

    enum class Status {
        Read,     ///< Text holds the whole file
        Missing,  ///< there is no file by that name (also a link that leads nowhere)
        Refused   ///< it could not be opened or read, is no regular file, or is too large
    };

    /// Reads FileName whole, at most MaxBytes. Never throws but for a failed allocation.
    /// Without FollowLinks a link at FileName is refused: for the files the daemon writes
    /// itself (never as a link), so that a link planted there cannot make it read another file.
    static InputFile read(const std::string& FileName, size_t MaxBytes, bool FollowLinks = true);

    bool ok() const { return State == Status::Read; }

    Status State = Status::Refused;
    /// The file's content when State is Read.
    std::string Text;
    /// Why the file was not read, for a message that names the file ("is a directory",
    /// "is larger than 1048576 bytes", or the system's text for the error).
    std::string Reason;
};
