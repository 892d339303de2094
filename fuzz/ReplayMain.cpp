// Runs a fuzz target without libFuzzer: every file of the target's corpus folder (compiled in as
// VORNEL_FUZZ_CORPUS), then every file and folder named on the command line, each once through
// LLVMFuzzerTestOneInput; with --no-corpus as the first argument, only those named. Built with the
// sanitizers, this keeps every input that once found a fault as a regression test. A corpus folder
// that is missing or holds no file is an error, so that a target never passes on zero inputs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);
// Optional, as with libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

/// Appends the regular files of Folder (and of its subfolders), sorted; false when Folder is
/// missing or holds none.
bool collectFolder(const fs::path& Folder, std::vector<fs::path>& Files) {
    std::error_code error;
    if (!fs::is_directory(Folder, error)) {
        std::fprintf(stderr, "replay: %s is not a folder\n", Folder.c_str());
        return false;
    }
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(Folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            found.push_back(it->path());
        }
    }
    if (error) {
        std::fprintf(stderr, "replay: cannot read %s: %s\n", Folder.c_str(),
                     error.message().c_str());
        return false;
    }
    if (found.empty()) {
        std::fprintf(stderr, "replay: %s holds no input\n", Folder.c_str());
        return false;
    }
    std::sort(found.begin(), found.end());
    Files.insert(Files.end(), found.begin(), found.end());
    return true;
}

/// Appends Path: a folder's files, or the file itself; false when it is neither.
bool collect(const fs::path& Path, std::vector<fs::path>& Files) {
    std::error_code error;
    if (fs::is_regular_file(Path, error)) {
        Files.push_back(Path);
        return true;
    }
    return collectFolder(Path, Files);
}

/// Runs one input from a heap block of exactly its size, so that the address sanitizer sees
/// any read past its end. False when the file cannot be read.
bool runOne(const fs::path& File) {
    std::ifstream in(File, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot open %s\n", File.c_str());
        return false;
    }
    const std::vector<char> content{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    if (in.bad()) {
        std::fprintf(stderr, "replay: cannot read %s\n", File.c_str());
        return false;
    }
    // make_unique of a zero-length array still gives a distinct pointer, as libFuzzer does.
    const auto data = std::make_unique<uint8_t[]>(content.size());
    std::copy(content.begin(), content.end(), data.get());
    // Named first, so that a sanitizer report that follows says which input caused it.
    std::fprintf(stderr, "replay: %s (%zu octets)\n", File.c_str(), content.size());
    LLVMFuzzerTestOneInput(data.get(), content.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::vector<fs::path> files;
    int first = 1;
    bool complete = true;
    if (argc > 1 && std::string(argv[1]) == "--no-corpus") {
        first = 2;
    } else {
        complete = collectFolder(VORNEL_FUZZ_CORPUS, files);
    }
    for (int i = first; i < argc; ++i) {
        complete = collect(argv[i], files) && complete;
    }
    size_t ran = 0;
    for (const auto& file : files) {
        if (runOne(file)) {
            ++ran;
        } else {
            complete = false;
        }
    }
    std::fprintf(stderr, "replay: ran %zu of %zu inputs\n", ran, files.size());
    return complete && ran > 0 ? 0 : 1;
}
