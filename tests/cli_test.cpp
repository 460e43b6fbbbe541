// The command line through the real executable: the unchanged run without
// arguments, every option, the exported files, the errors and a small batch.

#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/video.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// This is a macro because GTEST_SKIP returns from the function it stands in, which has to be the
// test itself. The do and while (0) make it one statement that takes a semicolon.
#define SKIP_UNLESS_BUILT()                                                                  \
    do {                                                                                     \
        for (const char* name : {"brindle", "make_demo_pair", "brindle-score"})              \
            if (!fileExists(programPath(name))) GTEST_SKIP() << name << " is not built";     \
    } while (0)

// The number has to match the instant written in brindle() below, since the first test compares a
// run seeded with it to a run under that frozen clock.
const char* const kClockSeed = "1767225600";  // the clock value of 2026-01-01 00:00:00 UTC

// brindle with `args`, optionally under a clock frozen at that instant; a sanitizer
// build must not insist on coming first when faketime preloads its library.
std::string brindle(const std::string& args, bool frozenClock = false)
{
    // The line is a shell command: the assignments in front apply to this one run. TZ=UTC makes
    // faketime read the instant as UTC, as any other zone would give a different number of seconds
    // than kClockSeed, and i0 keeps the clock from advancing.
    return std::string("ASAN_OPTIONS=verify_asan_link_order=0 ") +
           (frozenClock ? "TZ=UTC faketime -f '@2026-01-01 00:00:00 i0' " : "") +
           shellQuote(programPath("brindle")) + " " + args;
}

// A demo pair (source.png, target.png, TestingImages.txt, truth.flo) in `dir`.
// 96 x 80 gives one finer level; 60 x 50 the coarsest level only.
void makePair(const std::string& dir, int width, int height, const std::string& extra = "")
{
    const CommandResult made =
        runIn(fs::current_path().string(), shellQuote(programPath("make_demo_pair")) + " --out " +
                                                shellQuote(dir) + " --width " + std::to_string(width) +
                                                " --height " + std::to_string(height) + " " + extra);
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

// By default a run writes into its working folder, next to the pair it reads, so the inputs have
// to be told from the results by name.
bool isInput(const std::string& name)
{
    return name == "source.png" || name == "target.png" || name == "TestingImages.txt" || name == "truth.flo";
}

// Every file a run wrote into `dir` (inputs of the demo pair aside): name -> bytes.
std::map<std::string, std::string> outputs(const std::string& dir)
{
    // The map sorts by name, so two folders compare equal whatever order the file system lists
    // them in. Hidden files are included, which lets a test notice a leftover lock or temporary
    // file.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && !isInput(entry.path().filename().string()))
            files[entry.path().filename().string()] = readFile(entry.path().string());
    return files;
}

// The names come out sorted. Comparing them before the contents gives a readable difference, and
// it keeps a later at() from throwing on a missing file.
std::vector<std::string> names(const std::map<std::string, std::string>& files)
{
    std::vector<std::string> list;
    for (const auto& file : files) list.push_back(file.first);
    return list;
}

// Subfolders are searched too. If the count for a working folder equals that for its output
// folder, no picture was written anywhere else below it.
int countBmp(const std::string& dir)
{
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.path().extension() == ".bmp") ++count;
    return count;
}

// Console lines with the seconds of the "Time Elapse:" lines left out.
std::vector<std::string> consoleLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A match of rfind at position 0 means that the line starts with that text. The line is
    // shortened and not dropped, so the number and the order of the timing lines are still
    // compared.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.rfind("Time Elapse:", 0) == 0 ? "Time Elapse:" : line);
    return lines;
}

// Without a line break find gives npos, and the whole text is returned.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// ---------------------------------------------------------------- no arguments

