#pragma once

#include <unistd.h>

/// A file descriptor closed when it goes out of scope (a negative one is none).
class ScopedFd {
public:
    explicit ScopedFd(int fd) : Fd(fd) {}
    ~ScopedFd() {
        if (Fd >= 0) {
            close(Fd);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return Fd; }

private:
    int Fd;
};
