#include "control/ControlServer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/ScopedFd.h"

namespace {

std::system_error systemError(const std::string& What) {
    return std::system_error(errno, std::generic_category(), What);
}

sockaddr_un addressOf(const std::string& Path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (Path.empty() || Path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("control socket path is empty or too long: " + Path);
    }
    std::memcpy(address.sun_path, Path.c_str(), Path.size() + 1);
    return address;
}

/// Whether a daemon answers on the socket at Path.
bool answered(const sockaddr_un& Address) {
    const ScopedFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe.get() >= 0 &&
           connect(probe.get(), reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0;
}

/// Makes the folder that holds the socket when it is missing (/run is a fresh tmpfs at boot).
void makeParent(const std::string& Path, uid_t Owner) {
    const auto slash = Path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return;
    }
    const std::string parent = Path.substr(0, slash);
    struct stat info {};
    if (stat(parent.c_str(), &info) == 0) {
        return;
    }
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
        throw systemError("mkdir " + parent);
    }
    // The daemon removes its socket at exit, after it dropped to its user.
    if (chown(parent.c_str(), Owner, static_cast<gid_t>(-1)) != 0) {
        throw systemError("chown " + parent);
    }
}

}  // namespace

ControlServer::Access ControlServer::accessFor(const std::string& User, const std::string& Group,
                                               const std::string& SocketGroup) {
    Access who;
    who.Owner = geteuid();
    who.Group = getegid();
    std::vector<char> buffer(65536);
    if (!User.empty() && !Group.empty()) {
        passwd user{};
        passwd* userFound = nullptr;
        if (getpwnam_r(User.c_str(), &user, buffer.data(), buffer.size(), &userFound) != 0 ||
            userFound == nullptr) {
            throw std::runtime_error("no such user " + User);
        }
        who.Owner = user.pw_uid;
        group primary{};
        group* groupFound = nullptr;
        if (getgrnam_r(Group.c_str(), &primary, buffer.data(), buffer.size(), &groupFound) != 0 ||
            groupFound == nullptr) {
            throw std::runtime_error("no such group " + Group);
        }
        who.Group = primary.gr_gid;
    }
    if (SocketGroup.empty()) {
        return who;
    }
    group shared{};
    group* sharedFound = nullptr;
    if (getgrnam_r(SocketGroup.c_str(), &shared, buffer.data(), buffer.size(), &sharedFound) != 0 ||
        sharedFound == nullptr) {
        throw std::runtime_error("no such group " + SocketGroup);
    }
    who.Group = shared.gr_gid;
    who.GroupAccess = true;
    std::vector<std::string> members;
    for (char** member = shared.gr_mem; member != nullptr && *member != nullptr; ++member) {
        members.emplace_back(*member);
    }
    for (const auto& name : members) {
        passwd member{};
        passwd* found = nullptr;
        if (getpwnam_r(name.c_str(), &member, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr) {
            who.GroupMembers.insert(member.pw_uid);
        }
    }
    return who;
}

ControlServer::ControlServer(int epollFd, Handler onRequest)
    : EpollFd(epollFd), OnRequest(std::move(onRequest)) {}

ControlServer::~ControlServer() {
    Close();
}

std::string ControlServer::errorAnswer(const std::string& Text) {
    return nlohmann::json{{"error", Text}}.dump(-1, ' ', true,
                                                nlohmann::json::error_handler_t::replace) +
           "\n";
}

void ControlServer::Open(const std::string& path, const Access& who) {
    const sockaddr_un address = addressOf(path);
    makeParent(path, who.Owner);
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            throw std::runtime_error(path + " exists and is no socket");
        }
        if (answered(address)) {
            throw std::runtime_error("another daemon answers on " + path);
        }
        unlink(path.c_str());  // left by a daemon that ended
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw systemError("socket");
    }
    const auto fail = [&](const std::string& What, bool Bound) {
        const int error = errno;
        close(fd);
        if (Bound) {
            unlink(path.c_str());
        }
        errno = error;
        return systemError(What);
    };
    // The socket file is never open to others, not even between bind and chmod.
    const mode_t mask = umask(0177);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    umask(mask);
    if (bound != 0) {
        errno = bindError;
        throw fail("bind " + path, false);
    }
    if (chown(path.c_str(), who.Owner, who.Group) != 0 ||
        chmod(path.c_str(), who.GroupAccess ? 0660 : 0600) != 0) {
        throw fail("chown/chmod " + path, true);
    }
    if (listen(fd, static_cast<int>(kMaxClients * 2)) != 0) {
        throw fail("listen " + path, true);
    }
    // Level-triggered: connections left in the backlog are taken in the next round.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(EpollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        throw fail("epoll_ctl", true);
    }
    Listener = fd;
    Path = path;
    Who = who;
}

