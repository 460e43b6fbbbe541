// The run: set-up, coarse-to-fine matching, per-level result images, the
// region-of-interest smoothing and the closing lines.
//
// The coarsest level is matched from a random field; every finer level starts from
// the previous level's field, enlarged bicubically, and searches again with an edge
// threshold that grows per level and a search radius of 10 / level scale pixels.
// After each finer level the field is turned into pictures (reconstruction, reverse
// mappings, superpixel-guided refinement with its reliability mask), and at the
// finest level the field is smoothed inside the region of interest by two
// thin-plate splines fitted to the reliable pixels.
//
// Every console line ends with a flush; every step is ordered as the random
// sequence requires, so that one seed and one pair always give the same run.

#include "driver/run.h"

#include "driver/exports.h"
#include "driver/input_list.h"
#include "driver/roi_smoothing.h"
#include "driver/run_record.h"
#include "matcher/patch_match.h"
#include "superpixels/slic.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Millisecond counter truncated to 32 bits; only differences (mod 2^32) are used.
std::uint32_t milliseconds()
{
    // A steady clock is not moved by changes of the system time, so differences cannot jump with
    // it.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

double secondsSince(std::uint32_t start)
{
    // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 4 gives 10, that
    // is 0.01 seconds. A span beyond 2^32 ms, about 49.7 days, would come out too short.
    const std::uint32_t elapsed = milliseconds() - start;
    return elapsed / 1000.0;
}

void fail(const std::string& message) { std::cerr << "brindle: " << message << std::endl; }

// Width first, then height.
std::string sizeText(const cv::Mat& image)
{
    return std::to_string(image.cols) + " x " + std::to_string(image.rows);
}

// Writes an image; a picture that cannot be written is skipped, the run goes on.
void writeImage(const std::string& path, const cv::Mat& image)
{
    try {
        cv::imwrite(path, image);
    } catch (const cv::Exception&) {
    }
}

// Clears the outer `band` rows and columns of a distance field.
void clearBorderBand(cv::Mat& distances, int band)
{
    // Needs at least `band` rows and columns, or the row and column indices leave the matrix. The
    // 7-pixel minimum checked for the coarsest level covers the band of 3 used here.
    for (int d = 0; d < band; ++d) {
        distances.row(d).setTo(0);
        distances.row(distances.rows - 1 - d).setTo(0);
        distances.col(d).setTo(0);
        distances.col(distances.cols - 1 - d).setTo(0);
    }
}

double averageError(const cv::Mat& distances, int patchSize, int channels)
{
    // The mean runs over the whole matrix, including the border band that was set to zero, which
    // pulls it down a little. Dividing by the patch area and the channels gives a figure per
    // sample: with 7-pixel patches and 3 channels, a mean of 14700 becomes 100 and the result 10.
    const double m = cv::mean(distances)[0];
    return std::sqrt(m / patchSize / patchSize / channels);
}

// Size that a bicubic resize by `factor` produces.
cv::Size scaledSize(const cv::Mat& image, double factor)
{
    // cvRound sends exact halves to the even neighbour: 125 columns at 0.5 give 62, not 63.
    return cv::Size(cvRound(image.cols * factor), cvRound(image.rows * factor));
}

}  // namespace

