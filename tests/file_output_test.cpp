// Output files are whole under their final name or not there at all, every failure
// is reported with the file's name and the system's reason, and nothing is left
// behind; one output folder is used by one run at a time.

#include "driver/file_output.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using brindle::OutputError;
using brindle::OutputFolderLock;
using brindle::writeAll;
using brindle::writeFileAtomically;
using testsupport::ScratchDir;

namespace {

// Checks how output files are written and how an output folder is locked by working on real
// scratch folders. A typical test makes a folder, performs one call, then compares file contents,
// the exact error text and the complete folder listing, so that a stray temporary file counts as a
// failure. Where a test needs a resource limit or a second lock holder, it forks a child and gets
// the result back as an exit code, because an assertion failing in a child would not reach the
// parent's test results. The lock tests rely on scope: leaving a block ends the simulated run.
std::set<std::string> folderEntries(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The message of the OutputError that `action` throws, or a note that it threw none.
std::string outputErrorOf(const std::function<void()>& action)
{
    // Only OutputError is turned into text. Any other exception passes through, so it fails the
    // test, or gives exit code 101 when this runs inside exitCodeInChild.
    try {
        action();
    } catch (const OutputError& error) {
        return error.what();
    }
    return "(no OutputError)";
}

// Runs `body` in a forked child and returns its exit code (-1 if it did not exit
// normally). Used for what must not touch this process: resource limits, ignored
// signals, the current folder, and locks that must come from another open file.
int exitCodeInChild(const std::function<int()>& body)
{
    const pid_t child = fork();
    if (child == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
            // No exception may leave the child, or it would unwind into the forked copy of the
            // test runner, which would then go on running tests. The codes 100 and 101 lie outside
            // the enums that callers return, so they cannot be taken for a result of the body.
            code = 101;
        }
        // _exit ends the child without exit handlers and without flushing stdio buffers copied
        // from the parent, which could print the same output twice.
        _exit(code);
    }
    if (child < 0) return -1;
    int status = 0;
    // Waiting here makes the call synchronous, so a caller can inspect the folder right afterwards
    // and no zombie process remains.
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string patternBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    // The i * 31 part alone would repeat every 256 bytes. The i / 251 part shifts it, so that byte
    // 0 is 0 but byte 256 is 1, and a block written twice, skipped or put at the wrong offset
    // changes the content.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) % 256);
    return bytes;
}

// The effective user decides here because the system checks file permissions against it. Root
// passes those checks whatever the mode bits say, so tests that expect a refusal cannot run as
// root.
bool runningAsRoot() { return geteuid() == 0; }

// The folder must be given as the message shows it, which is "." when the lock was asked for with
// an empty name.
std::string inUseMessage(const std::string& folder)
{
    return "the folder \"" + folder +
           "\" is in use by another brindle run; use another --out folder or wait for it to end";
}

}  // namespace

// ------------------------------------------------------------------ writeAll

TEST(WriteAll, FullDeviceReportsNoSpaceWithTheGivenName)
{
    // /dev/full can be opened for writing, but writes to it fail with ENOSPC, which gives the
    // error of a full disk without filling one.
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "cannot open /dev/full";
    const std::string bytes = patternBytes(10000);
    // The name is only text for the message. The bytes go to the descriptor, and this test creates
    // no file called out/NNF1.bmp.
    EXPECT_EQ(outputErrorOf([&] { writeAll(fd, bytes.data(), bytes.size(), "out/NNF1.bmp"); }),
              "cannot write \"out/NNF1.bmp\": No space left on device");
    close(fd);
}

// ------------------------------------------------------------------ writeFileAtomically

