#include "base/StateFile.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using vornel::test::readFile;
using vornel::test::TempDir;

namespace {

constexpr gid_t kOtherGroup = 65534;  // nogroup: not the test's own

struct stat lstatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

/// Runs Body in a child as user and group 65534, which is in no other group; its exit status.
template <typename Body>
int asNobody(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(99);
        }
        _exit(body());
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StateFileTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        savedMask = umask(022);
    }
    void TearDown() override {
        umask(savedMask);
        LoggingTest::TearDown();
    }

    mode_t savedMask = 0;
    TempDir dir;
};

TEST_F(StateFileTest, AReplacedFileKeepsItsModeAndGroupANewOneGetsTheDefault) {
    struct Case {
        std::string name;
        std::optional<mode_t> oldMode;  ///< none: no file at the path
        gid_t oldGroup;
        mode_t asked;  ///< the mode the writer asks for a new file
        mode_t mode;   ///< the new file's
        gid_t group;   ///< the new file's
    };
    const gid_t own = getegid();
    const std::vector<Case> cases = {
        {"absent", std::nullopt, own, StateFile::kMode, 0644, own},
        {"absent, private", std::nullopt, own, StateFile::kPrivateMode, 0600, own},
        {"0640 and another group", 0640, kOtherGroup, StateFile::kPrivateMode, 0640, kOtherGroup},
        {"0600, stricter than the default", 0600, own, StateFile::kMode, 0600, own},
        {"0444", 0444, kOtherGroup, StateFile::kMode, 0444, kOtherGroup},
        {"writable by group and others", 0666, kOtherGroup, StateFile::kMode, 0644, kOtherGroup},
        {"executable and setuid", 04755, own, StateFile::kMode, 0644, own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("state.json");
        std::filesystem::remove(path);
        if (c.oldMode) {
            dir.write("state.json", "old\n");
            ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), c.oldGroup), 0);
            ASSERT_EQ(chmod(path.c_str(), *c.oldMode), 0);
        }
        ASSERT_EQ(StateFile::writeText(path, "new\n", c.asked), StateFile::Result::Written);
        EXPECT_EQ(readFile(path), "new\n");
        const struct stat info = lstatOf(path);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_gid, c.group);
        EXPECT_EQ(info.st_uid, geteuid());  // the owner is always the writer
    }
}

TEST_F(StateFileTest, ALinkAtThePathIsReplacedWithTheDefaultModeAndItsTargetLeftAlone) {
    const std::string target = dir.write("target", "kept\n");
    ASSERT_EQ(chown(target.c_str(), static_cast<uid_t>(-1), kOtherGroup), 0);
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    const std::string path = dir.file("state.json");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

    ASSERT_EQ(StateFile::writeJson(path, nlohmann::json::array()), StateFile::Result::Written);
    const struct stat info = lstatOf(path);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_gid, getegid());
    EXPECT_EQ(readFile(path), "[]\n");
    const struct stat targetInfo = lstatOf(target);
    EXPECT_EQ(targetInfo.st_mode & 07777, 0640u);
    EXPECT_EQ(targetInfo.st_gid, kOtherGroup);
    EXPECT_EQ(readFile(target), "kept\n");
}

TEST_F(StateFileTest, AGroupTheWriterMayNotGiveIsNotGivenNorAreItsBits) {
    // The daemon's user (65534) owns the folder; the administrator gave the old file to root's
    // group, which that user is no member of.
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    const std::string path = dir.file("DeviceDump.json");
    struct Case {
        mode_t oldMode;
        mode_t mode;
    };
    // The owner's bits, and for the group what others may: root's group's read bit is not
    // nogroup's, and the default would let others read what the administrator kept from them.
    const std::vector<Case> cases = {{0640, 0600}, {0644, 0644}, {0604, 0644}};
    for (const auto& c : cases) {
        SCOPED_TRACE("old mode " + std::to_string(c.oldMode));
        dir.write("DeviceDump.json", "old\n");
        ASSERT_EQ(chown(path.c_str(), 65534, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), c.oldMode), 0);
        EXPECT_EQ(asNobody([&] {
                      return StateFile::writeText(path, "new\n") == StateFile::Result::Written ? 0
                                                                                               : 1;
                  }),
                  0);
        const struct stat info = lstatOf(path);
        EXPECT_EQ(readFile(path), "new\n");
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
}

}  // namespace
