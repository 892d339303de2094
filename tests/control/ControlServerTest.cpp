// The control socket's server driven by a loop of the test's own: what the daemon's loop does
// with it, one round at a time. Hostile clients must cost the loop nothing beyond their bounds.
#include "control/ControlServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using vornel::test::Socket;
using vornel::test::TempDir;

namespace {

class ControlServerTest : public testing::Test {
protected:
    void SetUp() override {
        Epoll = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(Epoll, 0);
        Server = std::make_unique<ControlServer>(Epoll, [this](const ControlRequest& request) {
            ++Requests;
            return Handler(request);
        });
        ControlServer::Access who;
        who.Owner = geteuid();
        who.Group = getegid();
        Server->Open(Path, who);
    }
    void TearDown() override {
        Server.reset();
        close(Epoll);
    }

    /// One round of the loop: the events that are ready now, then the server's round. Returns
    /// how many events there were.
    int round(int waitMs = 0) {
        epoll_event events[64];
        const int count = epoll_wait(Epoll, events, 64, Server->waitMilliseconds(waitMs));
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(Server->ownsDescriptor(events[i].data.fd));
            Server->handleEvent(events[i].data.fd, events[i].events);
        }
        Server->serveRound();
        return count < 0 ? 0 : count;
    }

    Socket connectClient() const {
        Socket client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, Path.c_str());
        EXPECT_EQ(connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        return client;
    }

