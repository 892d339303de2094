#include "daemon/ProcessFrame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <system_error>

namespace {

struct ParsedCommandLine {
    bool debug = false;
    std::string configfile = "/etc/vornel/vornel.yml";
    bool daemon = true;
};

ParsedCommandLine parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vornel");
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ParsedCommandLine parsed;
    parse_commandline(static_cast<int>(args.size()), argv.data(), parsed.debug, parsed.configfile,
                      parsed.daemon);
    return parsed;
}

TEST(ParseCommandLineTest, ReadsTheOptions) {
    struct Case {
        std::vector<std::string> args;
        bool debug;
        std::string configfile;
        bool daemon;
    };
    const std::vector<Case> cases = {
        {{}, false, "/etc/vornel/vornel.yml", true},
        {{"-d"}, true, "/etc/vornel/vornel.yml", true},
        {{"-n", "-c", "/tmp/a.yml"}, false, "/tmp/a.yml", false},
        {{"--debug", "--nodaemon", "--configfile", "/tmp/b.yml"}, true, "/tmp/b.yml", false},
        {{"--configfile=/tmp/c.yml", "--help"}, false, "/tmp/c.yml", true},
        {{"-dn", "stray", "-c/tmp/d.yml"}, true, "/tmp/d.yml", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParsedCommandLine parsed = parse(c.args);
        EXPECT_EQ(parsed.debug, c.debug);
        EXPECT_EQ(parsed.configfile, c.configfile);
        EXPECT_EQ(parsed.daemon, c.daemon);
    }
}

TEST(ParseCommandLineTest, UsageAndExitZeroOnOtherOptions) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"-p"}, {"-f"}, {"-x"}, {"--bogus"}, {"-c"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EXIT(
            {
                testing::internal::CaptureStdout();
                parse(args);
            },
            testing::ExitedWithCode(0), "");
    }
}

/// A source over the read end of a pipe, as the loop sees any source.
class PipeSource : public iDeviceInfoSource {
public:
    PipeSource() {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
        ReadEnd = ends[0];
        WriteEnd = ends[1];
    }
    ~PipeSource() override {
        Close();
        if (WriteEnd >= 0) {
            close(WriteEnd);
        }
    }
    int getFileHandle() override { return ReadEnd; }
    bool processEvent(epoll_event&) override { return true; }
    int Open(std::string, unsigned int) override { return ReadEnd; }
    bool Close() override {
        if (ReadEnd < 0) {
            return false;
        }
        close(ReadEnd);
        ReadEnd = -1;
        return true;
    }
    void releaseFileHandle() override {
        close(ReadEnd);
        ReadEnd = -1;
    }

    int ReadEnd = -1;
    int WriteEnd = -1;
};

TEST(EpollFilehandleTest, RegistersEdgeTriggeredUnderItsDescriptor) {
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epfd, 0);
    PipeSource source;
    std::map<int, iDeviceInfoSource*> sources;
    EXPECT_TRUE(add_epoll_filehandle(epfd, sources, source));
    EXPECT_EQ(sources.at(source.ReadEnd), &source);

    ASSERT_EQ(write(source.WriteEnd, "x", 1), 1);
    epoll_event event{};
    ASSERT_EQ(epoll_wait(epfd, &event, 1, 1000), 1);
    EXPECT_EQ(event.data.fd, source.ReadEnd);
    EXPECT_EQ(event.events, static_cast<uint32_t>(EPOLLIN));
    // Edge-triggered: unread input gives no second event.
    EXPECT_EQ(epoll_wait(epfd, &event, 1, 0), 0);
    close(epfd);
}

TEST(EpollFilehandleTest, FailedRegistrationThrowsAndRecordsNothing) {
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epfd, 0);
    PipeSource source;
    source.Close();  // a source left without a descriptor
    std::map<int, iDeviceInfoSource*> sources;
    EXPECT_THROW(add_epoll_filehandle(epfd, sources, source), std::system_error);
    EXPECT_TRUE(sources.empty());
    close(epfd);
}

TEST(EpollFilehandleTest, DescriptorClosedAfterAnErrorIsNotClosedAgainBySource) {
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epfd, 0);
    PipeSource source;
    std::map<int, iDeviceInfoSource*> sources;
    add_epoll_filehandle(epfd, sources, source);
    const int failed = source.ReadEnd;
    close(source.WriteEnd);
    source.WriteEnd = -1;
    epoll_event event{};
    ASSERT_EQ(epoll_wait(epfd, &event, 1, 1000), 1);
    EXPECT_NE(event.events & EPOLLHUP, 0u);

    close_failed_filehandle(&source, failed);
    EXPECT_EQ(fcntl(failed, F_GETFD), -1);  // closed
    // The number is handed out again; the source's own Close() must leave the new owner be.
    const int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, failed);
    EXPECT_FALSE(source.Close());
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
    close(epfd);
}

TEST(SignalFdTest, BlocksTheFourSignalsIntoANonBlockingDescriptor) {
    sigset_t before;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &before), 0);
    const int fd = setup_signal_fd(-1);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    for (const int signal : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
        EXPECT_EQ(sigismember(&blocked, signal), 1) << signal;
    }
    EXPECT_EQ(sigismember(&blocked, SIGINT), 0);
    EXPECT_EQ(setup_signal_fd(fd), fd);  // re-applying keeps the descriptor

    raise(SIGUSR1);
    raise(SIGHUP);
    std::vector<uint32_t> read_signals;
    signalfd_siginfo info{};
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        read_signals.push_back(info.ssi_signo);
    }
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(read_signals, (std::vector<uint32_t>{SIGHUP, SIGUSR1}));
    close(fd);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
