#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "control/ControlRequest.h"

/// The daemon's control socket: a Unix stream socket on which vornelctl asks for the status,
/// the devices, the profiles and the counters. Served by the daemon's own loop and never
/// allowed to stall it: the listening socket and every client are non-blocking descriptors in
/// the loop's epoll set, at most kMaxClients are served at once (more are told "busy" and
/// closed), a request is one line of at most ControlRequest::kMaxLength octets that must arrive
/// within kIdleMilliseconds of the connection, and answers go out in slices, kRoundBudget
/// octets per loop round for all clients together. A client that stops reading its answer for
/// kIdleMilliseconds is closed. Each connection carries one request and one answer (a JSON
/// document and a newline); the server closes it after the answer. Runs on the loop's thread
/// only.
class ControlServer {
public:
    static constexpr size_t kMaxClients = 8;
    static constexpr size_t kRoundBudget = 32768;
    static constexpr int kIdleMilliseconds = 2000;
    /// Connections taken from the listening socket per readiness event.
    static constexpr int kAcceptsPerEvent = 16;
    /// How soon an answer that was not ready is asked for again.
    static constexpr int kWaitingMilliseconds = 1;

    /// Appends the next part of an answer to Out; true once the answer is complete. Called
    /// only when everything appended before has been sent, so each part is one slice of loop
    /// time. Appending nothing and returning false means "not yet" (the answer waits for work
    /// done beside the loop): the server asks again about a millisecond later.
    using Slices = std::function<bool(std::string& Out)>;
    /// Gives the answer to a request (a valid one: malformed requests are answered here).
    using Handler = std::function<Slices(const ControlRequest& Request)>;

    /// Who may use the socket besides root: the socket's owner and, with GroupAccess, the
    /// members of its group (the group's members by name as well as every user whose primary
    /// group it is).
    struct Access {
        uid_t Owner = 0;
        gid_t Group = 0;
        bool GroupAccess = false;
        std::set<uid_t> GroupMembers;
    };

    /// Who may use the socket of a daemon that runs as User and Group (both set: it drops to
    /// them; otherwise it stays who it is) with SocketGroup ("" for none) sharing it. Throws
    /// std::runtime_error for a user or group that does not exist.
    static Access accessFor(const std::string& User, const std::string& Group,
                            const std::string& SocketGroup);

    /// EpollFd is the loop's epoll set, in which the server adds and removes its descriptors
    /// itself (data.fd is the descriptor).
    ControlServer(int EpollFd, Handler OnRequest);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    /// Makes the socket at Path, owned by Who.Owner and Who.Group, mode 0600 (0660 with
    /// GroupAccess), and listens on it. A socket file left by a daemon that ended is replaced;
    /// one that a running daemon answers on, or a path that is no socket, is refused. A
    /// missing parent folder is made (mode 0755, owned by Who.Owner). Throws
    /// std::system_error or std::runtime_error on failure.
    void Open(const std::string& Path, const Access& Who);
    /// Closes every client and the listening socket and removes the socket file.
    void Close();
    bool isOpen() const { return Listener >= 0; }

    /// Whether fd is the listening socket or one of the clients.
    bool ownsDescriptor(int fd) const { return fd == Listener || Clients.count(fd) != 0; }
    /// Handles a readiness event on one of its descriptors.
    void handleEvent(int fd, uint32_t Events);
    /// Milliseconds the loop may wait at most before serveRound has work (a client's time-out),
    /// capped at Longest.
    int waitMilliseconds(int Longest) const;
    /// Called once after each batch of events: sends the next slices of the answers within
    /// the round's budget and closes the clients whose time is up.
    void serveRound();

    size_t clientCount() const { return Clients.size(); }

    /// The one-line error answer, {"error":Text}.
    static std::string errorAnswer(const std::string& Text);

private:
    using Clock = std::chrono::steady_clock;
    struct Client {
        int Fd = -1;
        std::string In;
        std::string Out;
        size_t Sent = 0;
        Slices Producer;  ///< empty once the whole answer is in Out
        bool Answering = false;
        bool Waiting = false;        ///< its answer is not ready: out of epoll, asked every round
        Clock::time_point Deadline;  ///< closed when nothing moved by then
    };

    void acceptClients();
    bool peerAllowed(int fd) const;
    /// Writes Text to a client that is turned away, as far as the socket takes it, and closes
    /// it.
    static void turnAway(int fd, const std::string& Text);
    void readRequest(Client& client);
    /// Starts the answer: the handler's slices, or an error line.
    void answer(Client& client, std::string Line);
    /// Sends what it can of the client's answer within Budget; returns the octets sent. Sets
    /// Finished when the client is to be closed (answer sent, or the peer went).
    size_t send(Client& client, size_t Budget, bool& Finished);
    void closeClient(int fd);

    int EpollFd;
    Handler OnRequest;
    int Listener = -1;
    std::string Path;
    Access Who;
    std::map<int, Client> Clients;
    int NextFirst = 0;  ///< the client served first in the next round, so none is starved
    /// Out of descriptors: the listener is out of the epoll set until ListenerBack.
    bool ListenerResting = false;
    Clock::time_point ListenerBack;
};
