#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vornel::test {

/// Counts the files that were put in place at a path, one per look: each write of a state
/// file renames a new file (a new inode) over it. The files seen are kept open, so that the
/// file system cannot give a later one the same inode number.
class FileWrites {
public:
    explicit FileWrites(std::string path) : Path(std::move(path)) {}
    ~FileWrites() {
        for (const int fd : Open) {
            close(fd);
        }
    }
    FileWrites(const FileWrites&) = delete;
    FileWrites& operator=(const FileWrites&) = delete;

    /// Looks at the file now at the path.
    void look() {
        const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || fstat(fd, &info) != 0 || !Seen.insert(info.st_ino).second) {
            if (fd >= 0) {
                close(fd);
            }
            return;
        }
        Open.push_back(fd);
    }
    /// How many different files the looks saw.
    size_t count() const { return Seen.size(); }

private:
    std::string Path;
    std::set<ino_t> Seen;
    std::vector<int> Open;
};

}  // namespace vornel::test
