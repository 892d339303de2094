/*
 * Runs the daemon's process-level helpers against real kernel objects rather than mocks: pipes,
 * epoll instances, signal descriptors, forked children, capabilities and a mount namespace. Steps
 * that would change the test process for good are done in a forked child, which hands its verdict
 * back as an exit status because its own assertions would not reach the parent. The signal test
 * does change the process-wide mask and puts it back itself. The capability, account and mount
 * tests need root, and descriptor tests depend on closed numbers being forgotten, since the kernel
 * hands them out again.
 */
#include "daemon/ProcessFrame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <system_error>
#include <type_traits>

#include "tests/support/TestSupport.h"

namespace {

// These initial values are what a case sees for an option it leaves out, because the parser
// receives the fields by reference and only overwrites what it is told.
struct ParsedCommandLine {
    bool debug = false;
    std::string configfile = "/etc/vornel/vornel.yml";
    bool daemon = true;
};

// Takes its arguments by value because argv needs writable strings. The program name goes in
// before any pointer is taken: inserting later would move the strings and leave argv dangling.
ParsedCommandLine parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vornel");
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    // The terminating null is not counted: with no arguments argc is 1 and argv holds "vornel" and
    // the null.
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
    // The last case combines bundled short options, a stray word that must not stop the parsing,
    // and a value attached to its option: "-dn" turns debug on and daemon off, and "-c/tmp/d.yml"
    // is still read after "stray".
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
        // The statement runs in a child process, so the exit ends only that child. If parse()
        // returned instead, the expectation would fail. The last case, "-c", lacks its value.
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
    // Close() does nothing once ReadEnd is -1, so a test may close the read end early. A test that
    // closes WriteEnd itself must also set it to -1, or the number would be closed twice.
    ~PipeSource() override {
        Close();
        if (WriteEnd >= 0) {
            close(WriteEnd);
        }
    }
    int getFileHandle() override { return ReadEnd; }
    bool processEvent(epoll_event&) override { return true; }
    int Open(std::string, unsigned int) override { return ReadEnd; }
    // The result tells whether there was still a descriptor to close, which the test of a failed
    // descriptor uses to see that the source has forgotten it.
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
    // The mask is compared whole: the write end is still open, so no EPOLLHUP is mixed in.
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
    // ReadEnd is -1 here, which epoll refuses. An entry left in the map after the throw would
    // point to a source that was never registered.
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
    // Kept aside because the source's own copy becomes -1 below.
    const int failed = source.ReadEnd;
    // Closing the only write end makes epoll report a hang-up on the read end.
    close(source.WriteEnd);
    source.WriteEnd = -1;
    epoll_event event{};
    ASSERT_EQ(epoll_wait(epfd, &event, 1, 1000), 1);
    EXPECT_NE(event.events & EPOLLHUP, 0u);

    close_failed_filehandle(&source, failed);
    EXPECT_EQ(fcntl(failed, F_GETFD), -1);  // closed
    // The number is handed out again; the source's own Close() must leave the new owner be.
    const int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // open() returns the lowest free number, which is the one just closed. Without this match the
    // checks below would prove nothing.
    ASSERT_EQ(reused, failed);
    EXPECT_FALSE(source.Close());
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
    close(epfd);
}

TEST(SignalFdTest, BlocksTheFourSignalsIntoANonBlockingDescriptor) {
    // The mask outlives this test within the process, so it is saved here for the last line to
    // restore.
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

    // Both signals are blocked by now, so they stay pending for the descriptor instead of ending
    // the process.
    raise(SIGUSR1);
    raise(SIGHUP);
    std::vector<uint32_t> read_signals;
    signalfd_siginfo info{};
    // Drains until read() fails with EAGAIN; on a blocking descriptor the loop would hang after
    // the second signal.
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        read_signals.push_back(info.ssi_signo);
    }
    EXPECT_EQ(errno, EAGAIN);
    // Pending signals come out lowest number first, not in the order raised: SIGHUP is 1, so it
    // precedes SIGUSR1 although it was raised after it.
    EXPECT_EQ(read_signals, (std::vector<uint32_t>{SIGHUP, SIGUSR1}));
    close(fd);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

/// Runs body in a child process and returns its exit status (-1 when it did not exit).
int inChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit() skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice. Only the low eight bits of the result survive.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A child that waits to be killed, as the given user; killed and reaped when the object goes.
class WaitingChild {
public:
    explicit WaitingChild(uid_t uid, const char* program = nullptr) : Pid(fork()) {
        if (Pid == 0) {
            // The group is changed first: once the user is no longer root, the process may not
            // change its group.
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
                _exit(1);
            }
            if (program != nullptr) {
                execlp(program, program, "300", static_cast<char*>(nullptr));
                _exit(1);
            }
            pause();
            _exit(0);
        }
        // Until the exec, the child still runs the test's own executable and would pass for a copy
        // of it.
        usleep(100000);  // past the exec, if any
    }
    ~WaitingChild() {
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
    }
    // A copy would kill and reap the same pid twice, and by then the number could belong to
    // another process.
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;
    const pid_t Pid;
};

TEST(PidFileCheckTest, OnlyARunningCopyOfThisProgramCounts) {
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    // Reaping removes the process entirely; until then a zombie would still hold the pid.
    waitpid(gone, nullptr, 0);
    const WaitingChild copy(0);
    const WaitingChild other(0, "sleep");
    // A fork without an exec keeps the test's executable, so it counts as a second copy.
    EXPECT_TRUE(pid_runs_this_program(copy.Pid));
    EXPECT_FALSE(pid_runs_this_program(other.Pid));
    EXPECT_FALSE(pid_runs_this_program(gone));
    EXPECT_FALSE(pid_runs_this_program(2));  // kthreadd, which has no executable
}