TEST(WriteFileAtomically, WritesExactlyTheBytesAndNothingElse)
{
    // Size 0 must still produce a file. The largest size is 7 bytes over 3 MiB, so writing in
    // blocks of a power of two leaves a short last piece that must not be lost.
    const std::size_t sizes[] = {0, 1, 3 * 1024 * 1024 + 7};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        ScratchDir dir("file-output");
        const std::string bytes = patternBytes(size);
        writeFileAtomically(dir.file("NNF1.bmp"), bytes);
        EXPECT_EQ(testsupport::readFile(dir.file("NNF1.bmp")), bytes);
        // Comparing the whole listing, not just looking for the file, also catches a temporary
        // file left beside it.
        EXPECT_EQ(folderEntries(dir.path()), std::set<std::string>{"NNF1.bmp"});
    }
}

TEST(WriteFileAtomically, ByteVectorAndPointerFormsWriteTheSame)
{
    ScratchDir dir("file-output");
    // The zero byte in the middle would cut the data short if it were handled as a C string, and
    // 255 checks that high byte values survive.
    const std::vector<unsigned char> encoded = {'B', 'M', 0, 255, 7};
    writeFileAtomically(dir.file("vector.bmp"), encoded);
    writeFileAtomically(dir.file("pointer.bmp"), encoded.data(), encoded.size());
    const std::string expected(encoded.begin(), encoded.end());
    EXPECT_EQ(testsupport::readFile(dir.file("vector.bmp")), expected);
    EXPECT_EQ(testsupport::readFile(dir.file("pointer.bmp")), expected);
}

TEST(WriteFileAtomically, NewFilesGetTheUsualPermissionsLessTheUmask)
{
    struct Case {
        mode_t umask;
        mode_t expectedMode;
    };
    // The expected mode is 0666 with the umask bits cleared: 0666 less 022 gives 0644, and less
    // 077 gives 0600. A temporary file made with mode 0600 and renamed as it is would pass only
    // the last case.
    const Case cases[] = {{0, 0666}, {022, 0644}, {077, 0600}};
    ScratchDir dir("file-output");
    for (const Case& c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.umask));
        // The umask belongs to the whole process, so it is put back straight after the write,
        // before the assertion below can leave the test early.
        const mode_t previous = umask(c.umask);
        // The umask is printed in decimal, so the files are mode-0, mode-18 and mode-63. Each case
        // needs its own name so that it creates a new file and does not replace an earlier one.
        writeFileAtomically(dir.file("mode-" + std::to_string(c.umask)), std::string("x"));
        umask(previous);
        struct stat status {};
        ASSERT_EQ(stat(dir.file("mode-" + std::to_string(c.umask)).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, c.expectedMode);
    }
}

// The old file is replaced, not overwritten: a reader that opened it before keeps
// reading the old content to its end, and no tail of the longer old file remains.
TEST(WriteFileAtomically, ReplacesAnExistingFileInOneStep)
{
    ScratchDir dir("file-output");
    const std::string path = dir.file("run.json");
    const std::string oldContent = patternBytes(100000);
    testsupport::writeFile(path, oldContent);
    // The reader has to be open before the replacement and is read only after it. The old 100000
    // bytes then stay reachable through the open file although the name already leads to the new
    // one.
    std::ifstream earlyReader(path, std::ios::binary);
    ASSERT_TRUE(earlyReader);

    writeFileAtomically(path, std::string("{\"new\": true}\n"));

    EXPECT_EQ(testsupport::readFile(path), "{\"new\": true}\n");
    const std::string seenByEarlyReader((std::istreambuf_iterator<char>(earlyReader)),
                                        std::istreambuf_iterator<char>());
    EXPECT_EQ(seenByEarlyReader, oldContent);
    EXPECT_EQ(folderEntries(dir.path()), std::set<std::string>{"run.json"});
}