void ControlServer::Close() {
    while (!Clients.empty()) {
        closeClient(Clients.begin()->first);
    }
    if (Listener >= 0) {
        if (!ListenerResting) {
            epoll_ctl(EpollFd, EPOLL_CTL_DEL, Listener, nullptr);
        }
        ListenerResting = false;
        close(Listener);
        Listener = -1;
        unlink(Path.c_str());
    }
}

void ControlServer::handleEvent(int fd, uint32_t Events) {
    if (fd == Listener) {
        acceptClients();
        return;
    }
    const auto found = Clients.find(fd);
    if (found == Clients.end()) {
        return;
    }
    Client& client = found->second;
    if (!client.Answering) {
        if ((Events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
            readRequest(client);
        }
        return;
    }
    // Writing waits for serveRound and its budget; a peer gone is noticed by the write.
}

void ControlServer::acceptClients() {
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        const int fd = accept4(Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the backlog and the level-triggered listener would
                // wake every round: it rests for a second instead.
                epoll_ctl(EpollFd, EPOLL_CTL_DEL, Listener, nullptr);
                ListenerResting = true;
                ListenerBack = Clock::now() + std::chrono::seconds(1);
            }
            return;  // EAGAIN, or a connection that went before it was taken
        }
        if (!peerAllowed(fd)) {
            turnAway(fd, errorAnswer("permission denied"));
            continue;
        }
        if (Clients.size() >= kMaxClients) {
            turnAway(fd, errorAnswer("busy"));
            continue;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(EpollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            close(fd);
            continue;
        }
        Client& client = Clients[fd];
        client.Fd = fd;
        client.Deadline = Clock::now() + std::chrono::milliseconds(kIdleMilliseconds);
    }
}

bool ControlServer::peerAllowed(int fd) const {
    // The socket file's mode keeps others out already; the peer's credentials are checked
    // all the same, so that a socket file made accessible by someone else grants nothing.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return false;
    }
    if (peer.uid == 0 || peer.uid == Who.Owner || peer.uid == geteuid()) {
        return true;
    }
    return Who.GroupAccess && (peer.gid == Who.Group || Who.GroupMembers.count(peer.uid) != 0);
}

