// Safe writing of output files, and a lock on the output folder.
//
// A run writes some forty pictures and a few exports, and scripts read its exit
// status 0 as "every file is there and whole". cv::imwrite cannot promise that: it
// reports success even when the file system refused the data. So every output is
// encoded in memory and handed to writeFileAtomically, which checks every step:
//
//   1. create a new, uniquely named hidden file next to the final one
//      (O_CREAT | O_EXCL, mode 0666 less the umask, like any new file),
//   2. write all bytes (partial writes continue, interrupted writes are retried),
//   3. close it and check the result (some file systems report ENOSPC or EIO only
//      here),
//   4. rename it over the final name.
//
// Any failure removes the hidden file and throws OutputError naming the final file.
// Because rename replaces the name in one step, a reader never sees a half-written
// file under the final name, and an old file stays intact until the new one is
// complete. There is deliberately no fsync: the aim is that a failing or killed run
// leaves whole files or none, not that the data survive a power loss.
//
// OutputFolderLock keeps two runs from writing into one folder at the same time with
// an flock on ".brindle.lock" in that folder. flock locks belong to an open file
// description and vanish with the process, so a crashed run never blocks the next.

#include "driver/file_output.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brindle {
namespace {

std::string writeFailure(const std::string& name, const std::string& reason)
{
    return "cannot write \"" + name + "\": " + reason;
}

std::string systemReason(int errorNumber)
{
    return std::strerror(errorNumber);
}

// Throws unless `path` is free or names a regular file or a symbolic link (which
// the rename will replace). Renaming over a device node would destroy it, and a
// directory or FIFO at the final name is almost certainly a mistake.
void refuseNonRegularFile(const std::string& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        const int error = errno;
        if (error == ENOENT) return;
        throw OutputError(writeFailure(path, systemReason(error)));
    }
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode))
        throw OutputError(writeFailure(path, "not a regular file"));
}

std::string randomHex()
{
    std::random_device source;
    const std::uint64_t value = (std::uint64_t{source()} << 32) ^ source();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The hidden file that becomes `finalPath`. It is removed on destruction unless it
// was renamed into place.
class PendingFile {
public:
    explicit PendingFile(const std::string& finalPath) : finalPath_(finalPath)
    {
        const std::size_t slash = finalPath.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
        if (name.empty()) throw OutputError(writeFailure(finalPath, systemReason(EISDIR)));

        // The final name is shortened in the hidden name, so that a final name near
        // the file system's limit of 255 bytes does not make the hidden one too long.
        constexpr std::size_t kNameCharactersKept = 200;
        constexpr int kAttempts = 100;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            temporaryPath_ = folder + "." + name.substr(0, kNameCharactersKept) + "." + randomHex() + ".tmp";
            fd_ = open(temporaryPath_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            if (fd_ >= 0) return;
            const int error = errno;
            if (error != EEXIST) throw OutputError(writeFailure(finalPath, systemReason(error)));
        }
        throw OutputError(writeFailure(finalPath, "no free name for a temporary file"));
    }

    ~PendingFile()
    {
        if (fd_ >= 0) close(fd_);
        if (!renamed_) unlink(temporaryPath_.c_str());
    }

    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int descriptor() const { return fd_; }

    // Closes the hidden file and renames it over the final name.
    void complete()
    {
        const int fd = fd_;
        fd_ = -1;  // closed below whatever close reports; never closed twice
        if (close(fd) != 0) throw OutputError(writeFailure(finalPath_, systemReason(errno)));
        if (rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0)
            throw OutputError(writeFailure(finalPath_, systemReason(errno)));
        renamed_ = true;
    }

private:
    std::string finalPath_;
    std::string temporaryPath_;
    int fd_ = -1;
    bool renamed_ = false;
};

std::string lockFilePathIn(const std::string& folder)
{
    if (folder.empty()) return OutputFolderLock::kLockFileName;
    if (folder.back() == '/') return folder + OutputFolderLock::kLockFileName;
    return folder + "/" + OutputFolderLock::kLockFileName;
}

std::string inUseMessage(const std::string& shownFolder)
{
    return "the folder \"" + shownFolder +
           "\" is in use by another brindle run; use another --out folder or wait for it to end";
}

// Whether `path` still names the file open as `fd`. Another run removes the lock
// file when it ends, so a descriptor opened just before that may refer to a file
// that is no longer in the folder, and locking it would exclude nobody.
bool pathNamesOpenFile(const std::string& path, int fd, const std::string& shownFolder)
{
    struct stat opened {};
    struct stat named {};
    if (fstat(fd, &opened) != 0)
        throw OutputError("cannot lock the folder \"" + shownFolder + "\": " + systemReason(errno));
    if (stat(path.c_str(), &named) != 0) {
        const int error = errno;
        if (error == ENOENT) return false;
        throw OutputError("cannot lock the folder \"" + shownFolder + "\": " + systemReason(error));
    }
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

void writeAll(int fd, const void* data, std::size_t size, const std::string& nameForMessages)
{
    const char* next = static_cast<const char*>(data);
    std::size_t remaining = size;
    while (remaining > 0) {
        const ssize_t written = write(fd, next, remaining);
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            throw OutputError(writeFailure(nameForMessages, systemReason(error)));
        }
        if (written == 0) throw OutputError(writeFailure(nameForMessages, "nothing could be written"));
        next += written;
        remaining -= static_cast<std::size_t>(written);
    }
}

void writeFileAtomically(const std::string& path, const void* data, std::size_t size)
{
    if (path.empty()) throw OutputError(writeFailure(path, systemReason(ENOENT)));
    refuseNonRegularFile(path);
    PendingFile pending(path);
    writeAll(pending.descriptor(), data, size, path);
    pending.complete();
}

void writeFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes)
{
    writeFileAtomically(path, bytes.data(), bytes.size());
}

void writeFileAtomically(const std::string& path, const std::string& bytes)
{
    writeFileAtomically(path, bytes.data(), bytes.size());
}

OutputFolderLock::OutputFolderLock(const std::string& folder) : lockFilePath_(lockFilePathIn(folder))
{
    const std::string shownFolder = folder.empty() ? "." : folder;
    // Each retry means the lock file was removed between opening and locking it,
    // that is, other runs are starting and ending right now.
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Read-only is enough for flock, and lets a run lock a file that another
        // user's run created.
        const int fd = open(lockFilePath_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            throw OutputError("cannot create the lock file \"" + std::string(kLockFileName) +
                              "\" in the folder \"" + shownFolder + "\": " + systemReason(errno));
        int locked;
        do {
            locked = flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) throw OutputError(inUseMessage(shownFolder));
            throw OutputError("cannot lock the folder \"" + shownFolder + "\": " + systemReason(error));
        }
        bool current;
        try {
            current = pathNamesOpenFile(lockFilePath_, fd, shownFolder);
        } catch (...) {
            close(fd);
            throw;
        }
        if (current) {
            fd_ = fd;
            return;
        }
        close(fd);
    }
    throw OutputError(inUseMessage(shownFolder));
}

OutputFolderLock::~OutputFolderLock()
{
    // Removed while still locked: a run that opened the file just before sees after
    // locking it that the name is gone, and tries again with a new file.
    unlink(lockFilePath_.c_str());
    close(fd_);
}

}  // namespace brindle
