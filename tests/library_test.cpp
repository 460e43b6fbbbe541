// The library as a caller sees it: the same field as the command line, the report
// in the command line's order whatever the thread count, runs in parallel threads,
// and bad input as brindle::Error.

#include "brindle/brindle.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

using namespace testsupport;

namespace {

// A generated image pair with the directory its files were written to.
struct Pair {
    std::string dir;
    cv::Mat source, target;
};

// Runs the make_demo_pair program inside the scratch directory and reads its two PNG files back as
// 8-bit BGR. The checks here are EXPECT, not ASSERT, because a function that returns a value
// cannot use the fatal form; after a failed run cv::imread gives empty images, and the caller goes
// on with those.
Pair demoPair(const ScratchDir& scratch, const std::string& name, int width, int height, const std::string& shape)
{
    Pair pair;
    pair.dir = scratch.file(name);
    // The name is passed relative to the scratch directory, where the program runs. The shape goes
    // in unquoted so that the shell splits it: "--angle 25 --scale 1.1" has to arrive as four
    // arguments.
    const CommandResult made = runIn(scratch.path(), shellQuote(programPath("make_demo_pair")) + " --out " + name +
                                                         " --width " + std::to_string(width) + " --height " +
                                                         std::to_string(height) + " " + shape);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    pair.source = cv::imread(pair.dir + "/source.png", cv::IMREAD_COLOR);
    pair.target = cv::imread(pair.dir + "/target.png", cv::IMREAD_COLOR);
    return pair;
}

// Everything an observer receives, pictures as their 8-bit files would hold them.
struct Recorder : brindle::Observer {
    std::vector<std::string> events;
    std::vector<cv::Mat> pictures;
    void line(const std::string& text) override
    {
        // A search limited to position 0 is a prefix test. The measured time differs from run to
        // run, so that line is cut to its label; other lines are kept whole and must match
        // exactly.
        events.push_back("line " + (text.rfind("Time Elapse:", 0) == 0 ? std::string("Time Elapse:") : text));
    }
    void warning(const std::string& text) override { events.push_back("warning " + text); }
    void picture(const std::string& name, const cv::Mat& image) override
    {
        // Lines, warnings and pictures share one list, so comparing two lists also compares the
        // order in which the kinds are interleaved.
        events.push_back("picture " + name);
        pictures.push_back(brindle::toPicture8U(image));
    }
};

}  // namespace

// Runs the program and the library on the same pair with the same seed, once in each mode, and
// compares the exported files with the returned fields entry by entry.
TEST(Library, FieldEqualsTheCommandLinesExport)
{
    ScratchDir scratch("library-cli");
    const Pair pair = demoPair(scratch, "pair", 160, 120, "--angle 25 --scale 1.1");
    for (const bool accurate : {false, true}) {
        SCOPED_TRACE(accurate ? "accurate" : "classic");
        const std::string out = accurate ? "accurate" : "classic";
        const CommandResult run =
            runIn(scratch.path(), shellQuote(programPath("brindle")) + " pair/source.png pair/target.png --seed 3" +
                                      " --no-wait --export --pictures none --out " + out +
                                      (accurate ? "" : " --classic"));
        ASSERT_EQ(run.exitCode, 0) << run.err;

        // These options must mirror the command line above: seed 3, and the mode that --classic or
        // its absence selects. A change to one side needs the same change on the other.
        brindle::Options options;
        options.seed = 3;
        options.mode = accurate ? brindle::Mode::Accurate : brindle::Mode::Classic;
        const brindle::Result result = brindle::match(pair.source, pair.target, options);

        // The file holds the field where it is valid and not-a-number in every channel elsewhere.
        auto differingEntries = [&](const std::string& file, const cv::Mat& field, int band) {
            // IMREAD_UNCHANGED keeps the four float channels; a colour read would convert them,
            // and the Vec4f access below would no longer fit the data.
            const cv::Mat exported = cv::imread(scratch.file(out + "/" + file), cv::IMREAD_UNCHANGED);
            const cv::Mat valid = brindle::validMask(field, result.normalisedTargetSize, band);
            EXPECT_EQ(exported.size(), field.size());
            // Different sizes would make the loop read outside one of the images. The -1 can never
            // equal the expected 0, so the caller's check fails too.
            if (exported.size() != field.size()) return -1;
            int differing = 0;
            for (int y = 0; y < exported.rows; ++y)
                for (int x = 0; x < exported.cols; ++x) {
                    const cv::Vec4f a = exported.at<cv::Vec4f>(y, x), b = field.at<cv::Vec4f>(y, x);
                    const bool blank = std::isnan(a[0]) && std::isnan(a[1]) && std::isnan(a[2]) && std::isnan(a[3]);
                    // The comparison binds tighter than the conditional: a valid pixel counts when
                    // any channel differs, any other pixel when it is not blank in all four
                    // channels. Not-a-number equals nothing, so a blank entry at a valid pixel
                    // counts as differing as well.
                    if (valid.at<uchar>(y, x) ? a != b : !blank) ++differing;
                }
            return differing;
        };
        EXPECT_EQ(differingEntries("field.tiff", result.field, brindle::kUnmatchedBand), 0);
        if (accurate) {
            EXPECT_EQ(differingEntries("dense.tiff", result.denseField, 0), 0);
            // Guards against a dense comparison that passes on a field grown from hardly any
            // seeds.
            EXPECT_GT(result.denseSeeds, 100);
        }
    }
}