TEST(WriteFileAtomically, ReplacesASymbolicLinkAndLeavesItsTarget)
{
    ScratchDir dir("file-output");
    testsupport::writeFile(dir.file("target.bmp"), "keep");
    // The link's target is relative, so it is resolved from the folder that holds the link, not
    // from the current folder.
    ASSERT_EQ(symlink("target.bmp", dir.file("link.bmp").c_str()), 0);

    writeFileAtomically(dir.file("link.bmp"), std::string("new"));

    struct stat status {};
    // lstat looks at the link itself. stat would follow it and report a regular file even if the
    // link were still there.
    ASSERT_EQ(lstat(dir.file("link.bmp").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(testsupport::readFile(dir.file("link.bmp")), "new");
    EXPECT_EQ(testsupport::readFile(dir.file("target.bmp")), "keep");
}

TEST(WriteFileAtomically, RefusesFolderAndFifoWithoutCreatingAnything)
{
    struct Case {
        const char* name;
        std::function<int(const std::string&)> make;
        // Checks the type of what is at the path after the refusal, to show that the original
        // object was not swapped for a file.
        bool (*stillThere)(const struct stat&);
    };
    const Case cases[] = {
        {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0777); },
         [](const struct stat& s) { return S_ISDIR(s.st_mode); }},
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0666); },
         [](const struct stat& s) { return S_ISFIFO(s.st_mode); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("file-output");
        const std::string path = dir.file("NNF1.bmp");
        ASSERT_EQ(c.make(path), 0);

        // The type has to be checked before writing: a rename would silently replace a FIFO, and
        // opening one for writing blocks until a reader appears.
        EXPECT_EQ(outputErrorOf([&] { writeFileAtomically(path, std::string("data")); }),
                  "cannot write \"" + path + "\": not a regular file");

        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(c.stillThere(status));
        EXPECT_EQ(folderEntries(dir.path()), std::set<std::string>{"NNF1.bmp"});
    }
}

