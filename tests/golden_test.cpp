// Reference runs: each recorded pair (tests/data/golden) is run by the real
// executable under a frozen clock (so that the generator gets the recorded seed),
// with one and with two threads, and every file and console line is compared with
// the recorded run. Skipped where faketime is not available.

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// "Time Elapse:" lines carry wall-clock seconds; compare their label only.
std::string withoutSeconds(const std::string& line)
{
    const std::string label = "Time Elapse:";
    return line.rfind(label, 0) == 0 ? label : line;
}

// A reference pair and the options of the run (none: exactly the recorded command).
using GoldenCase = std::tuple<std::string, std::string>;

class GoldenRun : public ::testing::TestWithParam<GoldenCase> {};

}  // namespace

TEST_P(GoldenRun, ReproducesEveryFileAndConsoleLine)
{
    const auto& [name, options] = GetParam();
    const fs::path pair = fs::path(BRINDLE_GOLDEN_DIR) / name;
    if (!fs::exists(pair / "expected")) GTEST_SKIP() << "no reference run at " << pair;
    if (!haveCommand("faketime")) GTEST_SKIP() << "faketime is not installed";

    ScratchDir dir("golden");
    for (const char* name : {"TestingImages.txt", "source.png", "target.png"})
        fs::copy_file(pair / name, fs::path(dir.path()) / name);

    // faketime preloads a library; a sanitizer build must not insist on coming first.
    const CommandResult run = runIn(
        dir.path(), "ASAN_OPTIONS=verify_asan_link_order=0 TZ=UTC faketime -f '@2026-01-01 00:00:00 i0' " +
                        shellQuote(programPath("brindle")) + " " + options);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::vector<std::string> got = lines(run.out);
    const std::vector<std::string> want = lines(readFile((pair / "expected" / "console.txt").string()));
    ASSERT_EQ(got.size(), want.size()) << run.out;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(withoutSeconds(got[i]), withoutSeconds(want[i])) << "console line " << i + 1;

    std::set<std::string> expectedFiles, writtenFiles;
    for (const auto& entry : fs::directory_iterator(pair / "expected"))
        if (entry.path().filename() != "console.txt") expectedFiles.insert(entry.path().filename().string());
    // Every file the run leaves beside its inputs: no more than the recorded run wrote.
    const std::set<std::string> inputs = {"TestingImages.txt", "source.png", "target.png"};
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (!inputs.count(entry.path().filename().string())) writtenFiles.insert(entry.path().filename().string());
    EXPECT_EQ(writtenFiles, expectedFiles);
    for (const std::string& name : expectedFiles) {
        EXPECT_TRUE(readFile(dir.file(name)) == readFile((pair / "expected" / name).string()))
            << name << " differs from the reference run";
    }
}

// Every thread count gives the same files.
INSTANTIATE_TEST_SUITE_P(Pairs, GoldenRun,
                         ::testing::Combine(::testing::Values("pair60x50", "pair96x80"),
                                            ::testing::Values("", "--threads 1", "--threads 2")));
