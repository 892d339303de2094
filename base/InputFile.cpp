#include "base/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ScopedFd.h"

namespace {

/// What a file that is no regular file is, for the message.
const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "is a directory";
    }
    if (S_ISFIFO(mode)) {
        return "is a FIFO, not a regular file";
    }
    if (S_ISSOCK(mode)) {
        return "is a socket, not a regular file";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "is a device, not a regular file";
    }
    return "is not a regular file";
}

InputFile refused(std::string reason) {
    InputFile file;
    file.State = InputFile::Status::Refused;
    file.Reason = std::move(reason);
    return file;
}

std::string tooLarge(size_t maxBytes) {
    return "is larger than " + std::to_string(maxBytes) + " bytes";
}

}  // namespace

InputFile InputFile::read(const std::string& FileName, size_t MaxBytes, bool FollowLinks) {
    // Non-blocking: the open of a FIFO would otherwise wait for a writer for ever. It changes
    // nothing for the regular file that is read below.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (FollowLinks ? 0 : O_NOFOLLOW);
    const ScopedFd fd(open(FileName.c_str(), flags));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ELOOP && !FollowLinks) {
            return refused("is a symbolic link, not a regular file");
        }
        InputFile file = refused(std::strerror(error));
        if (error == ENOENT || error == ENOTDIR) {
            file.State = Status::Missing;
        }
        return file;
    }
    // The descriptor, not the name: what was opened is what is checked and read.
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
        return refused(std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return refused(kindOf(info.st_mode));
    }
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > MaxBytes) {
        return refused(tooLarge(MaxBytes));
    }

    // The size is only a hint: the file may grow or shrink while it is read, so the loop
    // ends at the end of the file or one byte beyond the limit, whichever comes first.
    InputFile file;
    std::string& text = file.Text;
    text.resize(std::min(static_cast<size_t>(info.st_size), MaxBytes) + 1);
    size_t done = 0;
    while (done <= MaxBytes) {
        if (done == text.size()) {
            text.resize(std::min(MaxBytes + 1, std::max<size_t>(4096, text.size() * 2)));
        }
        const ssize_t count = ::read(fd.get(), text.data() + done, text.size() - done);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return refused(std::strerror(errno));
        }
        if (count == 0) {
            break;
        }
        done += static_cast<size_t>(count);
    }
    if (done > MaxBytes) {
        return refused(tooLarge(MaxBytes));
    }
    text.resize(done);
    file.State = Status::Read;
    return file;
}