    static void sendText(const Socket& client, const std::string& text) {
        ASSERT_EQ(send(client.fd(), text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }

    /// Runs rounds until the client's connection is closed by the server (or many rounds
    /// went by); returns everything it was sent.
    std::string answerOf(const Socket& client, int rounds = 400) {
        fcntl(client.fd(), F_SETFL, O_NONBLOCK);
        std::string text;
        for (int i = 0; i < rounds; ++i) {
            round(10);
            char buffer[65536];
            ssize_t n;
            while ((n = recv(client.fd(), buffer, sizeof buffer, 0)) > 0) {
                text.append(buffer, static_cast<size_t>(n));
            }
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                return text;
            }
        }
        ADD_FAILURE() << "no end of answer";
        return text;
    }

    TempDir dir;
    std::string Path = dir.file("control.sock");
    int Epoll = -1;
    int Requests = 0;
    ControlServer::Handler Handler = [](const ControlRequest& request) -> ControlServer::Slices {
        const std::string answer =
            std::string("{\"answer\":\"") + ControlRequest::name(request.command()) + "\"}\n";
        return [answer](std::string& out) {
            out = answer;
            return true;
        };
    };
    std::unique_ptr<ControlServer> Server;
};

TEST_F(ControlServerTest, TheSocketIsTheOwnersOnlyAndOneRequestGetsOneAnswer) {
    struct stat info {};
    ASSERT_EQ(stat(Path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const Socket client = connectClient();
    sendText(client, "{\"command\":\"devices\"}\n");
    EXPECT_EQ(answerOf(client), "{\"answer\":\"devices\"}\n");
    // Without a newline, the end of the sender's side ends the request.
    const Socket second = connectClient();
    sendText(second, "{\"command\":\"status\"}");
    shutdown(second.fd(), SHUT_WR);
    EXPECT_EQ(answerOf(second), "{\"answer\":\"status\"}\n");
}

TEST_F(ControlServerTest, BadRequestsGetAnErrorAndNeverReachTheHandler) {
    const struct {
        std::string Request;
        std::string Error;
    } cases[] = {
        {"not json\n", "request is not a JSON object"},
        {"{\"command\":\"reboot\"}\n", "unknown command"},
        {std::string(ControlRequest::kMaxLength + 1, 'x'), "request too long"},
    };
    for (const auto& c : cases) {
        const Socket client = connectClient();
        sendText(client, c.Request);
        EXPECT_EQ(answerOf(client), ControlServer::errorAnswer(c.Error)) << c.Request;
    }
    EXPECT_EQ(Requests, 0);
    // A request of a mebibyte: the server reads no more than the limit and answers.
    const Socket huge = connectClient();
    fcntl(huge.fd(), F_SETFL, O_NONBLOCK);
    const std::string mebibyte(1 << 20, '{');
    size_t written = 0;
    std::string answer;
    for (int i = 0; i < 400; ++i) {
        const ssize_t n =
            send(huge.fd(), mebibyte.data() + written, mebibyte.size() - written, MSG_NOSIGNAL);
        written += n > 0 ? static_cast<size_t>(n) : 0;
        round(10);
        char buffer[4096];
        const ssize_t got = recv(huge.fd(), buffer, sizeof buffer, 0);
        if (got > 0) {
            answer.append(buffer, static_cast<size_t>(got));
        }
        if (got == 0 || Server->clientCount() == 0) {
            break;
        }
    }
    EXPECT_EQ(answer, ControlServer::errorAnswer("request too long"));
    EXPECT_LT(written, mebibyte.size());
    EXPECT_EQ(Server->clientCount(), 0u);
}

TEST_F(ControlServerTest, HostileClientsAreBoundedAndCostTheLoopNothing) {
    // A hundred connections that never send nor read: eight are held, the rest told "busy".
    std::vector<Socket> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(connectClient());
        round();
        EXPECT_LE(Server->clientCount(), ControlServer::kMaxClients);
    }
    for (int i = 0; i < 10; ++i) {
        round();
    }
    EXPECT_EQ(Server->clientCount(), ControlServer::kMaxClients);
    size_t busy = 0;
    for (const auto& client : idle) {
        char buffer[256];
        const ssize_t n = recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        busy += n > 0 &&
                std::string(buffer, static_cast<size_t>(n)) == ControlServer::errorAnswer("busy");
    }
    EXPECT_EQ(busy, 100 - ControlServer::kMaxClients);
    // The held ones wake the loop no more: rounds with nothing to wait for see no event.
    int events = 0;
    for (int i = 0; i < 100; ++i) {
        events += round();
    }
    EXPECT_EQ(events, 0);
    // Their time runs out, and the loop serves again.
    for (int i = 0; i < 1000 && Server->clientCount() != 0; ++i) {
        round(ControlServer::kIdleMilliseconds);
    }
    EXPECT_EQ(Server->clientCount(), 0u);
    idle.clear();

    // A client that sends a byte now and then is closed when its request time is up.
    const Socket slow = connectClient();
    sendText(slow, "{");
    for (int i = 0; i < 1000 && Server->clientCount() != 0; ++i) {
        round(200);
        (void)!send(slow.fd(), "\"", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    EXPECT_EQ(Server->clientCount(), 0u);
    EXPECT_EQ(Requests, 0);

    const Socket good = connectClient();
    sendText(good, "{\"command\":\"status\"}\n");
    EXPECT_EQ(answerOf(good), "{\"answer\":\"status\"}\n");
}

TEST_F(ControlServerTest, LongAnswersGoOutInSlicesWithinTheRoundBudget) {
    const std::string part(1000, 'x');
    const size_t parts = 2000;
    Handler = [&](const ControlRequest&) -> ControlServer::Slices {
        auto left = std::make_shared<size_t>(parts);
        return [left, &part](std::string& out) {
            out = part;
            return --*left == 0;
        };
    };
    const Socket reader = connectClient();
    sendText(reader, "{\"command\":\"devices\"}\n");
    fcntl(reader.fd(), F_SETFL, O_NONBLOCK);
    std::string text;
    size_t largestRound = 0;
    for (int i = 0; i < 10000; ++i) {
        round(10);
        size_t thisRound = 0;
        char buffer[65536];
        ssize_t n;
        while ((n = recv(reader.fd(), buffer, sizeof buffer, 0)) > 0) {
            thisRound += static_cast<size_t>(n);
            text.append(buffer, static_cast<size_t>(n));
        }
        largestRound = std::max(largestRound, thisRound);
        if (n == 0) {
            break;
        }
    }
    EXPECT_EQ(text.size(), parts * part.size());
    EXPECT_LE(largestRound, ControlServer::kRoundBudget);

    // One that asks for the same and never reads is closed once nothing moved for a while.
    const Socket stalled = connectClient();
    sendText(stalled, "{\"command\":\"devices\"}\n");
    for (int i = 0; i < 1000 && Server->clientCount() == 0; ++i) {
        round(10);
    }
    for (int i = 0; i < 2000 && Server->clientCount() != 0; ++i) {
        round(ControlServer::kIdleMilliseconds);
    }
    EXPECT_EQ(Server->clientCount(), 0u);
}

TEST_F(ControlServerTest, AnAnswerThatIsNotReadyWaitsWithoutWakingTheLoop) {
    // The answer waits for work done beside the loop (the kernel's counters): its slices say
    // "not yet" until the work is done.
    auto ready = std::make_shared<bool>(false);
    auto asked = std::make_shared<int>(0);
    Handler = [&](const ControlRequest&) -> ControlServer::Slices {
        auto started = std::make_shared<bool>(false);
        return [=](std::string& out) {
            ++*asked;
            if (!*started) {
                *started = true;
                out = "{\"head\":";
                return false;
            }
            if (!*ready) {
                return false;
            }
            out = "1}\n";
            return true;
        };
    };
    const Socket client = connectClient();
    sendText(client, "{\"command\":\"profiles\"}\n");
    for (int i = 0; i < 100 && *asked < 2; ++i) {
        round(10);
    }
    ASSERT_GE(*asked, 2);
    // While it waits its writable socket wakes nothing; the loop is told to look again soon.
    int events = 0;
    for (int i = 0; i < 20; ++i) {
        EXPECT_LE(Server->waitMilliseconds(1000), ControlServer::kWaitingMilliseconds);
        events += round(0);
    }
    EXPECT_EQ(events, 0);
    EXPECT_GE(*asked, 20);
    *ready = true;
    EXPECT_EQ(answerOf(client), "{\"head\":1}\n");
}

TEST_F(ControlServerTest, APeerThatIsNotTheOwnerIsRefusedEvenWhenTheFileLetsItIn) {
    // Someone opened the socket file to all: the peer's credentials still decide.
    ASSERT_EQ(chmod(Path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, Path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            _exit(3);
        }
        (void)!send(fd, "{\"command\":\"status\"}\n", 21, MSG_NOSIGNAL);
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            (void)!write(pipeFds[1], buffer, static_cast<size_t>(n));
        }
        _exit(0);
    }
    close(pipeFds[1]);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        round(10);
    }
    char buffer[256];
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    close(pipeFds[0]);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
              ControlServer::errorAnswer("permission denied"));
    EXPECT_EQ(Requests, 0);
}

TEST_F(ControlServerTest, OutOfDescriptorsTheListenerRestsInsteadOfWakingEveryRound) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A connection waits in the backlog, and no descriptor is left to take it with.
        const Socket waiting = connectClient();
        std::vector<int> filler;
        for (int fd = dup(Epoll); fd >= 0; fd = dup(Epoll)) {
            filler.push_back(fd);
        }
        int events = 0;
        for (int i = 0; i < 50; ++i) {
            events += round();
        }
        // Descriptors free again: the connection is taken and answered after the rest.
        for (const int fd : filler) {
            close(fd);
        }
        sendText(waiting, "{\"command\":\"status\"}\n");
        const bool answered = answerOf(waiting, 400) == "{\"answer\":\"status\"}\n";
        _exit(events <= 2 && answered ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ControlServerTest, ASocketThatADaemonAnswersOnIsNotTakenOver) {
    ControlServer second(Epoll, Handler);
    EXPECT_THROW(second.Open(Path, ControlServer::Access{}), std::runtime_error);
    // A plain file in its place is never removed.
    const std::string file = dir.write("plain", "x");
    EXPECT_THROW(second.Open(file, ControlServer::Access{}), std::runtime_error);
    EXPECT_TRUE(vornel::test::fileExists(file));
    // A socket left by a daemon that ended is replaced.
    Server->Close();
    const std::string stale = dir.file("stale.sock");
    {
        ControlServer ended(Epoll, Handler);
        ended.Open(stale, ControlServer::Access{geteuid(), getegid(), false, {}});
    }
    EXPECT_FALSE(vornel::test::fileExists(stale));  // removed at Close
    Socket leftover(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(bind(leftover.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_NO_THROW(second.Open(stale, ControlServer::Access{geteuid(), getegid(), false, {}}));
}

}  // namespace
