#pragma once

// Shared by the fuzz targets that hand their input to a function that reads a file by name.

#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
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

/// A path named Name in a folder of this process, made at the first call below
/// $VORNEL_FUZZ_SCRATCH (default /dev/shm, a memory file system) and removed with its content
/// when the process exits normally.
inline std::string scratchFile(const std::string& Name) {
    static const std::string folder = [] {
        const char* base = std::getenv("VORNEL_FUZZ_SCRATCH");
        std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/dev/shm") +
                            "/vornel-fuzz-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            std::abort();
        }
        static std::string made = templ;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return made;
    }();
    return folder + "/" + Name;
}

}  // namespace fuzz