// Returns 0 on success and 1 on failure. Bad input ends the run before any matching; a failed
// export is noted in the status, and the closing lines still follow. The steps share `anns2t`, the
// field, which each level refines in place for the next.
int runBrindle(const RunSettings& settings)
{
    std::cout << "Brindle version 3.0" << std::endl;
    std::cout << "Load Parameters" << std::endl;

    // Run parameters.
    const float pyramidFactor = 2.0f;
    const int nScales = 100;
    const int nAngles = 360;
    const double minAngle = 0.0;
    const double maxAngle = 360.0;
    const double minScale = 0.33;
    const double maxScale = 3.0;
    const int patchSize = 7;
    int iterations = 0;
    const int minRadius = 1;
    const int maxRadius = 5000;
    const double radiusRatio = 0.5;
    const int samplesPerRadius = 1;
    const int colourNorm = 200;  // superpixels: a colour difference of 200 weighs one grid interval

    // Filled in as the values become known, and read by writeExports at the end when an export is
    // asked for.
    RunRecord record;
    record.version = BRINDLE_VERSION;
    record.steerGradients = settings.steerGradients;
    record.parameters = {{"pyramidFactor", pyramidFactor}, {"nScales", nScales},
                         {"nAngles", nAngles},             {"minAngle", minAngle},
                         {"maxAngle", maxAngle},           {"minScale", minScale},
                         {"maxScale", maxScale},           {"patchSize", patchSize},
                         {"minRadius", minRadius},         {"maxRadius", maxRadius},
                         {"radiusRatio", radiusRatio},     {"samplesPerRadius", samplesPerRadius},
                         {"reliabilityThreshold", kReliableMask},
                         {"regularization", kSplineRegularization},
                         {"sampleRatio", kBasisSampleRatio},
                         {"colourNorm", colourNorm}};

    // Where the outputs go.
    std::string prefix;
    // An empty folder leaves `prefix` empty, so file names resolve against the working directory.
    if (!settings.outDir.empty()) {
        std::error_code ec;
        // The error code is not examined: the test file written next shows whether the folder
        // exists and takes files, which is what the run depends on.
        std::filesystem::create_directories(settings.outDir, ec);
        const std::string probe = (std::filesystem::path(settings.outDir) / ".brindle-write-test").string();
        FILE* f = std::fopen(probe.c_str(), "wb");
        if (f == nullptr) {
            fail("cannot create or write the output folder \"" + settings.outDir + "\"");
            return 1;
        }
        std::fclose(f);
        std::remove(probe.c_str());
        // Appending an empty path adds the separator, "out" becoming "out/", so that prefix +
        // "NNF0.bmp" is a complete path.
        prefix = (std::filesystem::path(settings.outDir) / "").string();
    }

    // The pair and the region of interest.
    InputList list;
    // A source path selects the direct pair; the list file is then not opened at all.
    if (!settings.sourcePath.empty()) {
        list.sourcePath = settings.sourcePath;
        list.targetPath = settings.targetPath;
    } else {
        std::string error;
        // "sets/pair.txt" gives "sets". A bare file name has no parent and gives an empty string,
        // for which readInputList leaves relative paths alone.
        const std::string baseDir =
            settings.pathsRelativeToList
                ? std::filesystem::path(settings.listPath).parent_path().string()
                : std::string();
        if (!readInputList(settings.listPath, baseDir, list, error)) {
            fail(error);
            return 1;
        }
    }
    cv::Mat srcImg = cv::imread(list.sourcePath, cv::IMREAD_COLOR);
    // imread reports a missing or undecodable file by an empty matrix, not by an exception.
    if (srcImg.empty()) {
        fail("cannot read the source image \"" + list.sourcePath + "\"");
        return 1;
    }
    cv::Mat trgImg = cv::imread(list.targetPath, cv::IMREAD_COLOR);
    if (trgImg.empty()) {
        fail("cannot read the target image \"" + list.targetPath + "\"");
        return 1;
    }

    record.sourcePath = list.sourcePath;
    record.targetPath = list.targetPath;
    // Taken before the resizes below, which replace both images; the normalised sizes are recorded
    // separately later.
    record.sourceLoaded = srcImg.size();
    record.targetLoaded = trgImg.size();

    // Common size: the image with the longer longest side is shrunk to the other's.
    const int Mt = std::max(trgImg.cols, trgImg.rows);
    const int Ms = std::max(srcImg.cols, srcImg.rows);
    // Above 1 the target is the longer one, below 1 the source. Sides of 1000 (source) and 800
    // (target) give 0.8, and the source shrinks to 800; at exactly 1 both stay.
    const float r = static_cast<float>(Mt) / static_cast<float>(Ms);
    // These keep the headers of the images as loaded, so the message below can quote the original
    // sizes even when the second shrink is the one that fails.
    const cv::Mat srcLoaded = srcImg, trgLoaded = trgImg;
    auto resizeBy = [&](cv::Mat& image, float factor, const char* which) {
        // Checked beforehand because cv::resize throws on an empty result. A 1000 x 1 image at 0.4
        // would get cvRound(0.4) = 0 rows.
        const cv::Size size = scaledSize(image, factor);
        if (size.width < 1 || size.height < 1) {
            fail("images too small: the " + std::string(which) + " image (" + sizeText(srcLoaded) +
                 " source, " + sizeText(trgLoaded) + " target) would shrink to nothing");
            return false;
        }
        cv::resize(image, image, cv::Size(), factor, factor, cv::INTER_CUBIC);
        return true;
    };
    if (r < 1) {
        if (!resizeBy(srcImg, r, "source")) return 1;
    } else if (r > 1) {
        if (!resizeBy(trgImg, 1.0f / r, "target")) return 1;
    }
    const int M = std::max(srcImg.cols, srcImg.rows);
    // The longest sides agree by now up to rounding, so one factor serves both images and keeps
    // their proportion to each other. Smaller images are not enlarged.
    if (M > 512) {
        const float f = static_cast<float>(512.0 / M);
        if (!resizeBy(srcImg, f, "source") || !resizeBy(trgImg, f, "target")) return 1;
    }

    // Region of interest, in pixels of the normalised source.
    int in_ROI[4];
    // An explicit region comes first. A direct pair without one gets the whole normalised source,
    // which is why this waits until the resizes are done.
    if (settings.roi) {
        for (int i = 0; i < 4; ++i) in_ROI[i] = (*settings.roi)[i];
    } else if (!settings.sourcePath.empty()) {
        in_ROI[0] = 0;
        in_ROI[1] = srcImg.cols;
        in_ROI[2] = 0;
        in_ROI[3] = srcImg.rows;
    } else {
        for (int i = 0; i < 4; ++i) in_ROI[i] = list.roi[i];
    }
    // Tested before clipping, which could turn a reversed region into an empty one and hide the
    // mistake. Equal ends are allowed and mean an empty region.
    if (in_ROI[0] > in_ROI[1] || in_ROI[2] > in_ROI[3]) {
        fail("impossible region of interest " + std::to_string(in_ROI[0]) + " " +
             std::to_string(in_ROI[1]) + " " + std::to_string(in_ROI[2]) + " " +
             std::to_string(in_ROI[3]) + ": x0 must not exceed x1 nor y0 exceed y1");
        return 1;
    }
    {
        // The upper ends are exclusive, so x1 may equal the width and y1 the height. On a
        // 512-pixel-wide source an x1 of 700 becomes 512; smoothRegion asserts exactly these
        // limits.
        const int limit[4] = {srcImg.cols, srcImg.cols, srcImg.rows, srcImg.rows};
        bool clipped = false;
        for (int i = 0; i < 4; ++i) {
            const int v = std::min(std::max(in_ROI[i], 0), limit[i]);
            clipped = clipped || v != in_ROI[i];
            in_ROI[i] = v;
        }
        if (clipped) {
            const std::string warning = "the region of interest reaches outside the " + sizeText(srcImg) +
                                        " source; clipped to x " + std::to_string(in_ROI[0]) + ".." +
                                        std::to_string(in_ROI[1]) + ", y " + std::to_string(in_ROI[2]) +
                                        ".." + std::to_string(in_ROI[3]);
            std::cerr << "brindle: warning: " << warning << std::endl;
            record.warnings.push_back(warning);
        }
        record.sourceSize = srcImg.size();
        record.targetSize = trgImg.size();
        for (int i = 0; i < 4; ++i) record.roi[i] = in_ROI[i];
    }

    // Pyramid plan.
    float m = static_cast<float>(std::min(trgImg.cols, trgImg.rows));
    int L = 0;
    // Halves the target's shorter side until it is at most 64: 384 goes to 192, 96 and 48, so L is
    // 3. The source has no say in it.
    while (m > 64.0) {
        ++L;
        m = m / pyramidFactor;
    }
    // The scale of the coarsest level, 1/8 for L = 3. It is doubled once per finer level and so
    // arrives at exactly 1.
    float s = static_cast<float>(1.0 / std::pow(2.0, L));
    // 4^L passes: 64 for L = 3 and one for L = 0. The finer levels use a fixed 4.
    iterations = static_cast<int>(std::pow(4.0, L));

    {
        // L follows from the target alone, so a narrow source can still fail here: at L = 3 a 512
        // x 40 source would become 64 x 5. The limit of 7 is the patch size, and both have to
        // change together.
        const cv::Size coarseSrc = scaledSize(srcImg, s), coarseTrg = scaledSize(trgImg, s);
        if (std::min({coarseSrc.width, coarseSrc.height, coarseTrg.width, coarseTrg.height}) < 7) {
            fail("images too small: the coarsest level would be " + std::to_string(coarseSrc.width) +
                 " x " + std::to_string(coarseSrc.height) + " (source) and " +
                 std::to_string(coarseTrg.width) + " x " + std::to_string(coarseTrg.height) +
                 " (target) pixels, at least 7 x 7 are needed; the normalised images are " +
                 sizeText(srcImg) + " and " + sizeText(trgImg));
            return 1;
        }
    }

    std::cout << "Iterations:\t" << L << "\tscale:\t" << s << std::endl;

    // Set-up and image loading lie before this point and are not part of the total time.
    const std::uint32_t runStart = milliseconds();

    record.levels = L;
    // The seed is settled once and passed on from the record, so a seed drawn from the clock is
    // recorded as well.
    record.seed = settings.seed ? *settings.seed : PatchMatch::clockSeed();
    PatchMatch patchMatch(nScales, nAngles, minAngle, maxAngle, minScale, maxScale, patchSize,
                          iterations, minRadius, maxRadius, radiusRatio, samplesPerRadius, record.seed);
    // Takes the scale limits before the angle limits, the reverse of the constructor's order. All
    // four are doubles, so a mix-up would compile.
    patchMatch.initTables(minScale, maxScale, minAngle, maxAngle);
    patchMatch.setOutputPrefix(prefix);
    patchMatch.setSteerGradients(settings.steerGradients);

    // Coarsest level images.
    float sigma = std::pow(std::sqrt(2.0f), static_cast<float>(L));
    // The kernel size must be odd for GaussianBlur; a power of two plus one is. For L = 3 sigma is
    // about 2.83, b is 16 and k is 17; for L = 0 they are 1, 2 and 3.
    float b = std::pow(2.0f, static_cast<float>(L + 1));
    int k = static_cast<int>(b + 1);
    cv::Mat srcImg_, trgImg_, srcImgf, trgImgf;
    cv::GaussianBlur(srcImg, srcImg_, cv::Size(k, k), sigma, sigma);
    cv::resize(srcImg_, srcImg_, cv::Size(), s, s, cv::INTER_CUBIC);
    cv::GaussianBlur(trgImg, trgImg_, cv::Size(k, k), sigma, sigma);
    cv::resize(trgImg_, trgImg_, cv::Size(), s, s, cv::INTER_CUBIC);
    patchMatch.computeFeatures(srcImg_, srcImgf);
    patchMatch.computeFeatures(trgImg_, trgImgf);
    float edgeThre = 0.0f;
    cv::Mat mask(srcImg.rows, srcImg.cols, CV_8U, cv::Scalar(1));

    // Half a patch, 3 pixels: a patch centred closer to the edge than this would reach outside the
    // image.
    const int band = patchSize / 2;
    cv::Mat anns2t, annds2t, NNF, reconImg;

    // Coarsest level.
    std::cout << "Level:\t" << 0 << "\tIterations:\t" << iterations << std::endl;
    std::uint32_t levelStart = milliseconds();
    // The order matters: the starting field comes first, then its distances, which the search
    // takes together with the field. Each step draws on the one before.
    patchMatch.initializeNNF(srcImgf, trgImgf, anns2t);
    patchMatch.computeANND(srcImgf, trgImgf, anns2t, annds2t);
    patchMatch.searchNNF(srcImgf, trgImgf, anns2t, annds2t, edgeThre);
    LevelRecord coarsest;
    coarsest.seconds = secondsSince(levelStart);
    std::cout << "Time Elapse:" << coarsest.seconds << "\ts" << std::endl;
    patchMatch.visualizeNNF(anns2t, srcImgf, trgImgf, NNF);
    writeImage(prefix + "NNF0.bmp", NNF);
    // Done after the search, which has received the untouched distances; the average below is
    // taken with the band at zero.
    clearBorderBand(annds2t, band);
    coarsest.averageError = averageError(annds2t, patchSize, srcImgf.channels());
    std::cout << "Average Error:\t" << coarsest.averageError << std::endl;
    record.levelRecords.push_back(coarsest);
    std::cout << std::endl;

    // Finer levels.
    for (int n = 1; n <= L; ++n) {
        levelStart = milliseconds();
        iterations = 4;
        std::cout << "Level:\t" << n << "\tIterations:\t" << iterations << std::endl;
        patchMatch.setIterations(iterations);
        // Has to run while trgImgf still belongs to the previous level. Its counterpart
        // denormalizeNNF follows once trgImgf is the new level's, so the field passes from one
        // target size to the other in between.
        patchMatch.normalizeNNF(anns2t, trgImgf);
        s = s * pyramidFactor;
        sigma = static_cast<float>(sigma / std::sqrt(2.0));
        if (n < L) {
            cv::resize(anns2t, anns2t, cv::Size(), pyramidFactor, pyramidFactor, cv::INTER_CUBIC);
            // Together with sigma this narrows the blur as the levels get finer: for L = 3 the
            // kernel goes from 17 to 9 and then 5. Each blur starts from the full-size image, not
            // from the previous level's picture.
            b = b / 2;
            k = static_cast<int>(b + 1);
            cv::GaussianBlur(srcImg, srcImg_, cv::Size(k, k), sigma, sigma);
            // Exactly twice the previous size, as for the field, instead of the full size times s.
            // Rounding could otherwise leave image and field one pixel apart.
            cv::resize(srcImg_, srcImg_, cv::Size(srcImgf.cols * 2, srcImgf.rows * 2), 0, 0, cv::INTER_CUBIC);
            cv::GaussianBlur(trgImg, trgImg_, cv::Size(k, k), sigma, sigma);
            cv::resize(trgImg_, trgImg_, cv::Size(trgImgf.cols * 2, trgImgf.rows * 2), 0, 0, cv::INTER_CUBIC);
            patchMatch.computeFeatures(srcImg_, srcImgf);
            patchMatch.computeFeatures(trgImg_, trgImgf);
        } else {
            // Doubling need not end at the full size: a width of 502 at L = 3 starts at 63 and
            // would reach 504. The last step therefore names the source's size.
            cv::resize(anns2t, anns2t, srcImg.size(), 0, 0, cv::INTER_CUBIC);
            patchMatch.computeFeatures(srcImg, srcImgf);
            patchMatch.computeFeatures(trgImg, trgImgf);
            // The finest level uses the images without blur. The assignment shares the pixels with
            // srcImg, so writing into srcImg_ from here on would change both.
            srcImg_ = srcImg;
            trgImg_ = trgImg;
        }
        patchMatch.denormalizeNNF(anns2t, trgImgf);
        cv::Mat annds2t_;
        patchMatch.computeANND(srcImgf, trgImgf, anns2t, annds2t_);
        // The step itself grows with the level: the threshold is 20, 60 and 120 at levels 1, 2 and
        // 3.
        edgeThre = edgeThre + 20 * n;
        std::cout << "Edge Thre:\t" << edgeThre << std::endl;
        // s is already this level's scale. For L = 3 the radius is 40, 20 and finally 10 pixels,
        // replacing the 5000 the coarsest level was built with.
        patchMatch.setMaxRadius(static_cast<int>(10 / s));
        patchMatch.searchNNF(srcImgf, trgImgf, anns2t, annds2t_, edgeThre);
        clearBorderBand(annds2t_, band);
        LevelRecord levelRecord;
        levelRecord.level = n;
        levelRecord.edgeThreshold = edgeThre;
        levelRecord.averageError = averageError(annds2t_, patchSize, srcImgf.channels());
        std::cout << "Average Error:\t" << levelRecord.averageError << std::endl;
        // Covers resizing, features, search and error; the pictures written below are left out.
        levelRecord.seconds = secondsSince(levelStart);
        std::cout << "Time Elapse:" << levelRecord.seconds << "\ts" << std::endl;
        record.levelRecords.push_back(levelRecord);
        patchMatch.visualizeNNF(anns2t, srcImgf, trgImgf, NNF);
        writeImage(prefix + "NNF" + std::to_string(n) + ".bmp", NNF);
        // Doubling makes small distances easier to see; in the 8-bit file those of 128 and more
        // come out white.
        writeImage(prefix + "Errors2t" + std::to_string(n) + ".bmp", annds2t_ * 2.0);

        // Per-level result images.
        const std::string level = std::to_string(n);
        patchMatch.reconstructImage(anns2t, annds2t_, srcImg_, trgImg_, reconImg);
        if (n == L)
            cv::rectangle(reconImg, cv::Point(in_ROI[0], in_ROI[2]), cv::Point(in_ROI[1], in_ROI[3]),
                          cv::Scalar(0, 0, 255), 1, cv::LINE_8, 0);
        writeImage(prefix + "output" + level + ".bmp", reconImg);
        writeImage(prefix + "srcImg" + level + ".bmp", srcImg_);
        writeImage(prefix + "trgImg" + level + ".bmp", trgImg_);
        cv::Mat newANN, newANND, newANN_, newANND_;
        // The first call turns the field round to run from target to source; the second takes that
        // result with the two images swapped and turns it back. Both serve the pictures alone and
        // leave the matching untouched.
        patchMatch.reverseNNF(anns2t, annds2t_, srcImgf, trgImgf, newANN, newANND, NNF);
        writeImage(prefix + "NNF_s2t" + level + ".bmp", NNF);
        patchMatch.reverseNNF(newANN, newANND, trgImgf, srcImgf, newANN_, newANND_, NNF);
        writeImage(prefix + "NNF_s2tb" + level + ".bmp", NNF);
        std::cout << std::endl;

        {
            // About one superpixel per 100 pixels of this level, and at least 30. A 512 x 384
            // source gives q = 1966, hence 122, 491 and 1966 superpixels at scales 1/4, 1/2 and 1.
            const int q = (srcImg.rows * srcImg.cols) / 100;
            const float v = q * s * s;
            const int K = v < 30 ? 30 : static_cast<int>(v);
            cv::Mat srcImglab;
            cv::cvtColor(srcImg_, srcImglab, cv::COLOR_BGR2Lab);
            Slic slics2t;
            slics2t.segment(srcImglab, K, colourNorm);
            // The refinement works on a copy, so the next level and the spline smoothing start
            // from the searched field. What carries over to them from this block is the mask.
            cv::Mat SPANNs2t = anns2t.clone();
            patchMatch.refineNNFBySuperpixels(srcImgf, trgImgf, SPANNs2t, slics2t, mask);
            patchMatch.visualizeNNF(SPANNs2t, srcImgf, trgImgf, NNF);
            writeImage(prefix + "RNNFs2t" + level + ".bmp", NNF);
            patchMatch.reconstructImage(SPANNs2t, annds2t, srcImg_, trgImg_, reconImg);
            writeImage(prefix + "Routputs2t" + level + ".bmp", reconImg);
            // paintBoundaries is given a three-byte colour, so the picture is brought to 8 bits
            // first. The colour is in blue, green, red order: the outlines are red.
            NNF.convertTo(NNF, CV_8U, 1, 0);
            slics2t.paintBoundaries(NNF, cv::Vec3b(0, 0, 255));
            writeImage(prefix + "contours_s2t" + level + ".bmp", NNF);
            // A deep copy, because NNF is drawn anew below for the smoothed field.
            if (n == L) record.contours = NNF.clone();
            writeImage(prefix + "Mask_s2t" + level + ".bmp", mask);
        }

        if (n == L) {
            // Changes anns2t in place, so the picture, the reconstruction and the export below
            // show the smoothed field. It asserts that mask and field have the same size and
            // returns the count of reliable pixels, before the sampling of basis points.
            record.controlPoints = smoothRegion(anns2t, mask, in_ROI);
            const int x0 = in_ROI[0], x1 = in_ROI[1], y0 = in_ROI[2], y1 = in_ROI[3];
            patchMatch.reconstructImage(anns2t, annds2t_, srcImg_, trgImg_, reconImg);
            cv::rectangle(reconImg, cv::Point(x0, y0), cv::Point(x1, y1), cv::Scalar(0, 0, 255), 1,
                          cv::LINE_8, 0);
            patchMatch.visualizeNNF(anns2t, srcImgf, trgImgf, NNF);
            writeImage(prefix + "NNF" + level + "_.bmp", NNF);
            writeImage(prefix + "output_" + level + ".bmp", reconImg);
        }
    }

    // Read before the export, whose time is not part of the total.
    const std::uint32_t runEnd = milliseconds();
    const double totalSeconds = static_cast<std::uint32_t>(runEnd - runStart) / 1000.0;

    int status = 0;
    if (settings.exportResults) {
        // Numeric results and the summary picture; nothing here touches the random
        // sequence, and the console report stays as it is.
        if (L == 0) patchMatch.reconstructImage(anns2t, annds2t, srcImg_, trgImg_, reconImg);
        record.totalSeconds = totalSeconds;
        // With L = 0 this is the coarsest level's field, unsmoothed; otherwise it is the finest
        // level's after smoothing.
        record.field = anns2t;
        record.source = srcImg;
        record.target = trgImg;
        record.reconstruction = reconImg;
        record.fieldPicture = NNF;
        // With L = 0 no refinement has run and the mask still holds its initial ones, so it is
        // left out of the record.
        if (L > 0) record.mask = mask;
        std::string error;
        if (!writeExports(record, prefix, error)) {
            fail(error);
            // The run still prints its closing lines and, if asked, waits for the key; the failure
            // shows in the exit status.
            status = 1;
        }
    }

    std::cout << "Finished Patch Matching!" << std::endl;
    std::cout << "Time Elapse:" << totalSeconds << "\ts" << std::endl;
    std::cout << "Finish!" << std::endl;
    // Reads one character, so on a terminal it takes Enter. It also returns at the end of input,
    // and a closed standard input does not hold up the run.
    if (settings.waitForKey) std::cin.get();
    return status;
}
