/*
 * Makes one exchange over a Unix stream socket: connect, send one line, read until the peer
 * closes. One deadline covers sending and reading together, and the waiting is done in poll() with
 * the transfers themselves non-blocking. Ok is set as the very last step, so after a failed read
 * Answer may hold a partial text that must not be used.
 */
#include "control/ControlClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Owns the descriptor and closes it on whichever return ask() takes. Copying is deleted because
// two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : Fd(fd) {}
    ~Descriptor() {
        if (Fd >= 0) {
            close(Fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Fd;
};

std::string connectError(const std::string& Path, int Error) {
    switch (Error) {
        case ENOENT:
            return "vornel is not running: there is no control socket " + Path;
        // The socket file exists but has no listener, as when a daemon ended without removing it.
        case ECONNREFUSED:
            return "vornel is not running: nothing answers on " + Path;
        case EACCES:
        case EPERM:
            return "permission denied on " + Path +
                   ": run as root or as a member of the socket's group (ControlSocketGroup)";
        default:
            return "cannot connect to " + Path + ": " + std::strerror(Error);
    }
}

/// Waits until fd is ready for Events or the deadline passed; false on time-out.
bool waitFor(int fd, short Events, std::chrono::steady_clock::time_point Deadline) {
    for (;;) {
        // Worked out anew on each pass, so a poll() cut short by a signal does not lengthen the
        // wait. A negative value must not reach poll(), which would take it as no time limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              Deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return false;
        }
        pollfd descriptor{fd, Events, 0};
        const int ready = poll(&descriptor, 1, static_cast<int>(left));
        // An error or hang-up also counts as ready; the send or recv that follows then reports it.
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

ControlClient::Result ControlClient::ask(const std::string& SocketPath,
                                         const std::string& Request) {
    Result result;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so a length equal to the array is refused as
    // well.
    if (SocketPath.empty() || SocketPath.size() >= sizeof address.sun_path) {
        result.Error = "bad control socket path: " + SocketPath;
        return result;
    }
    std::memcpy(address.sun_path, SocketPath.c_str(), SocketPath.size() + 1);
    const Descriptor socket_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket_.Fd < 0) {
        result.Error = std::string("socket: ") + std::strerror(errno);
        return result;
    }
    if (connect(socket_.Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        result.Error = connectError(SocketPath, errno);
        return result;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMilliseconds);
    const std::string line = Request + "\n";
    for (size_t sent = 0; sent < line.size();) {
        if (!waitFor(socket_.Fd, POLLOUT, deadline)) {
            result.Error = "vornel did not take the request in time";
            return result;
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        const ssize_t n =
            send(socket_.Fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            result.Error = std::string("sending the request: ") + std::strerror(errno);
            return result;
        }
        // A partial send moves on by what was taken; EAGAIN and EINTR add 0 and lead back to the
        // wait.
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    char buffer[65536];
    for (;;) {
        if (!waitFor(socket_.Fd, POLLIN, deadline)) {
            result.Error = "no answer from vornel in time";
            return result;
        }
        const ssize_t n = recv(socket_.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            result.Error = std::string("reading the answer: ") + std::strerror(errno);
            return result;
        }
        result.Answer.append(buffer, static_cast<size_t>(n));
        // Tested after appending, so Answer can pass the limit by one buffer at most.
        if (result.Answer.size() > kMaxAnswer) {
            result.Error = "answer too long";
            return result;
        }
    }
    if (result.Answer.empty()) {
        result.Error = "vornel closed the connection without an answer";
        return result;
    }
    result.Ok = true;
    return result;
}
