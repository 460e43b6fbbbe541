// What a researcher gets from the command line: which pictures each --pictures
// choice writes, physical units of a known motion, validity of targets that leave
// the target image, the fields in the pixels of images of another size, run.json
// as JSON whatever the paths and warnings hold, and the messages of the list file
// and the warnings.

#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video.hpp>

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Builds a shell command line: the program's path is quoted, while `args` goes in as it stands, so
// a caller quotes any path in it that holds a space or a quote. The tests hand the result to
// `runIn` with the scratch folder as working directory, which makes the relative paths in `args`
// relative to that folder.
std::string brindle(const std::string& args) { return shellQuote(programPath("brindle")) + " " + args; }

// Runs the demo generator, whose folder `dir` then holds source.png, target.png and truth.flo for
// the tests to read. It returns void because gtest's ASSERT macros can only be used in a function
// without a return value.
void makePair(const std::string& dir, const std::string& options)
{
    const CommandResult made =
        runIn(fs::current_path().string(), shellQuote(programPath("make_demo_pair")) + " --out " + shellQuote(dir) +
                                               " " + options);
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

// The bare names of the entries directly in `dir`, without descending into subfolders. The set
// makes a comparison independent of the order in which the file system lists them. A folder that
// does not exist makes directory_iterator throw, so the run must have created it.
std::set<std::string> filesIn(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// A float TIFF of any channel count, read with libtiff (OpenCV reads only 1, 3 or 4).
cv::Mat readFloatTiff(const std::string& path)
{
    // A file that cannot be opened gives an empty matrix. Its type is CV_8U, so the type assertion
    // that follows each call in the tests catches it as well as a wrong format.
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff) return cv::Mat();
    uint32_t width = 0, height = 0;
    // libtiff stores each tag through a pointer whose type it cannot check, so these three must
    // stay 16 bits wide and the two sizes above 32. A tag that is not found leaves the zero set
    // here, and the test on bits and format then refuses the file.
    uint16_t channels = 0, bits = 0, format = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &channels);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    cv::Mat image;
    if (bits == 32 && format == SAMPLEFORMAT_IEEEFP) {
        image.create(static_cast<int>(height), static_cast<int>(width), CV_32FC(channels));
        // With interleaved channels a scanline holds width * channels floats, exactly one row of
        // the matrix, so libtiff can decode straight into it.
        for (uint32_t y = 0; y < height; ++y)
            if (TIFFReadScanline(tiff, image.ptr(static_cast<int>(y)), y) < 0) image.release();
    }
    TIFFClose(tiff);
    return image;
}

// Takes a copy because nth_element reorders its input. It needs at least one value, and for an
// even count it gives the upper of the two middle ones: 1, 2, 3, 4 has index 4 / 2 = 2 and gives
// 3.
double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Whether a flow vector holds a real displacement. The .flo format marks unknown flow by
// components above 1e9. A not-a-number second component is refused too, since every ordered
// comparison with it is false.
bool known(const cv::Vec2f& d) { return std::isfinite(d[0]) && std::fabs(d[0]) < 1e9f && std::fabs(d[1]) < 1e9f; }

}  // namespace