TEST(CliNoArguments, SeedNoWaitAndOutReproduceTheClockRunExactly)
{
    SKIP_UNLESS_BUILT();
    if (!haveCommand("faketime")) GTEST_SKIP() << "faketime is not installed";
    ScratchDir root("cli-plain");
    // The runs without --out write into their working folders, so each one needs a folder and a
    // pair of its own.
    const std::vector<std::string> folders = {"plain", "seed", "nowait", "out"};
    for (const std::string& folder : folders) makePair(root.file(folder), 96, 80);

    // This run takes its seed from the frozen clock. The next has the real clock and the same
    // number as --seed, so equal files show that the default seed is the clock's seconds.
    const CommandResult plain = runIn(root.file("plain"), brindle("", true));
    const CommandResult seeded = runIn(root.file("seed"), brindle(std::string("--seed ") + kClockSeed));
    const CommandResult noWait = runIn(root.file("nowait"), brindle("--no-wait", true));
    const CommandResult out = runIn(root.file("out"), brindle("--out results", true));
    for (const CommandResult* run : {&plain, &seeded, &noWait, &out}) ASSERT_EQ(run->exitCode, 0) << run->err;

    const auto reference = outputs(root.file("plain"));
    // Two empty folders would also compare equal, so the reference must first be shown to hold a
    // real set of pictures.
    ASSERT_GT(reference.size(), 10u);
    EXPECT_EQ(reference.count("field.flo"), 0u) << "exports are written only on request";
    // The last entry reads the results folder and not the working folder, because --out has moved
    // the files there.
    const std::map<std::string, std::string> others[] = {
        outputs(root.file("seed")), outputs(root.file("nowait")), outputs(root.file("out/results"))};
    for (const auto& other : others) {
        // The lists of names must agree first, since the loop below looks up every file of the
        // reference in the other run.
        ASSERT_EQ(names(other), names(reference));
        for (const auto& file : reference)
            EXPECT_TRUE(other.at(file.first) == file.second) << file.first << " differs";
    }
    EXPECT_EQ(countBmp(root.file("out")), countBmp(root.file("out/results")))
        << "--out writes nothing into the working folder";
    for (const CommandResult* run : {&seeded, &noWait, &out})
        EXPECT_EQ(consoleLines(run->out), consoleLines(plain.out));
}

// The original interface (no arguments, --list) waits for one key at the end; a
// direct pair, often one step of a pipeline, does not. --wait and --no-wait decide
// for either; the last one given counts.
TEST(CliWait, ListRunsWaitForOneKeyPairRunsDoNot)
{
    SKIP_UNLESS_BUILT();
    ScratchDir dir("cli-key");
    makePair(dir.path(), 60, 50);
    struct Case {
        std::string args;
        // True if the run is expected to wait for a key and so to read from its standard input.
        bool consumesInput;
    };
    const std::vector<Case> cases = {
        {"--seed 4", true},
        {"--seed 4 --no-wait", false},
        {"--list TestingImages.txt --seed 4", true},
        {"--list TestingImages.txt --seed 4 --wait --no-wait", false},
        {"source.png target.png --seed 4", false},
        {"source.png target.png --seed 4 --wait", true},
        {"source.png target.png --seed 4 --no-wait", false},
        {"source.png target.png --seed 4 --no-wait --wait", true},
    };
    for (const Case& c : cases) {
        // brindle and then cat share one input; whatever brindle leaves, cat prints.
        const std::string inner = "printf ab | { " + brindle(c.args) + "; cat; }";
        const CommandResult run = runIn(dir.path(), "sh -c " + shellQuote(inner));
        ASSERT_EQ(run.exitCode, 0) << c.args << "\n" << run.err;
        const size_t finish = run.out.rfind("Finish!\n");
        ASSERT_NE(finish, std::string::npos) << run.out;
        // The 8 is the length of "Finish!" with its line break, so the tail is what cat printed
        // after brindle had ended.
        const std::string tail = run.out.substr(finish + 8);
        // After a run that waited nothing at all is left, not even the b; after one that did not
        // wait both letters are still there.
        EXPECT_EQ(tail, c.consumesInput ? "" : "ab") << c.args;
    }
}

