// Writing output files so that a file is either whole under its final name or not
// there at all, and a lock that keeps two runs out of one output folder.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindle {

// A file that could not be written, or a folder that could not be locked. The message
// names the file or folder and says why, e.g.
//   cannot write "out/NNF1.bmp": No space left on device
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes all `size` bytes at `data` to the open descriptor `fd`, continuing after
// partial writes and retrying writes interrupted by a signal. Throws OutputError
// "cannot write \"<nameForMessages>\": <reason>" on the first failure; the
// descriptor's position is then unknown.
void writeAll(int fd, const void* data, std::size_t size, const std::string& nameForMessages);

// Writes `size` bytes at `data` as the file `path`: first into a new hidden file in
// the same folder, which is renamed over `path` only when every byte was written and
// the file was closed without error. Readers therefore see either the old file or the
// complete new one. The new file's permissions are 0666 less the umask, as for any
// file a program creates.
//
// Throws OutputError naming `path`, with nothing left behind next to it:
//   cannot write "<path>": <reason from strerror>
//   cannot write "<path>": not a regular file
// The second is given when `path` exists and is a directory, a device (such as
// /dev/full), a FIFO or a socket; nothing is created then. A symbolic link at `path`
// is replaced by the new file, its target is left untouched.
void writeFileAtomically(const std::string& path, const void* data, std::size_t size);
void writeFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes);
void writeFileAtomically(const std::string& path, const std::string& bytes);

// Keeps other brindle runs out of an output folder for as long as it lives: an
// exclusive lock on the file ".brindle.lock" in the folder, which is created if
// needed and removed again on destruction. The folder's path is taken relative to
// the current directory at construction and at destruction.
class OutputFolderLock {
public:
    static constexpr const char* kLockFileName = ".brindle.lock";

    // `folder`: the output folder, "" for the current one. Throws OutputError
    //   the folder "<folder>" is in use by another brindle run; use another --out folder or wait for it to end
    // when another process holds the lock (a folder of "" is shown as "."), and
    //   cannot create the lock file ".brindle.lock" in the folder "<folder>": <reason>
    //   cannot lock the folder "<folder>": <reason>
    // when the lock file cannot be opened or locked for another reason.
    explicit OutputFolderLock(const std::string& folder);
    ~OutputFolderLock();

    OutputFolderLock(const OutputFolderLock&) = delete;
    OutputFolderLock& operator=(const OutputFolderLock&) = delete;

    const std::string& lockFilePath() const { return lockFilePath_; }

private:
    std::string lockFilePath_;
    int fd_ = -1;
};

}  // namespace brindle