// Makes three runs that differ in the thread count alone and holds the second and third against
// the first, which uses one thread: first the reports, then the results bit by bit, then the
// readings made from them.
TEST(Library, EveryThreadCountReportsTheSameRunInTheSameOrder)
{
    ScratchDir scratch("library-threads");
    const Pair pair = demoPair(scratch, "pair", 160, 140, "--angle -20 --scale 0.9");
    // Each run has its own observer, so the three reports can be compared once all runs are over.
    Recorder reports[3];
    brindle::Result results[3];
    const int threads[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) {
        brindle::Options options;
        options.seed = 11;
        options.threads = threads[i];
        options.mode = brindle::Mode::Accurate;
        // The order is x0, x1, y0, y1: columns 10 to 150 and rows 20 to 120.
        options.region = brindle::Region{10, 150, 20, 120};
        options.pictures = brindle::Pictures::All;
        results[i] = brindle::match(pair.source, pair.target, options, &reports[i]);
    }
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(threads[i]);
        EXPECT_EQ(reports[i].events, reports[0].events);
        // Fatal on purpose: the loop below indexes both lists with the same p.
        ASSERT_EQ(reports[i].pictures.size(), reports[0].pictures.size());
        for (size_t p = 0; p < reports[0].pictures.size(); ++p)
            EXPECT_TRUE(sameBits(reports[i].pictures[p], reports[0].pictures[p])) << reports[0].events[p];
        EXPECT_TRUE(sameBits(results[i].field, results[0].field));
        EXPECT_TRUE(sameBits(results[i].denseField, results[0].denseField));
        EXPECT_TRUE(sameBits(results[i].mask, results[0].mask));
        EXPECT_TRUE(sameBits(results[i].certainty, results[0].certainty));
        EXPECT_TRUE(sameBits(results[i].occluded, results[0].occluded));
        // As users read the fields, on the run's threads: the same readings.
        for (const bool dense : {false, true}) {
            // The two fields are read with different bands: none for the dense field,
            // kUnmatchedBand for the other, as in the comparison with the exported files.
            const int band = dense ? 0 : brindle::kUnmatchedBand;
            // The reference reading is taken from the first run and passes no thread count.
            const brindle::FieldReading one =
                brindle::readField(results[0], dense ? results[0].denseField : results[0].field, band);
            const brindle::FieldReading many =
                brindle::readField(results[i], dense ? results[i].denseField : results[i].field, band, threads[i]);
            EXPECT_TRUE(sameBits(many.valid, one.valid)) << dense;
            EXPECT_TRUE(sameBits(many.field, one.field)) << dense;
            EXPECT_TRUE(sameBits(many.flow, one.flow)) << dense;
            EXPECT_TRUE(sameBits(many.scale, one.scale)) << dense;
            EXPECT_TRUE(sameBits(many.angle, one.angle)) << dense;
            EXPECT_TRUE(sameBits(many.inputFlow, one.inputFlow)) << dense;
        }
    }
    // L = 2 here: the report has every level's pictures, the smoothing and the closing lines.
    const std::vector<std::string>& events = reports[0].events;
    // The scale is that of the coarsest level: two halvings give 1 / 2^2 = 0.25.
    EXPECT_EQ(events.front(), "line Iterations:\t2\tscale:\t0.25");
    // The whole line can be compared because the recorder has cut off the measured time.
    EXPECT_EQ(events.back(), "line Time Elapse:");
    // Exactly one of each: a picture reported twice fails here just as a missing one does.
    EXPECT_EQ(std::count(events.begin(), events.end(), "picture Mask_s2t2"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "picture NNF2_dense"), 1);
}

