// Steered gradient channels through the real executable: on a synthetic pair
// turned by a quarter, the steered run puts clearly more pixels within 3 px of the
// exact truth than the default run, and run.json records the mode.

#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <string>

using namespace testsupport;

namespace {

double within3(const std::string& scoreOutput)
{
    const std::string key = " within3=";
    const size_t at = scoreOutput.find(key);
    if (at == std::string::npos) return -1;
    return std::stod(scoreOutput.substr(at + key.size()));
}

}  // namespace

TEST(CliSteerGradients, QuarterTurnMatchesBetterWhenSteered)
{
    ScratchDir dir("steer");
    const CommandResult pair = runIn(dir.path(), shellQuote(programPath("make_demo_pair")) +
                                                     " --out pair --angle 90 --scale 1 --width 96 --height 80");
    ASSERT_EQ(pair.exitCode, 0) << pair.err;

    double fraction[2];
    for (int steered = 0; steered < 2; ++steered) {
        const std::string out = steered ? "steered" : "default";
        const CommandResult run =
            runIn(dir.path(), shellQuote(programPath("brindle")) + " --list pair/TestingImages.txt --out " + out +
                                  " --seed 1 --no-wait --export" + (steered ? " --steer-gradients" : ""));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const CommandResult score = runIn(dir.path(), shellQuote(programPath("brindle-score")) + " " + out +
                                                          "/field.flo pair/truth.flo");
        ASSERT_EQ(score.exitCode, 0) << score.err;
        fraction[steered] = within3(score.out);
        ASSERT_GE(fraction[steered], 0) << score.out;

        const nlohmann::json record = nlohmann::json::parse(readFile(dir.file(out + "/run.json")));
        EXPECT_EQ(record["steerGradients"], steered);
    }
    EXPECT_GT(fraction[1], fraction[0] + 0.1) << "default " << fraction[0] << ", steered " << fraction[1];
}
