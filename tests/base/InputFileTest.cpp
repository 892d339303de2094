/*
 * Runs InputFile::read on real paths and checks the outcome: Read with the text, or Refused or
 * Missing with a reason. The first test makes several kinds of file in a temporary folder and
 * walks a table of cases over them. The second reads a long text with a limit of exactly its size
 * and with one byte less.
 */
#include "base/InputFile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using vornel::test::Socket;
using vornel::test::TempDir;

namespace {

TEST(InputFileTest, TakesOnlyRegularFilesWithinTheLimit) {
    TempDir dir;
    const std::string regular = dir.write("regular", "0123456789");
    const std::string empty = dir.write("empty", "");
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(regular.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    Socket listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.file("socket");
    // The array is fixed and strcpy checks no length, so a long temporary path has to stop the
    // test here. Strictly less leaves room for the terminating zero.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding alone creates the socket's file; nothing needs to listen, since the case only tries
    // to read the path.
    ASSERT_EQ(bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    using Status = InputFile::Status;
    // One call and what it must give: text is filled only where state is Read, and reason is empty
    // only there.
    struct Case {
        std::string name;
        std::string path;
        size_t limit;
        bool followLinks;
        Status state;
        std::string text;
        std::string reason;
    };
    // The limit is inclusive: the ten bytes of the regular file pass with 10 and are refused with
    // 9.
    const std::vector<Case> cases = {
        {"a regular file", regular, 100, true, Status::Read, "0123456789", ""},
        {"exactly at the limit", regular, 10, true, Status::Read, "0123456789", ""},
        {"one byte beyond it", regular, 9, true, Status::Refused, "", "is larger than 9 bytes"},
        {"an empty file", empty, 100, true, Status::Read, "", ""},
        {"a link to a regular file", dir.file("link"), 100, true, Status::Read, "0123456789", ""},
        {"a link where none is taken", dir.file("link"), 100, false, Status::Refused, "",
         "is a symbolic link, not a regular file"},
        {"a link that leads nowhere", dir.file("dangling"), 100, true, Status::Missing, "",
         "No such file or directory"},
        {"a missing file", dir.file("missing"), 100, true, Status::Missing, "",
         "No such file or directory"},
        {"below something that is no folder", regular + "/x", 100, true, Status::Missing, "",
         "Not a directory"},
        {"a directory", dir.file("folder"), 100, true, Status::Refused, "", "is a directory"},
        // Opened without a writer: a blocking open would never return.
        {"a FIFO", dir.file("fifo"), 100, true, Status::Refused, "",
         "is a FIFO, not a regular file"},
        {"a socket", socketPath, 100, true, Status::Refused, "", "No such device or address"},
        {"a device", "/dev/zero", 100, true, Status::Refused, "",
         "is a device, not a regular file"},
        // Its size reads 0; only the bounded read stops it.
        {"a file longer than its size says", "/proc/self/maps", 16, true, Status::Refused, "",
         "is larger than 16 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InputFile file = InputFile::read(c.path, c.limit, c.followLinks);
        EXPECT_EQ(file.State, c.state);
        EXPECT_EQ(file.ok(), c.state == Status::Read);
        EXPECT_EQ(file.Text, c.text);
        EXPECT_EQ(file.Reason, c.reason);
    }
}

TEST(InputFileTest, ReadsAFileLargerThanOneBufferWhole) {
    TempDir dir;
    std::string content;
    // The size ends the loop, not the count: the last number added is 18518, which brings the text
    // to 100004 bytes. Running numbers make a lost, repeated or swapped block show in the
    // comparison.
    for (int i = 0; content.size() < 100000; ++i) {
        content += std::to_string(i) + ",";
    }
    const std::string path = dir.write("large", content);
    EXPECT_EQ(InputFile::read(path, content.size()).Text, content);
    EXPECT_FALSE(InputFile::read(path, content.size() - 1).ok());
}

}  // namespace