// Takes each pair's result from a run on its own first, then repeats both runs at the same time
// and expects the same bits.
TEST(Library, RunsInParallelThreadsAreIndependent)
{
    ScratchDir scratch("library-parallel");
    const Pair a = demoPair(scratch, "a", 96, 80, "--angle 15");
    const Pair b = demoPair(scratch, "b", 80, 96, "--angle -30 --scale 1.2");
    brindle::Options first, second;
    first.seed = 1;
    second.seed = 2;
    // The two runs differ in seed and steering as well as in their images, so settings leaking
    // from one run into the other could change a result.
    second.steerGradients = true;
    const brindle::Result alone[2] = {brindle::match(a.source, a.target, first),
                                      brindle::match(b.source, b.target, second)};
    brindle::Result together[2];
    // The two threads write to different elements of the array, so they need no lock. The join
    // below must come before the results are read.
    std::thread other([&] { together[1] = brindle::match(b.source, b.target, second); });
    together[0] = brindle::match(a.source, a.target, first);
    other.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(sameBits(together[i].field, alone[i].field)) << i;
        EXPECT_TRUE(sameBits(together[i].distances, alone[i].distances)) << i;
    }
}

TEST(Library, TheModeChoosesSteeringAndDensifyingUnlessOverridden)
{
    using brindle::Mode;
    struct Case {
        Mode mode;
        std::optional<bool> steer, densify;
        bool steers, densifies;
    };
    // Empty braces leave the choice to the mode, a value overrides it. For example, Classic with
    // nothing for steering and true for densifying gives no steering but does densify: each
    // override acts on its own setting.
    const Case cases[] = {
        {Mode::Classic, {}, {}, false, false},       {Mode::Accurate, {}, {}, true, true},
        {Mode::Classic, true, {}, true, false},      {Mode::Classic, {}, true, false, true},
        {Mode::Accurate, false, {}, false, true},    {Mode::Accurate, {}, false, true, false},
        {Mode::Accurate, false, false, false, false}, {Mode::Classic, false, false, false, false},
    };
    for (const Case& c : cases) {
        brindle::Options options;
        options.mode = c.mode;
        // Assigning an empty optional keeps the setting empty, which is not the same as setting it
        // to false: in Accurate mode empty means steering, false means none.
        options.steerGradients = c.steer;
        options.densify = c.densify;
        EXPECT_EQ(brindle::steersGradients(options), c.steers) << static_cast<int>(c.mode);
        EXPECT_EQ(brindle::densifies(options), c.densifies) << static_cast<int>(c.mode);
    }
    // The library's default differs from the command line's, which in the first test runs in
    // accurate mode unless --classic is given.
    EXPECT_EQ(brindle::Options().mode, Mode::Classic);
}

