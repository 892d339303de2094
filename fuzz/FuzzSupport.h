#pragma once

// Shared by the fuzz targets that hand their input to a function that reads a file by name.

#include <signal.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

/// The input as a file in memory (memfd), named through /proc/self/fd so that the loading
/// functions open it as they open the real file; nothing touches the disk. Aborts when the
/// file cannot be made: a harness that silently tested nothing would be worse.
class MemoryFile {
public:
    MemoryFile(const uint8_t* Data, size_t Size) : fd_(memfd_create("vornel-fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0) {
            std::abort();
        }
        size_t done = 0;
        while (done < Size) {
            const ssize_t n = write(fd_, Data + done, Size - done);
            if (n <= 0) {
                std::abort();
            }
            done += static_cast<size_t>(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

/// Keeps the loaders' syslog messages (one or more per input) from costing a connect attempt
/// each; nothing in the daemon logs at LOG_EMERG.
inline void quietSyslog() {
    static const bool once = [] {
        setlogmask(LOG_MASK(LOG_EMERG));
        return true;
    }();
    (void)once;
}

/// A path named Name in this process's folder below $VORNEL_FUZZ_SCRATCH (default /dev/shm, a
/// memory file system), "vornel-fuzz-<pid>". The folder is made at the first call and removed
/// at a normal exit; the folders that processes which died on a finding left behind are removed
/// by the next process that makes its own.
inline std::string scratchFile(const std::string& Name) {
    static const std::string folder = [] {
        namespace fs = std::filesystem;
        const char* scratch = std::getenv("VORNEL_FUZZ_SCRATCH");
        const fs::path base = scratch != nullptr && *scratch != '\0' ? scratch : "/dev/shm";
        const std::string prefix = "vornel-fuzz-";
        std::error_code ignored;
        for (fs::directory_iterator it(base, ignored), end; !ignored && it != end;
             it.increment(ignored)) {
            const std::string entry = it->path().filename().string();
            if (entry.rfind(prefix, 0) != 0 || entry.size() == prefix.size() ||
                entry.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
                continue;
            }
            const long pid = std::strtol(entry.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                std::error_code failed;
                fs::remove_all(it->path(), failed);
            }
        }
        static std::string made = (base / (prefix + std::to_string(getpid()))).string();
        fs::remove_all(made, ignored);  // left by an earlier process with the same id
        if (!fs::create_directories(made, ignored)) {
            std::abort();
        }
        std::atexit([] {
            std::error_code failed;
            std::filesystem::remove_all(made, failed);
        });
        return made;
    }();
    return folder + "/" + Name;
}

/// The input as a regular file of its own in the scratch folder (see scratchFile), for the
/// loaders of the daemon's own state files, which refuse a link at their path and so cannot be
/// handed a /proc/self/fd name. Aborts when the file cannot be written.
class ScratchInput {
public:
    ScratchInput(const std::string& Name, const uint8_t* Data, size_t Size)
        : path_(scratchFile(Name)) {
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        if (file == nullptr || (Size > 0 && std::fwrite(Data, 1, Size, file) != Size) ||
            std::fclose(file) != 0) {
            std::abort();
        }
    }
    ~ScratchInput() { unlink(path_.c_str()); }
    ScratchInput(const ScratchInput&) = delete;
    ScratchInput& operator=(const ScratchInput&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace fuzz