void ControlServer::turnAway(int fd, const std::string& Text) {
    (void)!::send(fd, Text.data(), Text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

void ControlServer::readRequest(Client& client) {
    // One read per event: the descriptor is level-triggered, so what is left comes next round.
    char buffer[ControlRequest::kMaxLength + 2];
    const size_t room = ControlRequest::kMaxLength + 1 - client.In.size();
    const ssize_t length = recv(client.Fd, buffer, std::min(room, sizeof buffer), 0);
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (length <= 0) {
        // The peer ended its side: what it sent, if anything, is the request.
        if (length == 0 && !client.In.empty()) {
            answer(client, client.In);
        } else {
            closeClient(client.Fd);
        }
        return;
    }
    client.In.append(buffer, static_cast<size_t>(length));
    const auto newline = client.In.find('\n');
    if (newline != std::string::npos) {
        std::string line = client.In.substr(0, newline);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        answer(client, line);
    } else if (client.In.size() > ControlRequest::kMaxLength) {
        answer(client, client.In);  // refused as too long
    }
}

void ControlServer::answer(Client& client, std::string Line) {
    client.In.clear();
    client.In.shrink_to_fit();
    client.Answering = true;
    const ControlRequest request = ControlRequest::parse(Line);
    if (!request.ok()) {
        client.Out = errorAnswer(request.error());
    } else {
        try {
            client.Producer = OnRequest(request);
        } catch (const std::exception& e) {
            client.Out = errorAnswer(std::string("failed: ") + e.what());
        }
    }
    client.Deadline = Clock::now() + std::chrono::milliseconds(kIdleMilliseconds);
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.fd = client.Fd;
    epoll_ctl(EpollFd, EPOLL_CTL_MOD, client.Fd, &event);
}

size_t ControlServer::send(Client& client, size_t Budget, bool& Finished) {
    size_t sent = 0;
    Finished = false;
    while (sent < Budget) {
        if (client.Sent == client.Out.size()) {
            client.Out.clear();
            client.Sent = 0;
            if (!client.Producer) {
                Finished = true;
                return sent;
            }
            bool complete = true;
            try {
                complete = client.Producer(client.Out);
            } catch (const std::exception& e) {
                syslog(LOG_ERR, "Control: answer failed: %s", e.what());
                Finished = true;
                return sent;
            }
            if (complete) {
                client.Producer = nullptr;
            }
            if (!complete && client.Out.empty()) {
                // Not ready: out of the epoll set, so that its writable socket does not wake
                // the loop meanwhile.
                if (!client.Waiting) {
                    client.Waiting = true;
                    epoll_event event{};
                    event.data.fd = client.Fd;
                    epoll_ctl(EpollFd, EPOLL_CTL_MOD, client.Fd, &event);
                }
                return sent;
            }
            if (client.Waiting) {
                client.Waiting = false;
                epoll_event event{};
                event.events = EPOLLOUT;
                event.data.fd = client.Fd;
                epoll_ctl(EpollFd, EPOLL_CTL_MOD, client.Fd, &event);
            }
            continue;
        }
        const size_t chunk = std::min(client.Out.size() - client.Sent, Budget - sent);
        const ssize_t written =
            ::send(client.Fd, client.Out.data() + client.Sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                Finished = true;  // the peer went
            }
            return sent;
        }
        client.Sent += static_cast<size_t>(written);
        sent += static_cast<size_t>(written);
        client.Deadline = Clock::now() + std::chrono::milliseconds(kIdleMilliseconds);
    }
    return sent;
}

void ControlServer::serveRound() {
    if (ListenerResting && Clock::now() >= ListenerBack) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = Listener;
        ListenerResting = epoll_ctl(EpollFd, EPOLL_CTL_ADD, Listener, &event) != 0;
        ListenerBack = Clock::now() + std::chrono::seconds(1);
    }
    if (Clients.empty()) {
        return;
    }
    std::vector<int> order;
    order.reserve(Clients.size());
    // Round-robin from the client after the one served first last time.
    for (auto it = Clients.upper_bound(NextFirst); it != Clients.end(); ++it) {
        order.push_back(it->first);
    }
    for (auto it = Clients.begin(); it != Clients.end() && it->first <= NextFirst; ++it) {
        order.push_back(it->first);
    }
    NextFirst = order.front();
    size_t budget = kRoundBudget;
    const auto now = Clock::now();
    for (const int fd : order) {
        Client& client = Clients.at(fd);
        if (client.Answering && budget > 0) {
            bool finished = false;
            budget -= send(client, budget, finished);
            if (finished) {
                closeClient(fd);
                continue;
            }
        }
        if (now >= client.Deadline) {
            closeClient(fd);
        }
    }
}

int ControlServer::waitMilliseconds(int Longest) const {
    int wait = Longest;
    const auto now = Clock::now();
    if (ListenerResting) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(ListenerBack - now).count();
        wait = std::min<long long>(wait, std::max<long long>(left + 1, 0));
    }
    for (const auto& [fd, client] : Clients) {
        if (client.Waiting) {
            wait = std::min(wait, kWaitingMilliseconds);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(client.Deadline - now).count();
        wait = std::min<long long>(wait, std::max<long long>(left + 1, 0));
    }
    return wait;
}

void ControlServer::closeClient(int fd) {
    epoll_ctl(EpollFd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    Clients.erase(fd);
}
