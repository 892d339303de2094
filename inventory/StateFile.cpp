#include "inventory/StateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

/// The directory that holds FileName, for the fsync that makes the rename durable.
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

}  // namespace

StateFile::Result StateFile::writeJson(const std::string& FileName, const nlohmann::json& Value) {
    const std::string text =
        Value.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    std::string temporary = FileName + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return Result::OpenFailed;
    }

    // mkstemp creates the file with mode 0600; the state files are ordinary files.
    const char* step = nullptr;
    if (fchmod(fd, 0644) != 0) {
        step = "fchmod";
    } else if (!writeAll(fd, text)) {
        step = "write";
    } else if (fsync(fd) != 0) {
        step = "fsync";
    }
    int savedErrno = errno;
    if (close(fd) != 0 && step == nullptr) {
        step = "close";
        savedErrno = errno;
    }
    if (step == nullptr && rename(temporary.c_str(), FileName.c_str()) != 0) {
        step = "rename";
        savedErrno = errno;
    }
    if (step != nullptr) {
        syslog(LOG_ERR, "StateFile: %s of %s failed: %s, %s left unchanged", step,
               temporary.c_str(), strerror(savedErrno), FileName.c_str());
        unlink(temporary.c_str());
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