TEST(WriteFileAtomically, RefusesADeviceWithoutCreatingAnythingBesideIt)
{
    // The reason is the file type, not "No space left on device", which shows that the refusal
    // comes before any data reaches the device.
    EXPECT_EQ(outputErrorOf([] { writeFileAtomically("/dev/full", std::string("data")); }),
              "cannot write \"/dev/full\": not a regular file");
    struct stat status {};
    ASSERT_EQ(stat("/dev/full", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
    // Other programs may change /dev meanwhile, so the listing is not compared as a whole. Calling
    // rfind with position 0 matches only at the start, so this looks for names that begin with
    // ".full".
    for (const std::string& name : folderEntries("/dev"))
        EXPECT_NE(name.rfind(".full", 0), 0u) << "left in /dev: " << name;
}

TEST(WriteFileAtomically, UnreachableFolderIsReportedWithTheFileName)
{
    ScratchDir dir("file-output");
    testsupport::writeFile(dir.file("plain.txt"), "not a folder");
    struct Case {
        std::string path;
        std::string reason;
    };
    // The three paths fail for different reasons: the folder does not exist, a plain file stands
    // where a folder is needed, and the path is empty. For the empty path the message still has
    // its quotes, with nothing between them.
    const Case cases[] = {
        {dir.file("missing/NNF1.bmp"), "No such file or directory"},
        {dir.file("plain.txt/NNF1.bmp"), "Not a directory"},
        {"", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(outputErrorOf([&] { writeFileAtomically(c.path, std::string("data")); }),
                  "cannot write \"" + c.path + "\": " + c.reason);
    }
    EXPECT_EQ(folderEntries(dir.path()), std::set<std::string>{"plain.txt"});
}

TEST(WriteFileAtomically, FolderWithoutWritePermissionIsReported)
{
    if (runningAsRoot()) GTEST_SKIP() << "root may write into any folder";
    ScratchDir dir("file-output");
    const std::string folder = dir.file("locked");
    // Mode 0555 lets the folder be listed and entered but allows no new entries, so the check for
    // leftovers below can still read it.
    ASSERT_EQ(mkdir(folder.c_str(), 0555), 0);
    const std::string path = folder + "/NNF1.bmp";
    EXPECT_EQ(outputErrorOf([&] { writeFileAtomically(path, std::string("data")); }),
              "cannot write \"" + path + "\": Permission denied");
    EXPECT_TRUE(folderEntries(folder).empty());
    chmod(folder.c_str(), 0755);
}

// Past the file size limit the system cuts the first write short and refuses the
// next one with EFBIG, as a full disk does with ENOSPC. The limit and the ignored
// SIGXFSZ stay in a child process.
TEST(WriteFileAtomically, FileSizeLimitFailsCleanly)
{
    // These values are the child's exit codes, and their order must match the numbers explained in
    // the failure text at the end of the test.
    enum : int { kPassed, kNoError, kWrongMessage, kFinalFileExists, kFilesLeft, kCannotSetLimit };
    ScratchDir dir("file-output");
    const std::string path = dir.file("field.tiff");
    const int code = exitCodeInChild([&] {
        // By default SIGXFSZ kills the process. With the signal ignored, the write returns EFBIG
        // and the error path can run.
        signal(SIGXFSZ, SIG_IGN);
        // The limit is 65536 bytes and the data 1048576, so the write is certain to hit it partway
        // through.
        const struct rlimit limit = {64 * 1024, 64 * 1024};
        // Returning int{...} gives all the returns one type. Returning the enumerator here and an
        // int elsewhere would not let the lambda's return type be deduced.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return int{kCannotSetLimit};
        const std::string bytes = patternBytes(1024 * 1024);
        const std::string message = outputErrorOf([&] { writeFileAtomically(path, bytes); });
        if (message == "(no OutputError)") return int{kNoError};
        if (message != "cannot write \"" + path + "\": File too large") return int{kWrongMessage};
        if (testsupport::fileExists(path)) return int{kFinalFileExists};
        if (!folderEntries(dir.path()).empty()) return int{kFilesLeft};
        return int{kPassed};
    });
    EXPECT_EQ(code, kPassed) << "1: no error, 2: wrong message, 3: final file exists, "
                                "4: files left in the folder, 5: cannot set the limit";
}

// ------------------------------------------------------------------ OutputFolderLock

namespace {

// Zero means refused with the expected message. The -1, 100 and 101 of exitCodeInChild match none
// of these values.
enum LockAttempt : int { kRefusedAsInUse, kAcquired, kOtherError, kUnexpectedMessage };

// Tries to lock `folder` from a child process, which has its own open file and so
// conflicts with a lock held here. Expects `expectedMessage` if refused.
int lockFromAnotherProcess(const std::string& folder, const std::string& expectedMessage,
                           const std::string& workingFolder = "")
{
    return exitCodeInChild([&] {
        if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0) return int{kOtherError};
        try {
            // The lock is destroyed on return, before the child exits, so a successful attempt
            // also releases the folder again.
            OutputFolderLock lock(folder);
            return int{kAcquired};
        } catch (const OutputError& error) {
            return error.what() == expectedMessage ? int{kRefusedAsInUse} : int{kUnexpectedMessage};
        }
    });
}

}  // namespace

TEST(OutputFolderLock, SecondRunIsRefusedUntilTheFirstEnds)
{
    ScratchDir dir("file-output");
    const std::string lockFile = dir.file(OutputFolderLock::kLockFileName);
    {
        OutputFolderLock lock(dir.path());
        EXPECT_EQ(lock.lockFilePath(), lockFile);
        EXPECT_TRUE(testsupport::fileExists(lockFile));
        EXPECT_EQ(lockFromAnotherProcess(dir.path(), inUseMessage(dir.path())), kRefusedAsInUse);
        // The refused run leaves the lock file to its owner.
        EXPECT_TRUE(testsupport::fileExists(lockFile));
    }
    // Ending the owner's scope removes the lock file as well as the lock, and the folder is left
    // empty.
    EXPECT_TRUE(folderEntries(dir.path()).empty());
    // The message does not matter here because no refusal is expected. An unexpected one would
    // give kUnexpectedMessage.
    EXPECT_EQ(lockFromAnotherProcess(dir.path(), ""), kAcquired);
    EXPECT_TRUE(folderEntries(dir.path()).empty());
    OutputFolderLock again(dir.path());
    EXPECT_TRUE(testsupport::fileExists(lockFile));
}

TEST(OutputFolderLock, EmptyNameIsTheCurrentFolder)
{
    ScratchDir dir("file-output");
    // The trailing slash must not show up as a doubled slash in the lock file's path.
    OutputFolderLock lock(dir.path() + "/");
    EXPECT_EQ(lock.lockFilePath(), dir.file(OutputFolderLock::kLockFileName));
    // The child first moves into the locked folder and then asks for the empty name, so it
    // conflicts only if that name means the current folder.
    EXPECT_EQ(lockFromAnotherProcess("", inUseMessage("."), dir.path()), kRefusedAsInUse);
}

// A run that was killed leaves its lock file, but not its lock.
TEST(OutputFolderLock, LeftoverLockFileDoesNotBlock)
{
    ScratchDir dir("file-output");
    testsupport::writeFile(dir.file(OutputFolderLock::kLockFileName), "");
    {
        OutputFolderLock lock(dir.path());
    }
    // The leftover file was taken over as the new run's own and removed when that run ended.
    EXPECT_TRUE(folderEntries(dir.path()).empty());
}

TEST(OutputFolderLock, LockFileThatCannotBeCreatedIsReported)
{
    ScratchDir dir("file-output");
    const std::string readOnly = dir.file("read-only");
    ASSERT_EQ(mkdir(readOnly.c_str(), 0555), 0);
    struct Case {
        std::string folder;
        std::string reason;
        bool needsNonRoot;
    };
    const Case cases[] = {
        {dir.file("missing"), "No such file or directory", false},
        {readOnly, "Permission denied", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // Only the permission case is passed over for root; the missing folder is still checked.
        if (c.needsNonRoot && runningAsRoot()) continue;
        EXPECT_EQ(outputErrorOf([&] { OutputFolderLock lock(c.folder); }),
                  "cannot create the lock file \".brindle.lock\" in the folder \"" + c.folder +
                      "\": " + c.reason);
    }
    // The missing folder must not have been created by the attempt to lock it.
    EXPECT_EQ(folderEntries(dir.path()), std::set<std::string>{"read-only"});
    chmod(readOnly.c_str(), 0755);
}

// Runs that start and end over and over never hold the folder at the same time. A
// run that opens the lock file just before its owner removes it must not count the
// lock on that removed file as holding the folder.
TEST(OutputFolderLock, RunsStartingAndEndingTogetherNeverOverlap)
{
    enum : int { kNeverOverlapped, kOverlapped, kFailed };
    ScratchDir dir("file-output");
    const std::string marker = dir.file("held");
    constexpr int kRuns = 3;
    constexpr int kRounds = 3000;
    std::vector<pid_t> children;
    for (int run = 0; run < kRuns; ++run) {
        // The children are forked directly because exitCodeInChild waits for each one, and these
        // runs have to compete at the same time.
        const pid_t child = fork();
        if (child == 0) {
            int code = kNeverOverlapped;
            for (int round = 0; round < kRounds && code == kNeverOverlapped; ++round) {
                try {
                    OutputFolderLock lock(dir.path());
                    // O_CREAT with O_EXCL checks and creates in one step. If the marker already
                    // exists, another process is between its own open and unlink, so two runs hold
                    // the lock at once.
                    const int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
                    if (fd < 0) {
                        code = errno == EEXIST ? kOverlapped : kFailed;
                        break;
                    }
                    close(fd);
                    // The marker goes before the lock, which is released at the end of the try
                    // block. In the opposite order the next holder could find an old marker and
                    // report a false overlap.
                    unlink(marker.c_str());
                } catch (const OutputError& error) {
                    // Being refused is normal here and simply uses up a round. Only a different
                    // message counts as a failure.
                    if (error.what() != inUseMessage(dir.path())) code = kFailed;
                }
            }
            // The child must end here, or it would carry on with the outer loop and fork children
            // of its own.
            _exit(code);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), kNeverOverlapped) << "1: two runs held the folder, 2: failed";
    }
    EXPECT_TRUE(folderEntries(dir.path()).empty());
}