// ---------------------------------------------------------------- options

TEST(CliOptions, HelpAndVersionPrintAndExitWithoutRunning)
{
    SKIP_UNLESS_BUILT();
    ScratchDir dir("cli-help");
    makePair(dir.path(), 60, 50);
    const CommandResult help = runIn(dir.path(), brindle("--help"));
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: brindle", 0), 0u) << help.out;
    // The line break and two spaces in front mean that the option must begin a line of the list. A
    // mere mention within another option's description does not count.
    for (const char* option : {"--list FILE", "--roi X0 X1 Y0 Y1", "--out DIR", "--seed N", "--wait", "--no-wait",
                               "--export", "--steer-gradients", "--help", "--version"})
        EXPECT_NE(help.out.find(std::string("\n  ") + option), std::string::npos) << option;
    // The seed in front shows that --version also works after another option.
    const CommandResult version = runIn(dir.path(), brindle("--seed 3 --version"));
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("brindle ") + BRINDLE_VERSION + "\n");
    // The folder holds a complete pair and its list, so a run started by mistake would have left
    // pictures here.
    EXPECT_EQ(countBmp(dir.path()), 0);
}

TEST(CliOptions, DirectPairSmoothsOnlyTheGivenRegion)
{
    SKIP_UNLESS_BUILT();
    ScratchDir dir("cli-pair");
    makePair(dir.file("pair"), 96, 80);
    // Without the list file the paths and the region can come from the command line alone.
    fs::remove(dir.file("pair/TestingImages.txt"));
    struct Case {
        std::string args;
        bool smoothed;
        // The order is x0, x1, y0, y1, the same as that of the keys compared below. The values are
        // not looked at in the case that has no region.
        int region[4];
        bool clipped;
    };
    // The region may use spaces or commas and may stand before, between or after the paths. In the
    // last case -4 to 200 goes beyond the 96 columns and is cut to 0 to 96, while 5 to 40 fits the
    // 80 rows and stays.
    const std::vector<Case> cases = {
        {"pair/source.png pair/target.png", false, {}, false},
        {"pair/source.png pair/target.png --roi 10 50 5 40", true, {10, 50, 5, 40}, false},
        {"--roi=10,50,5,40 pair/source.png pair/target.png", true, {10, 50, 5, 40}, false},
        {"pair/source.png --roi=-4 200 5 40 pair/target.png", true, {0, 96, 5, 40}, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string out = "res" + std::to_string(i);
        const CommandResult run = runIn(dir.path(), brindle(c.args + " --no-wait --seed 2 --export --out " + out));
        ASSERT_EQ(run.exitCode, 0) << c.args << "\n" << run.err;
        // The run prints its number of control points when it smooths, so this line shows whether
        // smoothing took place.
        EXPECT_EQ(run.out.find("Number of Control Points:") != std::string::npos, c.smoothed) << c.args;
        EXPECT_EQ(run.err.find("clipped") != std::string::npos, c.clipped) << c.args << "\n" << run.err;

        const nlohmann::json json = nlohmann::json::parse(readFile(dir.file(out + "/run.json")));
        const char* keys[4] = {"x0", "x1", "y0", "y1"};
        EXPECT_EQ(json["region"].is_null(), !c.smoothed) << c.args;
        if (c.smoothed) {
            for (int k = 0; k < 4; ++k) EXPECT_EQ(json["region"][keys[k]], c.region[k]) << c.args;
        }
        // A run without a region has no count of reliable pixels and records a negative number.
        EXPECT_EQ(json["reliablePixels"] >= 0, c.smoothed) << c.args;
        EXPECT_EQ(json["sourcePath"], "pair/source.png");
        // The clipping must be recorded once and nothing else with it, so another warning on this
        // pair would fail the test.
        EXPECT_EQ(json["warnings"].size(), c.clipped ? 1u : 0u) << c.args;
    }
}

TEST(CliOptions, ListPathsAreRelativeToTheListFolder)
{
    SKIP_UNLESS_BUILT();
    ScratchDir dir("cli-list");
    makePair(dir.file("data"), 60, 50);
    fs::create_directories(dir.file("elsewhere"));
    // This run finds TestingImages.txt by itself in its working folder; its files are the
    // reference for the two runs from elsewhere.
    const CommandResult inPlace = runIn(dir.file("data"), brindle("--seed 3 --no-wait"));
    ASSERT_EQ(inPlace.exitCode, 0) << inPlace.err;
    const auto reference = outputs(dir.file("data"));

    // The same list is given once relative to the new working folder and once by its full path.
    const std::vector<std::string> lists = {"../data/TestingImages.txt", dir.file("data/TestingImages.txt")};
    for (size_t i = 0; i < lists.size(); ++i) {
        // The new folder holds no pictures, so the names inside the list can be found only from
        // the folder of the list.
        const std::string work = dir.file("run" + std::to_string(i));
        fs::create_directories(work);
        const CommandResult run = runIn(work, brindle("--list " + shellQuote(lists[i]) + " --seed 3 --no-wait"));
        ASSERT_EQ(run.exitCode, 0) << lists[i] << "\n" << run.err;
        EXPECT_TRUE(outputs(work) == reference) << lists[i];
        EXPECT_EQ(consoleLines(run.out), consoleLines(inPlace.out));
    }
}

TEST(CliOptions, OutCreatesNestedFolders)
{
    SKIP_UNLESS_BUILT();
    ScratchDir dir("cli-out");
    makePair(dir.path(), 60, 50);
    const CommandResult run = runIn(dir.path(), brindle("--no-wait --seed 8 --out=a/b/c"));
    // None of the three folders exists beforehand, so the run has to create the whole chain.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fileExists(dir.file("a/b/c/NNF0.bmp")));
    EXPECT_EQ(countBmp(dir.path()), countBmp(dir.file("a/b/c")));
    // The hidden name must not be left in the folder after a finished run.
    EXPECT_FALSE(fileExists(dir.file("a/b/c/.brindle-write-test")));
}

TEST(CliOptions, OneSeedGivesOneRunAndAnotherSeedAnother)
{
    SKIP_UNLESS_BUILT();
    ScratchDir dir("cli-seed");
    makePair(dir.path(), 96, 80);
    std::map<std::string, std::map<std::string, std::string>> files;
    std::map<std::string, std::vector<std::string>> console;
    // The loop variable is a std::string because the list holds plain character pointers, and the
    // comparison with "other" has to look at the text.
    for (const std::string run : {"first", "again", "other"}) {
        const std::string seed = run == "other" ? "12" : "11";
        const CommandResult result = runIn(dir.path(), brindle("--no-wait --seed " + seed + " --out " + run));
        ASSERT_EQ(result.exitCode, 0) << result.err;
        files[run] = outputs(dir.file(run));
        console[run] = consoleLines(result.out);
    }
    EXPECT_TRUE(files["first"] == files["again"]);
    EXPECT_EQ(console["first"], console["again"]);
    // Another seed may change the contents but not the set of files.
    ASSERT_EQ(names(files["first"]), names(files["other"]));
    // It is enough that one file differs; some pictures may well be the same for both seeds.
    EXPECT_FALSE(files["first"] == files["other"]) << "two seeds gave identical files";
}

// ---------------------------------------------------------------- exports

TEST(CliExport, FilesRoundTripAndScore)
{
    SKIP_UNLESS_BUILT();
    struct Case {
        int width, height;
        std::string args;
        std::uint64_t seed;
        int levels;
        int steer;
    };
    // The second seed is 2^32 - 1, the largest one accepted: the usage test further down has
    // 4294967296 refused. It also would not fit a signed 32-bit number on its way into run.json.
    const std::vector<Case> cases = {
        {96, 80, "--seed 5", 5, 1, 0},
        {60, 50, "--seed=4294967295 --steer-gradients", 4294967295u, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ScratchDir dir("cli-export");
        makePair(dir.path(), c.width, c.height);
        const CommandResult run = runIn(dir.path(), brindle(c.args + " --no-wait --export --out res"));
        ASSERT_EQ(run.exitCode, 0) << run.err;

        // IMREAD_UNCHANGED is needed to keep the four float channels.
        const cv::Mat field = cv::imread(dir.file("res/field.tiff"), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(field.type(), CV_32FC4);
        ASSERT_EQ(field.size(), cv::Size(c.width, c.height));
        const cv::Mat flow = cv::readOpticalFlow(dir.file("res/field.flo"));
        ASSERT_EQ(flow.type(), CV_32FC2);
        ASSERT_EQ(flow.size(), field.size());
        // Valid pixels: the same field in both files. Invalid ones (the unmatched
        // band of 3 pixels, targets outside the target image): unknown in the .flo,
        // not-a-number in the TIFF, 0 in valid.png.
        const cv::Mat valid = cv::imread(dir.file("res/valid.png"), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(valid.type(), CV_8U);
        ASSERT_EQ(valid.size(), field.size());
        int mismatches = 0, invalid = 0;
        for (int y = 0; y < field.rows; ++y)
            for (int x = 0; x < field.cols; ++x) {
                const cv::Vec4f f = field.at<cv::Vec4f>(y, x);
                const cv::Vec2f d = flow.at<cv::Vec2f>(y, x);
                const bool band = x < 3 || y < 3 || x >= field.cols - 3 || y >= field.rows - 3;
                if (valid.at<uchar>(y, x) == 255) {
                    // The TIFF holds target positions and the .flo displacements. For x = 10 and a
                    // position of 14.5 the displacement must be exactly 4.5. No tolerance is
                    // needed, as the subtraction here is done in float. The target must also lie
                    // within the image, and no pixel of the band may be valid.
                    if (band || d[0] != f[0] - static_cast<float>(x) || d[1] != f[1] - static_cast<float>(y) ||
                        !(f[0] >= 0 && f[0] <= c.width - 1 && f[1] >= 0 && f[1] <= c.height - 1))
                        ++mismatches;
                } else {
                    ++invalid;
                    // An invalid pixel must be marked in both files, since a reader may open just
                    // one of them.
                    if (!(std::isnan(f[0]) && std::isnan(f[3]) && d[0] > 1e9f && d[1] > 1e9f)) ++mismatches;
                }
            }
        EXPECT_EQ(mismatches, 0);
        // The band has 3 rows or columns along each side, and the four corner squares of 9 pixels
        // would be counted twice. For 96 x 80 that is 6 * 176 - 36 = 1020 pixels. More may be
        // invalid because of targets outside the image.
        EXPECT_GE(invalid, 2 * 3 * (c.width + c.height) - 36);

        const nlohmann::json json = nlohmann::json::parse(readFile(dir.file("res/run.json")));
        // The parser stores a whole number as unsigned but one with a decimal point or an exponent
        // as a double, so this fails if the seed was written as a floating number.
        EXPECT_TRUE(json["seed"].is_number_unsigned());  // exact, whatever its size
        EXPECT_EQ(json["seed"], c.seed);
        EXPECT_EQ(json["levels"], c.levels);
        EXPECT_EQ(json["steerGradients"], c.steer);
        EXPECT_EQ(json["version"], BRINDLE_VERSION);
        EXPECT_EQ(json["sourceNormalised"]["width"], c.width);
        // There is a record for the coarsest level and one for each finer level, hence the one
        // added.
        EXPECT_EQ(json["levelRecords"].size(), static_cast<size_t>(c.levels + 1));
        EXPECT_EQ(json["parameters"]["maxScale"], 3.0);
        // The pair of a single level has no count of reliable pixels, and the value is then
        // negative.
        EXPECT_EQ(json["reliablePixels"] >= 0, c.levels > 0);
        EXPECT_EQ(json["basisPoints"] >= 10, c.levels > 0);

        const cv::Mat summary = cv::imread(dir.file("res/summary.png"), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(summary.type(), CV_8UC3);
        EXPECT_GT(summary.cols, 3 * 100);

        // The exported field is also read by the scoring program, against the exact truth of the
        // same pair.
        const CommandResult score = runIn(
            dir.path(), shellQuote(programPath("brindle-score")) + " res/field.flo truth.flo");
        EXPECT_EQ(score.exitCode, 0) << score.err;
        EXPECT_NE(score.out.find("\nscore valid="), std::string::npos) << score.out;
    }
}

TEST(CliExport, AFileThatCannotBeWrittenIsNamed)
{
    SKIP_UNLESS_BUILT();
    ScratchDir dir("cli-export-fail");
    makePair(dir.path(), 60, 50);
    // A file cannot be created under the name of an existing folder, which gives a write error
    // that does not depend on the user's permissions.
    fs::create_directories(dir.file("res/field.tiff"));  // a folder where the file should go
    const CommandResult run = runIn(dir.path(), brindle("--no-wait --seed 1 --export --out res"));
    // The first file that cannot be written stops the run; what was written before stays.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("field.tiff"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Finish!"), std::string::npos) << run.out;
    // This pins the order of the exports: field.flo comes before the failing file, run.json and
    // summary.png after it.
    EXPECT_TRUE(fileExists(dir.file("res/field.flo")));
    for (const char* unwritten : {"res/run.json", "res/summary.png"})
        EXPECT_FALSE(fileExists(dir.file(unwritten))) << unwritten;
}

// ---------------------------------------------------------------- output

TEST(CliOutput, AFailingWriteStopsTheRunAndLeavesNoPartialFile)
{
    SKIP_UNLESS_BUILT();
    // The shell has to be bash, because its ulimit -f counts blocks of 1024 bytes; other shells
    // may count 512, and the limit would then be 10 KiB.
    if (!haveCommand("bash")) GTEST_SKIP() << "bash is not installed";
    ScratchDir dir("cli-full");
    makePair(dir.path(), 96, 80);
    // A 20 KiB file size limit: the coarsest pictures (48 x 40) and Direction.bmp (96 x 80,
    // one channel, about 9 KB) fit; NNF1.bmp (96 x 80, three channels, 23 KB) does not.
    const CommandResult run =
        runIn(dir.path(), "bash -c " + shellQuote("ulimit -f 20; " + brindle("--no-wait --seed 1 --out res")));
    // Writing past the limit raises SIGXFSZ, which by default ends the process. The exit code 1
    // and the message below therefore show that the run met the error as a failed write and
    // reported it.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("\"res/NNF1.bmp\": File too large"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Finish!"), std::string::npos) << run.out;
    EXPECT_TRUE(fileExists(dir.file("res/Direction.bmp")));
    const auto written = outputs(dir.file("res"));
    // The names are sorted, not in the order of writing. Hidden files would be listed too, so an
    // exact match rules out leftovers of the failed picture.
    EXPECT_EQ(names(written), (std::vector<std::string>{"Direction.bmp", "NNF0.bmp"}))
        << "no partial, temporary or lock file";
}

TEST(CliOutput, ASecondRunOnALockedFolderIsRefused)
{
    SKIP_UNLESS_BUILT();
    ScratchDir dir("cli-locked");
    makePair(dir.path(), 60, 50);
    fs::create_directories(dir.file("res"));
    // Hold the folder's lock as a running brindle would.
    const int fd = ::open(dir.file("res/.brindle.lock").c_str(), O_RDONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the call fail at once if the lock is taken, where the test would otherwise
    // hang.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const CommandResult refused = runIn(dir.path(), brindle("--no-wait --seed 1 --out res"));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("\"res\" is in use by another brindle run"), std::string::npos) << refused.err;
    // The refusal must come before any picture is written, since the other run may be writing the
    // same names.
    EXPECT_EQ(countBmp(dir.file("res")), 0);
    ::close(fd);
    // Closing the descriptor released the lock but left the file in place. The run must go ahead
    // all the same: a held lock counts, not the existence of the file.
    const CommandResult after = runIn(dir.path(), brindle("--no-wait --seed 1 --out res"));
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_FALSE(fileExists(dir.file("res/.brindle.lock")));
}

// ---------------------------------------------------------------- errors

TEST(CliErrors, UsageErrorsExitWithStatusTwo)
{
    SKIP_UNLESS_BUILT();
    struct Case {
        std::string args;
        std::string named;  // what the first line of the message must mention
    };
    // Several cases sit right at a limit: 4294967296 is one more than the largest seed, and 257
    // one more than the most threads. In "--out --no-wait" the option that follows must not be
    // taken for the folder's name.
    const std::vector<Case> cases = {
        {"--bogus", "--bogus"},
        {"-x", "-x"},
        {"--seed 12x", "12x"},
        {"--seed -1", "-1"},
        {"--seed 4294967296", "4294967296"},
        {"--seed=", "--seed"},
        {"--seed", "--seed"},
        {"--out", "--out"},
        {"--out --no-wait", "--out"},
        {"--no-wait=yes", "--no-wait"},
        {"source.png target.png --roi 1 2 3", "--roi"},
        {"source.png target.png --roi 1 2 y 4", "\"y\""},
        {"--roi=1,2,3 source.png target.png", "--roi"},
        {"--roi 1 2 3 4", "--roi"},
        {"--list TestingImages.txt source.png target.png", "--list"},
        {"source.png target.png target.png", "too many"},
        {"source.png", "TARGET"},
        {"--max-side 15", "--max-side"},
        {"--max-side 8193", "8193"},
        {"--max-side 1.5", "1.5"},
        {"--threads 257", "0..256"},
        {"--threads -1", "-1"},
        {"--threads=two", "two"},
        {"--pictures some", "some"},
        {"--densify=1", "--densify"},
    };
    ScratchDir dir("cli-usage");
    makePair(dir.path(), 60, 50);  // a valid pair here: a command taken for a run would write pictures
    for (const Case& c : cases) {
        const CommandResult run = runIn(dir.path(), brindle(c.args));
        // EXPECT lets the loop go on, so one run of the test reports every command that is not
        // refused properly.
        EXPECT_EQ(run.exitCode, 2) << c.args;
        // The message comes first and the usage text after it, so the reason is what the user sees
        // on the first line.
        EXPECT_EQ(firstLine(run.err).rfind("brindle: ", 0), 0u) << c.args << "\n" << run.err;
        EXPECT_NE(firstLine(run.err).find(c.named), std::string::npos) << c.args << "\n" << run.err;
        EXPECT_NE(run.err.find("\nUsage: brindle"), std::string::npos) << c.args;
        // Standard output stays empty, so a program that reads it in a pipeline does not get the
        // usage text as data.
        EXPECT_EQ(run.out, "") << c.args;
        EXPECT_EQ(countBmp(dir.path()), 0) << c.args;
    }
}

TEST(CliErrors, BadInputExitsWithStatusOneAndWritesNoPicture)
{
    SKIP_UNLESS_BUILT();
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;  // extra files in the working folder
        std::string args;
        std::string named;
    };
    // The start shared by the lists below, which differ in the numbers that follow it.
    const std::string pair = "source.png\ntarget.png\n";
    const std::vector<Case> cases = {
        {"missing list", {}, "--list absent.txt", "absent.txt"},
        {"list with one path", {{"one.txt", "source.png\n"}}, "--list one.txt", "target image path"},
        {"list with three integers", {{"three.txt", pair + "1 2 3\n"}}, "--list three.txt", "y1"},
        {"missing image", {}, "source.png absent.png", "absent.png"},
        {"image that is no picture", {{"text.png", "not a picture\n"}}, "text.png target.png", "text.png"},
        {"x0 > x1 in the list", {{"swapped.txt", pair + "50 10 0 40\n"}}, "--list swapped.txt",
         "region of interest"},
        {"y0 > y1 given directly", {}, "source.png target.png --roi 0 10 40 5", "region of interest"},
        {"images too small", {}, "tiny.png tiny.png", "too small"},
        {"output folder under a file", {{"plain", "a file\n"}}, "--out plain/sub", "plain/sub"},
    };
    for (const Case& c : cases) {
        // Every case gets a new folder, so the extra files of one case cannot influence the next.
        ScratchDir dir("cli-input");
        makePair(dir.path(), 60, 50);
        // This is a readable picture that is merely too small, unlike text.png, whose contents are
        // no picture at all.
        cv::imwrite(dir.file("tiny.png"), cv::Mat(5, 5, CV_8UC3, cv::Scalar(10, 200, 90)));
        for (const auto& file : c.files) writeFile(dir.file(file.first), file.second);
        // The case with --out plain/sub names no pictures and so takes the list file of the
        // folder. It fails because plain is a file and cannot hold a folder.
        const CommandResult run = runIn(dir.path(), brindle("--no-wait --seed 1 " + c.args));
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << c.name << "\n" << run.err;
        EXPECT_EQ(countBmp(dir.path()), 0) << c.name;
    }
}

TEST(CliErrors, ListWithWindowsLineEndsRunsLikeUnixOne)
{
    SKIP_UNLESS_BUILT();
    ScratchDir dir("cli-crlf");
    makePair(dir.path(), 60, 50);
    writeFile(dir.file("unix.txt"), "source.png\ntarget.png\n15 45 12 37\n");
    // The contents differ from the other list in the carriage returns alone. If one stayed at the
    // end of a line it would become part of the file name, and the picture would not be found.
    writeFile(dir.file("windows.txt"), "source.png\r\ntarget.png\r\n15 45 12 37\r\n");
    for (const std::string list : {"unix", "windows"}) {
        const CommandResult run =
            runIn(dir.path(), brindle("--no-wait --seed 6 --list " + list + ".txt --out " + list));
        ASSERT_EQ(run.exitCode, 0) << list << "\n" << run.err;
    }
    const auto lineFeeds = outputs(dir.file("unix"));
    // Two empty sets of files would be equal as well, so the comparison needs at least one file.
    ASSERT_FALSE(lineFeeds.empty());
    EXPECT_TRUE(lineFeeds == outputs(dir.file("windows")));
}

// ---------------------------------------------------------------- batch

TEST(CliBatch, ThreePairsEachWithItsOwnOutputFolder)
{
    SKIP_UNLESS_BUILT();
    ScratchDir dir("cli-batch");
    const std::string shapes[3] = {"--angle 10", "--angle -15 --scale 0.9", "--angle 5 --scale 1.1"};
    // The sizes differ so that a field written to the wrong folder is noticed by its size.
    const cv::Size sizes[3] = {{60, 50}, {64, 48}, {56, 56}};
    for (int i = 0; i < 3; ++i)
        makePair(dir.file("pair" + std::to_string(i)), sizes[i].width, sizes[i].height, shapes[i]);
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        const CommandResult run = runIn(dir.path(), brindle("pair" + n + "/source.png pair" + n +
                                                            "/target.png --no-wait --export --out out/" + n));
        ASSERT_EQ(run.exitCode, 0) << n << "\n" << run.err;
    }
    // The folders are checked after all three runs, so a later run that overwrote the results of
    // an earlier one would be found.
    for (int i = 0; i < 3; ++i) {
        const cv::Mat flow = cv::readOpticalFlow(dir.file("out/" + std::to_string(i) + "/field.flo"));
        EXPECT_EQ(flow.size(), sizes[i]) << i;
        EXPECT_TRUE(fileExists(dir.file("out/" + std::to_string(i) + "/NNF0.bmp"))) << i;
    }
    // All pictures must lie below out, none in the pairs' folders or in the working folder.
    EXPECT_EQ(countBmp(dir.path()), countBmp(dir.file("out")));
}