TEST(PidFileCheckTest, TheCommandNameTellsWhenTheExecutableCannotBeRead) {
    // Processes of another user, whose executable only CAP_SYS_PTRACE may read.
    const WaitingChild copy(65534);
    const WaitingChild other(65534, "sleep");
    const int status = inChild([&] {
        std::unique_ptr<std::remove_pointer_t<cap_t>, decltype(&cap_free)> caps(cap_get_proc(),
                                                                                cap_free);
        const cap_value_t ptrace = CAP_SYS_PTRACE;
        // Cleared from the permitted set too, so it cannot be raised again. This happens in the
        // child only, leaving the test process its capabilities.
        for (const cap_flag_t flag : {CAP_EFFECTIVE, CAP_PERMITTED}) {
            cap_set_flag(caps.get(), flag, 1, &ptrace, CAP_CLEAR);
        }
        if (cap_set_proc(caps.get()) != 0) {
            return 10;
        }
        char target[256];
        if (readlink(("/proc/" + std::to_string(copy.Pid) + "/exe").c_str(), target,
                     sizeof target) >= 0) {
            return 11;  // the executable could still be read: the test would prove nothing
        }
        // Bit 1 means the copy was missed, bit 2 that sleep was taken for a copy; 0 means both
        // were told apart. The set-up failures above return 10 and 11, outside this range of 0 to
        // 3.
        return (pid_runs_this_program(copy.Pid) ? 0 : 1) |
               (pid_runs_this_program(other.Pid) ? 2 : 0);
    });
    EXPECT_EQ(status, 0);
}

TEST(AccountLookupTest, BuffersGrowUntilTheEntryFits) {
    // One octet fits no entry: every look-up has to grow its buffer.
    const AccountIds root = lookup_account("root", "root", 1);
    EXPECT_EQ(root.Uid, 0u);
    EXPECT_EQ(root.Gid, 0u);
    const AccountIds nobody = lookup_account("nobody", "nogroup", 1);
    EXPECT_EQ(nobody.Uid, 65534u);
    EXPECT_EQ(nobody.Gid, 65534u);
    try {
        // Returning normally reaches ADD_FAILURE; a throw must carry ENOENT, which sets a missing
        // account apart from a failed look-up.
        lookup_account("v15c-no-such-user", "root", 1);
        ADD_FAILURE() << "a missing user was found";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    try {
        lookup_account("root", "v15c-no-such-group", 1);
        ADD_FAILURE() << "a missing group was found";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST(AccountLookupTest, AGroupWithManyMembersIsFoundAndOneBeyondTheLimitRefused) {
    // The system's group file, seen through a bind mount in a mount namespace of a child
    // process only, with two large groups added.
    vornel::test::TempDir dir;
    std::string members;
    while (members.size() < 200000) {  // far beyond the 16 KiB the look-up starts with
        members += (members.empty() ? "" : ",") + std::string("member-with-a-rather-long-name-") +
                   std::to_string(members.size());
    }
    std::string huge;
    // The member list alone exceeds the limit, so no permitted buffer can hold this entry.
    while (huge.size() < kMaxAccountBuffer + 4096) {
        huge += (huge.empty() ? "" : ",") + std::string(200, 'h') + std::to_string(huge.size());
    }
    const std::string groupFile =
        dir.write("group", vornel::test::readFile("/etc/group") + "v15cbig:x:4242:" + members +
                               "\nv15chuge:x:4243:" + huge + "\n");
    const int status = inChild([&] {
        // The order matters: the new namespace starts with the parent's mount propagation, so the
        // tree is made private before the bind mount, which could otherwise show up outside. The
        // mount goes away with the child.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
            return 10;
        }
        int result = 0;
        try {
            // The entry is over 200000 octets, so the buffer must grow more than twelvefold from
            // 16384 before group 4242 is found.
            if (lookup_account("root", "v15cbig", 16384).Gid != 4242) {
                result |= 1;
            }
        } catch (const std::exception&) {
            result |= 2;
        }
        try {
            lookup_account("root", "v15chuge", 16384);
            result |= 4;
        } catch (const std::system_error& e) {
            // Giving up at the limit must be reported as ERANGE, not as a missing group. Bit 4
            // marks a look-up that succeeded, bit 8 one that failed with another code.
            result |= e.code().value() == ERANGE ? 0 : 8;
        }
        return result;
    });
    EXPECT_EQ(status, 0);
}

class PidFileWriteTest : public vornel::test::LoggingTest {};

TEST_F(PidFileWriteTest, APidFileThatCannotBeCreatedIsToldInItsOwnWordsThenWhy) {
    vornel::test::TempDir dir;
    // The parent directories do not exist, so creation fails with ENOENT even for root, whom file
    // permissions would not stop.
    const std::string path = dir.file("no/such/vornel.pid");
    vornel::test::LogCapture capture;
    write_pidfile(path);
    const std::string logged = capture.text();
    // Comparing the whole list fixes both the order and the count: the daemon's own message, then
    // the system's reason, and nothing more.
    EXPECT_EQ(vornel::test::logMessages(logged),
              (std::vector<std::string>{"Vornel: Error creating PID file " + path,
                                        "Vornel: " + path + ": No such file or directory"}))
        << logged;
}

}  // namespace