TEST(CliResults, PictureChoicesWriteTheirFiles)
{
    ScratchDir dir("results-pictures");
    makePair(dir.file("pair"), "--width 96 --height 80");  // one finer level
    // Every run that writes pictures writes summary.png too.
    std::set<std::string> final = {"Direction.bmp", "RP.bmp", "NNF1.bmp", "Errors2t1.bmp", "output1.bmp",
                                   "srcImg1.bmp", "trgImg1.bmp", "NNF_s2t1.bmp", "NNF_s2tb1.bmp", "RNNFs2t1.bmp",
                                   "Routputs2t1.bmp", "contours_s2t1.bmp", "Mask_s2t1.bmp", "NNF1_dense.bmp",
                                   "output_dense.bmp", "summary.png"};
    // On this pair of two levels, "all" differs from "final" by the coarse level's field alone. A
    // pair with a smaller side of 64 or less would have no finer level, and these names would no
    // longer fit.
    std::set<std::string> all = final;
    all.insert("NNF0.bmp");
    struct Case {
        std::string choice;
        std::set<std::string> files;
    };
    // The choice is also the name of the output folder, so no run sees the files of another. For
    // "none" the expected set is empty, yet the folder itself must exist for `filesIn` to list it.
    for (const Case& c : std::vector<Case>{{"all", all}, {"final", final}, {"none", {}}}) {
        const CommandResult run =
            runIn(dir.path(), brindle("pair/source.png pair/target.png --seed 1 --no-wait --out " + c.choice +
                                      " --pictures " + c.choice));
        ASSERT_EQ(run.exitCode, 0) << c.choice << "\n" << run.err;
        EXPECT_EQ(filesIn(dir.file(c.choice)), c.files) << c.choice;
    }
    // With the exports, "none" writes only them.
    const CommandResult run =
        runIn(dir.path(), brindle("pair/source.png pair/target.png --seed 1 --no-wait --export --pictures none --out x"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Only the extension is checked, so the list of exported files can change without touching
    // this test. The summary is a PNG and is expected here although no pictures were asked for.
    for (const std::string& name : filesIn(dir.file("x"))) EXPECT_NE(fs::path(name).extension(), ".bmp") << name;
    EXPECT_TRUE(fileExists(dir.file("x/summary.png")));
}

TEST(CliResults, SimilarityGivesTheKnownAngleAndScale)
{
    ScratchDir dir("results-units");
    makePair(dir.file("pair"), "--width 200 --height 150 --angle 30 --scale 1.25");
    const CommandResult run =
        runIn(dir.path(), brindle("pair/source.png pair/target.png --seed 2 --no-wait --export --pictures none --out r"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Channel 0 is the scale factor and channel 1 the angle in degrees. A pixel without a match
    // has a scale that is not finite, and the loop below leaves out both of its values.
    const cv::Mat similarity = readFloatTiff(dir.file("r/similarity.tiff"));
    ASSERT_EQ(similarity.type(), CV_32FC2);
    ASSERT_EQ(similarity.size(), cv::Size(200, 150));
    std::vector<double> scales, angles;
    for (auto it = similarity.begin<cv::Vec2f>(); it != similarity.end<cv::Vec2f>(); ++it)
        if (std::isfinite((*it)[0])) {
            scales.push_back((*it)[0]);
            angles.push_back((*it)[1]);
        }
    // More than 15000 of the 30000 pixels must have a match. This keeps the medians from resting
    // on a few pixels, and from being taken of an empty vector.
    ASSERT_GT(scales.size(), similarity.total() / 2);
    // The median ignores a minority of wrong matches, where a mean would be pulled by them. One
    // table step at 1.25 is about 0.0275, so two steps are 0.055, just inside the tolerance.
    EXPECT_NEAR(median(scales), 1.25, 0.06);  // two steps of the scale table (2.2 % each)
    EXPECT_NEAR(median(angles), 30, 1.0);     // counter-clockwise, as the demo pair turns

    const cv::Mat confidence = readFloatTiff(dir.file("r/confidence.tiff"));
    ASSERT_EQ(confidence.type(), CV_32FC2);
    double lowest = 1, highest = 0;
    cv::Mat planes[2];
    cv::split(confidence, planes);
    // Only the first of the two channels is held to the range 0..1; the second is split off but
    // not checked.
    cv::minMaxLoc(planes[0], &lowest, &highest);
    EXPECT_GE(lowest, 0);
    EXPECT_LE(highest, 1);

    // The certainty: one float channel that OpenCV reads, 0..1, high on this clean pair.
    const cv::Mat certainty = cv::imread(dir.file("r/certainty.tiff"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(certainty.type(), CV_32F);
    ASSERT_EQ(certainty.size(), cv::Size(200, 150));
    cv::minMaxLoc(certainty, &lowest, &highest);
    EXPECT_GE(lowest, 0);
    EXPECT_LE(highest, 1);
    // The comparison gives an 8-bit mask of 0 and 255, so countNonZero counts the pixels that
    // pass: more than 15000 of 30000 must be at least 0.5 certain.
    EXPECT_GT(cv::countNonZero(certainty >= 0.5), static_cast<int>(certainty.total() / 2));
    const cv::Mat occluded = cv::imread(dir.file("r/occluded.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(occluded.type(), CV_8U);
    // The two exports must agree: no pixel marked occluded may have a certainty of 0.5 or more.
    // The bitwise AND of the two masks is therefore zero everywhere.
    EXPECT_EQ(cv::countNonZero(occluded & (certainty >= 0.5)), 0);
}

TEST(CliResults, TargetsOutsideTheTargetImageAreUnknown)
{
    ScratchDir dir("results-valid");
    makePair(dir.file("pair"), "--width 200 --height 150 --angle 20 --scale 1.4");  // the rim leaves the target
    const CommandResult run =
        runIn(dir.path(), brindle("pair/source.png pair/target.png --seed 4 --no-wait --export --pictures none --out r"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const cv::Mat truth = cv::readOpticalFlow(dir.file("pair/truth.flo"));
    const cv::Mat dense = cv::readOpticalFlow(dir.file("r/dense.flo"));
    const cv::Mat valid = cv::imread(dir.file("r/valid.png"), cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(dense.size(), truth.size());
    // Counts kept apart for pixels whose true target leaves the image and for those whose target
    // stays well inside. The dense field should have no vector for the first kind and one for the
    // second.
    int leaving = 0, leavingUnknown = 0, staying = 0, stayingKnown = 0;
    for (int y = 0; y < truth.rows; ++y)
        for (int x = 0; x < truth.cols; ++x) {
            const cv::Vec2f t = truth.at<cv::Vec2f>(y, x);
            const bool inTarget = known(t);
            // Only clear cases: well outside, or well inside.
            if (!inTarget) {
                ++leaving;
                leavingUnknown += !known(dense.at<cv::Vec2f>(y, x));
            } else {
                const float tx = x + t[0], ty = y + t[1];
                // Targets within about five pixels of the edge are left out, as a small matching
                // error could put them on either side. With 200 columns the last column kept is
                // 194; a target at 194.5 is skipped.
                if (tx < 5 || ty < 5 || tx > truth.cols - 6 || ty > truth.rows - 6) continue;
                ++staying;
                stayingKnown += known(dense.at<cv::Vec2f>(y, x));
            }
            // The matcher leaves a band of three pixels without a match, here columns 0 to 2 and
            // 197 to 199 and the same for rows. The mask must be 0 there even where the dense
            // field has filled in a vector.
            if (x < 3 || y < 3 || x >= truth.cols - 3 || y >= truth.rows - 3) {
                EXPECT_EQ(valid.at<uchar>(y, x), 0) << "the unmatched band at " << x << "," << y;
            }
        }
    // At least a tenth of the pixels must really leave the target. Without this, a change to the
    // demo pair could leave the shares below resting on almost nothing.
    ASSERT_GT(leaving, truth.total() / 10);
    EXPECT_GT(leavingUnknown, 0.9 * leaving);
    EXPECT_GT(stayingKnown, 0.99 * staying);
}

TEST(CliResults, DenseFieldsOfATargetOfAnotherShapeAndOfASingleLevel)
{
    ScratchDir dir("results-shapes");
    makePair(dir.file("pair"), "--width 200 --height 150 --angle 10");
    // The target turned a quarter clockwise: 150 x 200, a target position (x, y) of the
    // original is (149 - y, x) in it.
    const cv::Mat target = cv::imread(dir.file("pair/target.png"), cv::IMREAD_COLOR);
    cv::Mat turned;
    cv::rotate(target, turned, cv::ROTATE_90_CLOCKWISE);
    ASSERT_TRUE(cv::imwrite(dir.file("pair/turned.png"), turned));
    const CommandResult run = runIn(
        dir.path(), brindle("pair/source.png pair/turned.png --seed 2 --no-wait --export --pictures none --out r"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const cv::Mat truth = cv::readOpticalFlow(dir.file("pair/truth.flo"));
    const cv::Mat dense = cv::readOpticalFlow(dir.file("r/dense.flo"));
    ASSERT_EQ(dense.size(), truth.size());
    int scored = 0, close = 0;
    for (int y = 0; y < truth.rows; ++y)
        for (int x = 0; x < truth.cols; ++x) {
            const cv::Vec2f t = truth.at<cv::Vec2f>(y, x), d = dense.at<cv::Vec2f>(y, x);
            if (!known(t)) continue;
            ++scored;
            // Carries the true target into the turned image. A pixel whose target was (10, 20) in
            // the original is expected at (149 - 20, 10) = (129, 10). The 149 is the original's
            // height less one and must follow the pair's size.
            const float tx = 149 - (y + t[1]), ty = x + t[0];
            // An unknown dense vector counts as a miss: the pixel is already in `scored`, and
            // `known` is tested before the distance. Leaving gaps therefore cannot raise the
            // share.
            close += known(d) && std::hypot(x + d[0] - tx, y + d[1] - ty) <= 3;
        }
    EXPECT_GT(close, 0.9 * scored);

    // Images whose smaller side is at most 64 have no finer level: the seeds' mask comes
    // from the one level, searched once, and may give too few seeds; then the dense
    // field is the raw one, with a warning.
    makePair(dir.file("small"), "--width 60 --height 50 --angle 20");
    const CommandResult small = runIn(
        dir.path(), brindle("small/source.png small/target.png --seed 2 --no-wait --export --pictures none --out s"));
    ASSERT_EQ(small.exitCode, 0) << small.err;
    const nlohmann::json json = nlohmann::json::parse(readFile(dir.file("s/run.json")));
    EXPECT_EQ(json["levels"], 0);
    const int seeds = json["denseSeeds"];
    EXPECT_GE(seeds, 0);
    // Compares two truth values, so the warning is tested both ways: with 2 seeds it must appear,
    // with 3 it must not. The test holds whichever number of seeds the run ends up with.
    EXPECT_EQ(seeds < 3, small.err.find("reliable seeds for the dense field; it is the raw field") != std::string::npos)
        << small.err;
    EXPECT_TRUE(fileExists(dir.file("s/dense.flo")));
}

TEST(CliResults, DenseFieldOfFewSeedsWhateverTheThreadsPicturesAndFileNames)
{
    // Single levels of about 60 pixels whose densification has fewer seeds than the
    // interpolator's 64 neighbours: the dense field is the same bytes with one or two
    // threads, with or without pictures, and with other file names.
    struct Case {
        std::string size, seed, maxSide;
    };
    const std::vector<Case> pairs = {{"--width 96 --height 80", "5", "48"}, {"--width 160 --height 120", "1", "62"}};
    for (const auto& [size, seed, maxSide] : pairs) {
        SCOPED_TRACE(size);
        ScratchDir dir("results-few-seeds");
        makePair(dir.file("pair"), size);
        fs::create_directories(dir.file("other place"));
        fs::copy_file(dir.file("pair/source.png"), dir.file("other place/it's the source.png"));
        fs::copy_file(dir.file("pair/target.png"), dir.file("other place/target.png"));
        const std::string named = "pair/source.png pair/target.png";
        // The first path contains an apostrophe, which would end a plain single-quoted string, so
        // it goes through `shellQuote`. The second has only a space, and single quotes are enough.
        const std::string renamed = shellQuote("other place/it's the source.png") + " 'other place/target.png'";
        // The first run is the reference for the two after it. The second changes threads and
        // pictures; the third also changes the file names.
        const std::vector<std::pair<std::string, std::string>> runs = {{named, "--threads 1 --pictures none"},
                                                                       {named, "--threads 2 --pictures all"},
                                                                       {renamed, "--threads 2 --pictures final"}};
        std::string firstField, firstFlow, firstSeeds;
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(runs[i].second);
            const std::string out = "r" + std::to_string(i);
            const CommandResult run = runIn(dir.path(), brindle(runs[i].first + " --accurate --max-side " + maxSide + " --seed " +
                                                                seed + " --no-wait --export --out " + out + " " +
                                                                runs[i].second));
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const std::string json = readFile(dir.file(out + "/run.json"));
            // Cuts the text from the key up to the next comma, for example "denseSeeds": 17. It
            // relies on the single space after the colon and on another key following this one in
            // run.json.
            const size_t at = json.find("\"denseSeeds\": ");
            ASSERT_NE(at, std::string::npos);
            const std::string seeds = json.substr(at, json.find(',', at) - at);
            const std::string field = readFile(dir.file(out + "/dense.tiff"));
            const std::string flow = readFile(dir.file(out + "/dense.flo"));
            if (i == 0) {
                const int count = std::stoi(seeds.substr(seeds.find(' ') + 1));
                // Guards the case itself. Below 3 seeds the dense field would be the raw one, and
                // from 64 on the interpolator would have all its neighbours; either way the
                // comparison would no longer cover what it is for.
                EXPECT_GE(count, 3);
                EXPECT_LT(count, 64);
                firstField = field, firstFlow = flow, firstSeeds = seeds;
                continue;
            }
            EXPECT_EQ(seeds, firstSeeds);
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary files when
            // they differ.
            EXPECT_TRUE(field == firstField) << "dense.tiff differs";
            EXPECT_TRUE(flow == firstFlow) << "dense.flo differs";
        }
    }
}

TEST(CliResults, FieldsInTheInputPixelsOfATargetOfAnotherSize)
{
    ScratchDir dir("results-input");
    makePair(dir.file("pair"), "--width 200 --height 150 --angle 15 --scale 1.1");
    // The target as a 1.5 times larger file: brindle shrinks it back to 200 x 150,
    // or, keeping the relative scale, shrinks both by one factor.
    const cv::Mat target = cv::imread(dir.file("pair/target.png"), cv::IMREAD_COLOR);
    cv::Mat larger;
    cv::resize(target, larger, cv::Size(300, 225), 0, 0, cv::INTER_CUBIC);
    ASSERT_TRUE(cv::imwrite(dir.file("pair/larger.png"), larger));
    struct Case {
        std::string options;
        double sourceFactor, targetFactor;
        double scale;  // matched scale factor in the normalised images
    };
    // Without options the source keeps its size and the target shrinks by 200 / 300 = 2/3, so the
    // pair's own scale of 1.1 remains. With the scale kept, the longest side of 300 is brought to
    // 240, both images shrink by 0.8, and the matched scale becomes 1.1 * 1.5 = 1.65.
    const std::vector<Case> cases = {
        {"", 1.0, 2.0 / 3.0, 1.1},
        {"--keep-scale --max-side 240", 0.8, 0.8, 1.65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Both cases write into the same folder r, so everything read from it must be read before
        // the next turn of the loop.
        const CommandResult run = runIn(dir.path(), brindle("pair/source.png pair/larger.png --seed 5 --no-wait --export "
                                                            "--pictures none --out r " + c.options));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const nlohmann::json json = nlohmann::json::parse(readFile(dir.file("r/run.json")));
        EXPECT_NEAR(json["sourceFactor"].get<double>(), c.sourceFactor, 1e-9);
        EXPECT_NEAR(json["targetFactor"].get<double>(), c.targetFactor, 1e-9);
        EXPECT_EQ(json["keepScale"].get<int>(), c.options.empty() ? 0 : 1);

        // Truth in the larger file's pixels: t' = (t + 0.5) * 1.5 - 0.5.
        const cv::Mat truth = cv::readOpticalFlow(dir.file("pair/truth.flo"));
        const cv::Mat input = cv::readOpticalFlow(dir.file("r/field_input.flo"));
        const cv::Mat denseInput = cv::readOpticalFlow(dir.file("r/dense_input.flo"));
        const cv::Mat normalised = cv::readOpticalFlow(dir.file("r/field.flo"));
        ASSERT_EQ(input.size(), truth.size());
        ASSERT_EQ(denseInput.size(), truth.size());
        std::vector<double> inputErrors, denseErrors, normalisedErrors;
        for (int y = 0; y < truth.rows; ++y)
            for (int x = 0; x < truth.cols; ++x) {
                const cv::Vec2f t = truth.at<cv::Vec2f>(y, x), f = input.at<cv::Vec2f>(y, x),
                                d = denseInput.at<cv::Vec2f>(y, x);
                if (!known(t)) continue;
                // The halves are there because pixel coordinates name pixel centres, while
                // resizing scales from the image's corner. A target at column 100 lies at 100.5 *
                // 1.5 - 0.5 = 150.25 in the larger file, not at 150.
                const double tx = (x + t[0] + 0.5) * 1.5 - 0.5, ty = (y + t[1] + 0.5) * 1.5 - 0.5;
                // Scored before the raw vector is tested, since the dense field can have a vector
                // where the raw field has none.
                if (known(d)) denseErrors.push_back(std::hypot(x + d[0] - tx, y + d[1] - ty));
                if (!known(f)) continue;
                inputErrors.push_back(std::hypot(x + f[0] - tx, y + f[1] - ty));
                // The normalised field read as if it were in the files' pixels.
                const int nx = std::min(normalised.cols - 1, x), ny = std::min(normalised.rows - 1, y);
                // In the second case the normalised source is only 160 x 120, so columns up to 199
                // are clamped to 159 to stay inside it.
                const cv::Vec2f n = normalised.at<cv::Vec2f>(ny, nx);
                if (known(n)) normalisedErrors.push_back(std::hypot(x + n[0] - tx, y + n[1] - ty));
            }
        ASSERT_GT(inputErrors.size(), truth.total() / 2);
        ASSERT_GT(denseErrors.size(), truth.total() / 2);
        EXPECT_LT(median(inputErrors), 1.0);
        EXPECT_LT(median(denseErrors), 1.0);
        // Shows that the errors above can tell the two kinds of pixels apart. In the first case a
        // correct normalised target at column 100 belongs at 150.25 in the file, about 50 pixels
        // away.
        EXPECT_GT(median(normalisedErrors), 10.0);  // the normalised field is in other pixels

        // The matched scale: the relative scale of the normalised images.
        std::vector<double> scales;
        const cv::Mat field = cv::imread(dir.file("r/field.tiff"), cv::IMREAD_UNCHANGED);
        for (int y = 0; y < field.rows; ++y)
            for (int x = 0; x < field.cols; ++x) {
                const cv::Vec4f e = field.at<cv::Vec4f>(y, x);
                // The table runs geometrically from 0.33 at index 0 to 3 at index 100. Index 55
                // gives about 1.11 and index 73 about 1.65, the scales the two cases expect.
                // Unmatched pixels have no finite index and are left out.
                if (std::isfinite(e[2]))  // the documented table of scale indices
                    scales.push_back(std::exp(std::log(0.33) + std::log(3.0 / 0.33) * std::floor(e[2]) / 100));
            }
        ASSERT_FALSE(scales.empty());
        // Ten percent is 0.11 for the first case and 0.165 for the second, too little for either
        // to pass with the other's scale.
        EXPECT_NEAR(median(scales), c.scale, 0.1 * c.scale);
    }
}

TEST(CliResults, ListFileMessagesAndWarnings)
{
    ScratchDir dir("results-messages");
    makePair(dir.file("pair"), "--width 60 --height 50");
    struct Case {
        std::string name;
        std::string list;  // after the two paths
        int exitCode;
        std::string message;  // on standard error
    };
    // The numbers come in the order x0, x1, y0, y1, so each of the bad second values must be
    // reported as x1. The last case expects an empty message, which `find` locates in any text, so
    // there only the exit code decides.
    const std::vector<Case> cases = {
        {"exponent", "0 1e1 0 10\n", 1, "x1 is \"1e1\", not a whole number"},
        {"extra token", "0 10 0 10 5\n", 1, "\"5\" after y1"},
        {"decimal", "0 10.5 0 10\n", 1, "x1 is \"10.5\""},
        {"four integers", "0 10 0 10\n", 0, ""},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("list.txt"), "pair/source.png\npair/target.png\n" + c.list);
        const CommandResult run = runIn(dir.path(), brindle("--list list.txt --seed 1 --no-wait --out o"));
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << "\n" << run.err;
    }
    // A byte order mark before the first path is dropped.
    writeFile(dir.file("bom.txt"), "\xEF\xBB\xBFpair/source.png\npair/target.png\n0 10 0 10\n");
    // If the mark stayed, it would become part of the first path and no such file would exist. In
    // the literal above, the last hex escape ends at the p of "pair"; a path starting with a digit
    // or a letter from a to f would need the literal split in two.
    EXPECT_EQ(runIn(dir.path(), brindle("--list bom.txt --seed 1 --no-wait --out b")).exitCode, 0);

    // A missing image: one line, ours.
    const CommandResult missing = runIn(dir.path(), brindle("pair/source.png absent.png --no-wait --out m"));
    EXPECT_EQ(missing.exitCode, 1);
    // All of standard error is compared, so an additional line, such as a warning from OpenCV's
    // own reader, fails the test.
    EXPECT_EQ(missing.err, "brindle: cannot read the target image \"absent.png\": no such file\n");
}

TEST(CliResults, TheAccurateModeWarnsByItsCertainty)
{
    // A well matched rotation, whose mask is sparse, does not warn; two unrelated
    // noise images do; the classic mode writes no certainty.
    ScratchDir dir("results-certain");
    makePair(dir.file("pair"), "--width 200 --height 150 --angle 135");
    cv::Mat noise(150, 200, CV_8UC3);
    cv::RNG rng(5);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    ASSERT_TRUE(cv::imwrite(dir.file("a.png"), noise));
    // The same generator runs on, so the second picture differs from the first while both stay the
    // same from run to run. The first must be written before this call, which overwrites the
    // matrix.
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    ASSERT_TRUE(cv::imwrite(dir.file("b.png"), noise));
    // The first two cases name no mode and still expect a certainty file; only the last asks for
    // the classic mode. Each argument string must end with the output folder, because the loop
    // takes the last word as its name.
    const struct {
        const char* name;
        std::string arguments;
        bool warns, certainty;
    } cases[] = {
        {"rotation, accurate", "pair/source.png pair/target.png --out r", false, true},
        {"unrelated, accurate", "a.png b.png --out n", true, true},
        {"rotation, classic", "pair/source.png pair/target.png --classic --out c", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult run =
            runIn(dir.path(), brindle(c.arguments + " --seed 1 --no-wait --export --pictures none"));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Compared with the expected value rather than only searched for, so an unwanted warning
        // on the rotation fails as much as a missing one on the noise.
        EXPECT_EQ(run.err.find("brindle: warning: few reliable matches") != std::string::npos, c.warns) << run.err;
        const std::string out = dir.file(c.arguments.substr(c.arguments.rfind(' ') + 1));
        EXPECT_EQ(fileExists(out + "/certainty.tiff"), c.certainty);
    }
}

TEST(CliResults, FewReliablePixelsAreAWarningThatSuggestsTheAccurateMode)
{
    ScratchDir dir("results-few");
    makePair(dir.file("pair"), "--width 200 --height 150 --angle 135");
    const CommandResult run = runIn(
        dir.path(), brindle("pair/source.png pair/target.png --classic --seed 1 --no-wait --export --out r"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("brindle: warning: few reliable matches"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--accurate"), std::string::npos) << run.err;
    const nlohmann::json json = nlohmann::json::parse(readFile(dir.file("r/run.json")));
    // The record must start with the message itself: position 0 means that the "brindle: warning:
    // " put before it on standard error is not stored in run.json.
    bool recorded = false;
    for (const auto& warning : json["warnings"])
        recorded = recorded || warning.get<std::string>().find("few reliable matches") == 0;
    EXPECT_TRUE(recorded);
}

// run.json read back by a strict JSON parser: paths with quotes, a backslash, an
// apostrophe, letters beyond ASCII and a byte that is no UTF-8 at all, and a warning
// with an apostrophe, all as the run had them (the stray byte as U+FFFD).
TEST(CliResults, RunJsonIsJsonWhateverThePathsAndWarningsHold)
{
    ScratchDir dir("results-json");
    makePair(dir.file("pair"), "--width 200 --height 150 --angle 135");  // few reliable matches
    const std::string folder = "it's a \"quoted\" \\ folder";
    fs::create_directories(dir.file(folder));
    const std::string source = folder + "/Quelle \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.png";  // é, 日本
    // The byte 0xFF occurs in no valid UTF-8 text. The file system must accept it in a name, as
    // Linux file systems commonly do, or the copy below throws.
    const std::string target = folder + "/target \xFF.png";
    fs::copy_file(dir.file("pair/source.png"), dir.file(source));
    fs::copy_file(dir.file("pair/target.png"), dir.file(target));
    const CommandResult run = runIn(dir.path(), brindle(shellQuote(source) + " " + shellQuote(target) +
                                                        " --classic --seed 1 --no-wait --export --pictures none --out r"));
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // The ordered variant keeps keys as they stand in the file. The plain nlohmann::json sorts
    // them by name, and the check of their order at the end would be meaningless.
    nlohmann::ordered_json json;
    ASSERT_NO_THROW(json = nlohmann::ordered_json::parse(readFile(dir.file("r/run.json")))) << readFile(dir.file("r/run.json"));
    EXPECT_EQ(json["sourcePath"], source);
    // The three bytes EF BF BD are U+FFFD in UTF-8, standing in for the single stray byte.
    // Everything around it must be unchanged.
    EXPECT_EQ(json["targetPath"], folder + "/target \xEF\xBF\xBD.png");
    EXPECT_TRUE(json["region"].is_null());
    bool apostrophe = false;
    for (const auto& warning : json["warnings"])
        apostrophe = apostrophe || warning.get<std::string>().find("the finest level's pixels") != std::string::npos;
    EXPECT_TRUE(apostrophe) << json["warnings"];

    // Every key of the record, in its order.
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    const std::vector<std::string> expected = {
        "program",      "version",        "sourcePath",     "targetPath",   "sourceLoaded",  "targetLoaded",
        "sourceNormalised", "targetNormalised", "sourceFactor", "targetFactor", "region",     "levels",
        "seed",         "steerGradients", "keepScale", "parameters",     "levelRecords", "stages",        "totalSeconds",
        "reliablePixels", "basisPoints",  "densify",        "denseSeeds",   "denseSeconds",  "warnings"};
    // Equality of the whole lists means that a key added, removed or moved fails here, so a change
    // to the record needs the same change in this list. Only top-level keys are compared, not
    // those inside nested objects.
    EXPECT_EQ(keys, expected);
}
