// A whole run with two finer levels through the real executable: the console
// report in order and every file of every level, with the size of its level.

#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;

TEST(RunLevels, TwoFinerLevelsWriteEveryFileAtItsLevelSize)
{
    ScratchDir dir("levels");
    // 160 x 140: the target's smaller side 140 halves to 70, then 35, so L = 2 and
    // the levels are 40 x 35, 80 x 70 and 160 x 140.
    ASSERT_EQ(runIn(dir.path(), shellQuote(programPath("make_demo_pair")) +
                                    " --out . --width 160 --height 140 --angle 20 --scale 1.1")
                  .exitCode,
              0);
    const CommandResult run = runIn(dir.path(), shellQuote(programPath("brindle")));
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::string number = "[0-9.e+-]+";
    const std::vector<std::string> expected = {
        "Brindle version 3\\.0", "Load Parameters", "Iterations:\t2\tscale:\t0\\.25",
        "Level:\t0\tIterations:\t16", "Time Elapse:" + number + "\ts", "Average Error:\t" + number, "",
        "Level:\t1\tIterations:\t4", "Edge Thre:\t20", "Average Error:\t" + number,
        "Time Elapse:" + number + "\ts", "",
        "Level:\t2\tIterations:\t4", "Edge Thre:\t60", "Average Error:\t" + number,
        "Time Elapse:" + number + "\ts", "",
        "Number of Control Points:[0-9]+", "Finished Patch Matching!", "Time Elapse:" + number + "\ts",
        "Finish!"};
    std::istringstream console(run.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(console, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), expected.size()) << run.out;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << "line " << i + 1 << ": " << lines[i];

    const cv::Size source[3] = {{40, 35}, {80, 70}, {160, 140}};
    std::map<std::string, cv::Size> files = {{"NNF0.bmp", source[0]},     {"Direction.bmp", source[2]},
                                             {"RP.bmp", source[2]},       {"NNF2_.bmp", source[2]},
                                             {"output_2.bmp", source[2]}};
    for (int n = 1; n <= 2; ++n) {
        const std::string level = std::to_string(n);
        for (const char* name : {"NNF", "Errors2t", "output", "srcImg", "trgImg", "NNF_s2t", "NNF_s2tb",
                                 "RNNFs2t", "Routputs2t", "contours_s2t", "Mask_s2t"})
            files[name + level + ".bmp"] = source[n];  // source and target share their size here
    }
    for (const auto& [name, size] : files) {
        const cv::Mat image = cv::imread(dir.file(name), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(image.empty()) << name << " is missing";
        EXPECT_EQ(image.size(), size) << name;
    }
    size_t written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        written += entry.path().extension() == ".bmp";
    EXPECT_EQ(written, files.size());

    // The reliability mask of the finest level marks some pixels reliable.
    const cv::Mat mask = cv::imread(dir.file("Mask_s2t2.bmp"), cv::IMREAD_GRAYSCALE);
    EXPECT_GT(cv::countNonZero(mask > 230), 100);
}
