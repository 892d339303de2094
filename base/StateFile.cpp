#include "base/StateFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace {

constexpr char kSuffixAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixAlphabetSize = sizeof kSuffixAlphabet - 1;
constexpr size_t kSuffixLength = 6;
/// Names tried before giving up; a taken name is a leftover or something planted there.
constexpr int kCreateAttempts = 64;

/// The directory that holds FileName.
std::string directoryOf(const std::string& FileName) {
    const auto slash = FileName.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return FileName.substr(0, slash);
}

std::string baseNameOf(const std::string& FileName) {
    const auto slash = FileName.rfind('/');
    return slash == std::string::npos ? FileName : FileName.substr(slash + 1);
}

/// Random octets for the temporary's name. The names need not be secret, only hard to
/// guess ahead, since a name that is taken is simply skipped.
void fillRandom(std::array<unsigned char, kSuffixLength>& octets) {
    if (getrandom(octets.data(), octets.size(), GRND_NONBLOCK) ==
        static_cast<ssize_t>(octets.size())) {
        return;
    }
    static uint64_t counter = 0;
    uint64_t state =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(getpid()) << 32) ^ ++counter;
    for (auto& octet : octets) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        octet = static_cast<unsigned char>(state >> 56);
    }
}

/// Creates a new temporary file beside FileName with Mode (less the umask), never through a
/// link or an existing file; its name goes to Name. -1 with errno on failure.
int createTemporary(const std::string& FileName, mode_t Mode, std::string& Name) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::array<unsigned char, kSuffixLength> octets{};
        fillRandom(octets);
        Name = FileName + ".";
        for (const unsigned char octet : octets) {
            Name += kSuffixAlphabet[octet % kSuffixAlphabetSize];
        }
        const int fd =
            open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

/// Gives the temporary Fd the permission bits and group of the regular file at FileName that
/// it is to replace, so that an administrator's chmod or chgrp (the dump made readable to a
/// monitoring account, say) outlives the next write. Only the bits the daemon ever sets are
/// taken over, StateFile::kKeptModeBits: no write for group or others, no execute or special
/// bits. A group the daemon may not give (its user is no member) is not given, and then
/// neither are the group's bits, which were meant for that group: the daemon's group gets
/// what others get. A link at the path is no old file: it is replaced, and its target's mode
/// means nothing here.
void keepModeAndGroup(int Fd, const std::string& FileName) {
    struct stat old {};
    if (lstat(FileName.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        return;  // a new file keeps its default mode
    }
    mode_t mode = old.st_mode & StateFile::kKeptModeBits;
    if (fchown(Fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // The group the file gets instead may do what everybody may, no more.
        mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | ((mode & S_IRWXO) << 3);
    }
    if (fchmod(Fd, mode) != 0) {
        syslog(LOG_WARNING, "StateFile: Couldn't keep the mode of %s: %s", FileName.c_str(),
               strerror(errno));
    }
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

/// Whether Name is one of FileName's temporaries: "<base>." and six letters or digits.
bool isTemporaryName(const std::string& Name, const std::string& Base) {
    if (Name.size() != Base.size() + 1 + kSuffixLength || Name.compare(0, Base.size(), Base) != 0 ||
        Name[Base.size()] != '.') {
        return false;
    }
    for (size_t i = Base.size() + 1; i < Name.size(); ++i) {
        if (std::strchr(kSuffixAlphabet, Name[i]) == nullptr || Name[i] == '\0') {
            return false;
        }
    }
    return true;
}

}  // namespace

StateFile::Result StateFile::writeText(const std::string& FileName, const std::string& Text,
                                       mode_t Mode) {
    if (FileName.empty()) {
        return Result::Off;
    }
    std::string temporary;
    const int fd = createTemporary(FileName, Mode, temporary);
    if (fd < 0) {
        return Result::OpenFailed;
    }
    // Before anything is written: a file the administrator made private stays private.
    keepModeAndGroup(fd, FileName);

    const char* step = nullptr;
    if (!writeAll(fd, Text)) {
        step = "write";
    } else if (fsync(fd) != 0) {
        step = "fsync";
    }
    int savedErrno = errno;
    if (close(fd) != 0 && step == nullptr) {
        step = "close";
        savedErrno = errno;
    }
    // rename replaces whatever is at the path, a link included, and never follows it.
    if (step == nullptr && rename(temporary.c_str(), FileName.c_str()) != 0) {
        step = "rename";
        savedErrno = errno;
    }
    if (step != nullptr) {
        syslog(LOG_ERR, "StateFile: %s of %s failed: %s, %s left unchanged", step,
               temporary.c_str(), strerror(savedErrno), FileName.c_str());
        unlink(temporary.c_str());
        errno = savedErrno;  // for the caller's message
        return Result::WriteFailed;
    }

    // The new file is in place; without this fsync a power cut could still bring back the
    // old directory entry, which is whole as well, so a failure here is only reported.
    const std::string directory = directoryOf(FileName);
    const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 || fsync(dirFd) != 0) {
        syslog(LOG_WARNING, "StateFile: Couldn't flush directory %s: %s", directory.c_str(),
               strerror(errno));
    }
    if (dirFd >= 0) {
        close(dirFd);
    }
    return Result::Written;
}

StateFile::Result StateFile::writeJson(const std::string& FileName, const nlohmann::json& Value,
                                       mode_t Mode) {
    if (FileName.empty()) {
        return Result::Off;
    }
    return writeText(FileName, jsonText(Value), Mode);
}

std::string StateFile::jsonText(const nlohmann::json& Value) {
    return Value.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool StateFile::holdsText(const std::string& FileName, const std::string& Text) {
    if (FileName.empty()) {
        return false;
    }
    const int fd = open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool same = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                static_cast<uint64_t>(info.st_size) == Text.size();
    // The size matched: compare in blocks, stopping at the first difference.
    std::array<char, 4096> block{};
    size_t done = 0;
    while (same && done < Text.size()) {
        const ssize_t got = read(fd, block.data(), std::min(block.size(), Text.size() - done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        same = got > 0 && Text.compare(done, static_cast<size_t>(got), block.data(),
                                       static_cast<size_t>(got)) == 0;
        done += got > 0 ? static_cast<size_t>(got) : 0;
    }
    close(fd);
    return same;
}

size_t StateFile::removeLeftovers(const std::string& FileName) {
    if (FileName.empty()) {
        return 0;
    }
    const std::string base = baseNameOf(FileName);
    const int dirFd = open(directoryOf(FileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return 0;  // the write will tell when the directory is missing
    }
    // fdopendir owns the descriptor from here on.
    std::unique_ptr<DIR, DirectoryCloser> directory(fdopendir(dirFd));
    if (!directory) {
        close(dirFd);
        return 0;
    }
    size_t removed = 0;
    while (const dirent* entry = readdir(directory.get())) {
        const std::string name = entry->d_name;
        if (!isTemporaryName(name, base)) {
            continue;
        }
        // Regular files only, looked at without following a link.
        struct stat info {};
        if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && unlinkat(dirFd, name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    if (removed > 0) {
        syslog(LOG_NOTICE, "StateFile: Removed %zu temporary files of %s left by an earlier run",
               removed, FileName.c_str());
    }
    return removed;
}

bool StateFile::writeAll(int Fd, const std::string& Text) {
    size_t done = 0;
    while (done < Text.size()) {
        const ssize_t written = write(Fd, Text.data() + done, Text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}