// Without a thread count a run takes the cores the process may run on, not all the
// machine's: under taskset or a batch system's allocation, one thread per core given.
TEST(Library, AllCoresMeansTheCoresTheProcessMayRunOn)
{
    brindle::Options options;
    options.threads = 3;
    // A count given explicitly is returned unchanged; only 0 asks for the cores to be counted.
    EXPECT_EQ(brindle::threadsOf(options), 3);
    options.threads = 0;
#if defined(__linux__)
    // The allowed cores are saved first, both to give the expected count and to be restored at the
    // end.
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(brindle::threadsOf(options), CPU_COUNT(&before));
    // Looks for the lowest core the process may use instead of assuming core 0, which an
    // allocation may exclude; asking for a forbidden core alone would make the call below fail.
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // Not fatal, so that a failure here still reaches the line that restores the cores. Otherwise
    // later tests in this process would stay confined to one core.
    EXPECT_EQ(brindle::threadsOf(options), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
#else
    // Without the affinity calls there is no exact number to compare with, so only the lower bound
    // is checked.
    EXPECT_GE(brindle::threadsOf(options), 1);
#endif
}

// Passes one bad source or one bad option at a time, always with a good target, and looks for a
// telling part of the message.
TEST(Library, BadInputIsAnErrorNamingTheProblem)
{
    const cv::Mat good(80, 96, CV_8UC3, cv::Scalar(10, 120, 200));
    struct Case {
        const char* name;
        cv::Mat source;
        brindle::Options options;
        // A fragment that must occur somewhere in the error's text, not the full text.
        const char* message;
    };
    // Each numeric option lies one step outside its range: 15 and 8193 for 16..8192, -1 and 257
    // for 0..256. A limit moved by one would therefore show.
    brindle::Options swapped, tooSmallSide, tooLargeSide, negativeThreads, tooManyThreads;
    swapped.region = brindle::Region{50, 10, 0, 40};
    tooSmallSide.maxSide = 15;
    tooLargeSide.maxSide = 8193;
    negativeThreads.threads = -1;
    tooManyThreads.threads = brindle::kMaxThreads + 1;
    const std::vector<Case> cases = {
        {"empty", cv::Mat(), {}, "source image is empty"},
        {"float", cv::Mat(80, 96, CV_32FC3, cv::Scalar(0.5)), {}, "8- or 16-bit unsigned samples, not 32-bit float"},
        {"signed 16-bit", cv::Mat(80, 96, CV_16SC3, cv::Scalar(1)), {}, "not 16-bit signed"},
        {"two channels", cv::Mat(80, 96, CV_8UC2, cv::Scalar(1)), {}, "not 2 channels"},
        {"five channels", cv::Mat::zeros(80, 96, CV_16UC(5)), {}, "not 5 channels"},
        {"too small", cv::Mat(5, 5, CV_8UC3, cv::Scalar(1)), {}, "too small"},
        {"x0 > x1", good, swapped, "impossible region of interest 50 10 0 40"},
        {"longest side below 16", good, tooSmallSide, "16..8192"},
        {"longest side above 8192", good, tooLargeSide, "16..8192"},
        {"negative thread count", good, negativeThreads, "the thread count must be 0..256 (0: all cores), not -1"},
        {"257 threads", good, tooManyThreads, "not 257"},
    };
    for (const Case& c : cases) {
        try {
            brindle::match(c.source, good, c.options);
            // Reached only when the run returned normally. The failure is not fatal, so the
            // remaining cases are still tried.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const brindle::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// Checks the normalised sizes and the number of levels with the common size and with one shared
// factor.
TEST(Library, KeepScaleNormalisesBothImagesByOneFactor)
{
    // Noise pictures: the sizes and the plan are what is checked, not the field.
    auto picture = [](int width, int height) {
        // The seed is fixed, so pictures of the same size are identical.
        cv::Mat image(height, width, CV_8UC3);
        cv::RNG rng(7);
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        return image;
    };
    struct Case {
        const char* name;
        cv::Size source, target;
        int maxSide;
        bool keepScale;
        cv::Size normalisedSource, normalisedTarget;
        int levels;
    };
    // Without keepScale each image gets its own factor: 400 x 300 becomes 60 x 45, by 0.15, while
    // the source stays as it is. In the last case the target is the larger one, so 240 / 400 = 0.6
    // applies to both: 200 x 150 becomes 120 x 90 and 400 x 300 becomes 240 x 180.
    const std::vector<Case> cases = {
        // The common size: the larger target is shrunk to the source's longest side.
        {"common size", {60, 45}, {400, 300}, 512, false, {60, 45}, {60, 45}, 0},
        // Both as they are; the target alone would plan 3 levels, which would take the
        // source's coarsest level to 8 x 6, so 2.
        {"small source kept", {60, 45}, {400, 300}, 512, true, {60, 45}, {400, 300}, 2},
        // The larger image's longest side to the cap: both by 512 / 600.
        {"both shrunk", {600, 450}, {300, 225}, 512, true, {512, 384}, {256, 192}, 2},
        {"target larger, shrunk", {200, 150}, {400, 300}, 240, true, {120, 90}, {240, 180}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brindle::Options options;
        options.seed = 1;
        options.threads = 1;
        options.maxSide = c.maxSide;
        options.keepScale = c.keepScale;
        const brindle::Result result = brindle::match(picture(c.source.width, c.source.height),
                                                      picture(c.target.width, c.target.height), options);
        EXPECT_EQ(result.normalisedSourceSize, c.normalisedSource);
        EXPECT_EQ(result.normalisedTargetSize, c.normalisedTarget);
        EXPECT_EQ(result.pyramidLevels, c.levels);
        EXPECT_EQ(result.keepScale, c.keepScale);
        // The field has one entry per pixel of the normalised source, not of the image passed in.
        EXPECT_EQ(result.field.size(), c.normalisedSource);
    }

    // A source too small for any level stays an error naming the problem.
    brindle::Options keep;
    keep.keepScale = true;
    try {
        // The 60 x 45 source above could be served by planning fewer levels; at 6 x 6 that no
        // longer helps.
        brindle::match(picture(6, 6), picture(400, 300), keep);
        ADD_FAILURE() << "no error";
    } catch (const brindle::Error& e) {
        EXPECT_NE(std::string(e.what()).find("too small"), std::string::npos) << e.what();
    }
}

TEST(Library, GreyImagesMatchAsThreeEqualChannels)
{
    cv::Mat grey(80, 96, CV_8U);
    cv::randu(grey, 0, 256);
    // The blur turns independent noise into a smooth texture, in which neighbouring pixels are
    // related.
    cv::GaussianBlur(grey, grey, cv::Size(5, 5), 1.5);
    cv::Mat bgr;
    // This conversion copies the grey value into all three channels, so both runs describe the
    // same picture.
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    brindle::Options options;
    options.seed = 9;
    // Both runs use the same seed, so the fields must agree bit for bit and not just closely.
    EXPECT_TRUE(sameBits(brindle::match(grey, grey, options).field, brindle::match(bgr, bgr, options).field));
}

// The images a run accepts are those the command line reads: what cv::imread with
// IMREAD_UNCHANGED gives for a 16-bit or BGRA PNG file becomes exactly what
// IMREAD_COLOR gives for it (16-bit: the high byte, not a rounded quotient;
// alpha dropped, not blended).
TEST(Library, SixteenBitAndAlphaImagesBecomeWhatAColourReadGives)
{
    cv::RNG random(5);
    struct Case {
        const char* name;
        int type;
    };
    for (const Case& c : std::vector<Case>{{"16-bit grey", CV_16UC1},
                                           {"16-bit BGR", CV_16UC3},
                                           {"16-bit BGRA", CV_16UC4},
                                           {"8-bit BGRA", CV_8UC4},
                                           {"8-bit grey", CV_8UC1}}) {
        cv::Mat image(40, 50, c.type);
        // The upper bound is exclusive: 256 and 65536 let the samples reach 255 and 65535. The
        // full 16-bit range matters, because the low byte is what tells the two conversions apart:
        // 4863 is 18 * 256 + 255, so its high byte is 18, while 4863 / 257 rounds to 19.
        random.fill(image, cv::RNG::UNIFORM, 0, c.type == CV_8UC4 || c.type == CV_8UC1 ? 256 : 65536);
        std::vector<uchar> png;
        ASSERT_TRUE(cv::imencode(".png", image, png)) << c.name;
        const cv::Mat unchanged = cv::imdecode(png, cv::IMREAD_UNCHANGED);
        // PNG is lossless, so decoding must return the samples and channels that went in. If it
        // did not, the comparison below would test some other image.
        ASSERT_TRUE(sameBits(unchanged, image)) << c.name;
        const cv::Mat accepted = brindle::imageForRun(unchanged, "source");
        EXPECT_TRUE(sameBits(accepted, cv::imdecode(png, cv::IMREAD_COLOR))) << c.name;
    }
    const cv::Mat bgr(40, 50, CV_8UC3, cv::Scalar(1, 2, 3));
    // Compares addresses, not pixels: the returned image shares the caller's memory, so writing to
    // one would change the other.
    EXPECT_EQ(brindle::imageForRun(bgr, "source").data, bgr.data) << "an 8-bit BGR image is used as it is";
}
