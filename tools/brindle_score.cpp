// brindle-score: compares a correspondence field with a ground-truth field.
//
//   brindle-score FIELD.flo TRUTH.flo [--mask MASK.png] [--certainty CERTAINTY.tiff]
//
// Both fields are Middlebury .flo files of equal size. A pixel is scored when the
// truth is known there (|u| and |v| finite and <= 1e9), the field gives a value
// there (likewise finite and <= 1e9; brindle marks pixels it did not match with the
// unknown value), and, with --mask, the mask (read as grey) is non-zero. The
// end-point error of a pixel is the length of the difference of the two
// displacement vectors. "covered" is the fraction of the pixels with a known truth
// (inside the mask) that the field gives; multiply a within-N fraction by it for the
// fraction of all such pixels.
//
// With --certainty (brindle's certainty.tiff, one float channel of the same size),
// the scored pixels at certainty 0.5 or above are counted too: "sure" is their
// fraction, "sureRight" the fraction of them within 3 px, "sureRecall" the fraction
// of the pixels within 3 px that they hold.
//
// Output: human-readable lines, then one line for scripts:
//   score valid=<count> mean=<mean> median=<median> within1=<f1> within3=<f3> within5=<f5> covered=<c>
//         [sure=<s> sureRight=<p> sureRecall=<r>]
// Exit status: 0 scored, 1 unreadable input / size mismatch / nothing to score,
// 2 usage error.

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/video.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr double kUnknownLimit = 1e9;

void printUsage(std::ostream& out)
{
    out << "Usage: brindle-score FIELD.flo TRUTH.flo [--mask MASK.png] [--certainty CERTAINTY.tiff]\n"
           "Scores a correspondence field against a ground-truth field (.flo files).\n"
           "  --mask MASK.png  score only pixels where the mask (grey) is non-zero\n"
           "  --certainty CERTAINTY.tiff  also count the scored pixels at certainty >= 0.5\n"
           "                   and how many of them are within 3 px (sure, sureRight, sureRecall)\n"
           "Prints the mean and median end-point error and the fractions of scored\n"
           "pixels within 1, 3 and 5 pixels, then a line\n"
           "  score valid=N mean=M median=D within1=F1 within3=F3 within5=F5\n";
}

bool readFlow(const std::string& path, cv::Mat2f& flow)
{
    cv::Mat loaded;
    try {
        loaded = cv::readOpticalFlow(path);
    } catch (const cv::Exception&) {
        loaded.release();
    }
    if (loaded.empty() || loaded.type() != CV_32FC2) {
        std::cerr << "brindle-score: cannot read flow file '" << path << "'\n";
        return false;
    }
    flow = loaded;
    return true;
}

double median(std::vector<double> values)
{
    const size_t n = values.size();
    const size_t upper = n / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(upper), values.end());
    const double high = values[upper];
    if (n % 2 != 0) return high;
    const double low = *std::max_element(values.begin(), values.begin() + static_cast<long>(upper));
    return 0.5 * (low + high);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    std::string maskPath, certaintyPath;
    bool haveMask = false, haveCertainty = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(std::cout);
            return 0;
        }
        if (arg == "--mask") {
            if (i + 1 >= argc || haveMask) {
                std::cerr << "brindle-score: --mask needs one file name\n";
                printUsage(std::cerr);
                return 2;
            }
            maskPath = argv[++i];
            haveMask = true;
        } else if (arg == "--certainty") {
            if (i + 1 >= argc || haveCertainty) {
                std::cerr << "brindle-score: --certainty needs one file name\n";
                printUsage(std::cerr);
                return 2;
            }
            certaintyPath = argv[++i];
            haveCertainty = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::cerr << "brindle-score: unknown option '" << arg << "'\n";
            printUsage(std::cerr);
            return 2;
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) {
        std::cerr << "brindle-score: expected a field and a truth file\n";
        printUsage(std::cerr);
        return 2;
    }
    const std::string& fieldPath = files[0];
    const std::string& truthPath = files[1];

    cv::Mat2f field, truth;
    if (!readFlow(fieldPath, field) || !readFlow(truthPath, truth)) return 1;
    if (field.size() != truth.size()) {
        std::cerr << "brindle-score: '" << fieldPath << "' is " << field.cols << "x" << field.rows << " but '"
                  << truthPath << "' is " << truth.cols << "x" << truth.rows << "\n";
        return 1;
    }
    cv::Mat1b mask;
    if (haveMask) {
        try {
            mask = cv::imread(maskPath, cv::IMREAD_GRAYSCALE);
        } catch (const cv::Exception&) {
            mask.release();
        }
        if (mask.empty()) {
            std::cerr << "brindle-score: cannot read mask '" << maskPath << "'\n";
            return 1;
        }
        if (mask.size() != truth.size()) {
            std::cerr << "brindle-score: mask '" << maskPath << "' is " << mask.cols << "x" << mask.rows
                      << " but '" << truthPath << "' is " << truth.cols << "x" << truth.rows << "\n";
            return 1;
        }
    }

    cv::Mat certainty;
    if (haveCertainty) {
        try {
            certainty = cv::imread(certaintyPath, cv::IMREAD_UNCHANGED);
        } catch (const cv::Exception&) {
            certainty.release();
        }
        if (certainty.empty() || certainty.type() != CV_32F) {
            std::cerr << "brindle-score: cannot read certainty '" << certaintyPath
                      << "' (one 32-bit float channel)\n";
            return 1;
        }
        if (certainty.size() != truth.size()) {
            std::cerr << "brindle-score: certainty '" << certaintyPath << "' is " << certainty.cols << "x"
                      << certainty.rows << " but '" << truthPath << "' is " << truth.cols << "x" << truth.rows << "\n";
            return 1;
        }
    }

    std::vector<double> errors;
    size_t sure = 0, sureRight = 0;
    errors.reserve(static_cast<size_t>(truth.total()));
    size_t known = 0;
    for (int y = 0; y < truth.rows; ++y) {
        for (int x = 0; x < truth.cols; ++x) {
            const cv::Vec2f t = truth(y, x);
            const cv::Vec2f f = field(y, x);
            if (!std::isfinite(t[0]) || !std::isfinite(t[1])) continue;
            if (std::fabs(t[0]) > kUnknownLimit || std::fabs(t[1]) > kUnknownLimit) continue;
            if (haveMask && mask(y, x) == 0) continue;
            ++known;
            if (!std::isfinite(f[0]) || !std::isfinite(f[1])) continue;
            if (std::fabs(f[0]) > kUnknownLimit || std::fabs(f[1]) > kUnknownLimit) continue;
            const double du = static_cast<double>(f[0]) - static_cast<double>(t[0]);
            const double dv = static_cast<double>(f[1]) - static_cast<double>(t[1]);
            errors.push_back(std::sqrt(du * du + dv * dv));
            if (haveCertainty && certainty.at<float>(y, x) >= 0.5f) {
                ++sure;
                sureRight += errors.back() <= 3.0;
            }
        }
    }
    if (errors.empty()) {
        std::cerr << "brindle-score: no valid pixels to score\n";
        return 1;
    }

    const size_t count = errors.size();
    double sum = 0.0;
    size_t within1 = 0, within3 = 0, within5 = 0;
    for (double e : errors) {
        sum += e;
        if (e <= 1.0) ++within1;
        if (e <= 3.0) ++within3;
        if (e <= 5.0) ++within5;
    }
    const double mean = sum / static_cast<double>(count);
    const double med = median(errors);
    const double n = static_cast<double>(count);
    const double f1 = static_cast<double>(within1) / n;
    const double f3 = static_cast<double>(within3) / n;
    const double f5 = static_cast<double>(within5) / n;

    std::printf("valid pixels:        %zu of %zu\n", count, static_cast<size_t>(truth.total()));
    std::printf("mean EPE:            %.4f px\n", mean);
    std::printf("median EPE:          %.4f px\n", med);
    std::printf("EPE <= 1 px:         %.2f %%\n", 100.0 * f1);
    std::printf("EPE <= 3 px:         %.2f %%\n", 100.0 * f3);
    std::printf("EPE <= 5 px:         %.2f %%\n", 100.0 * f5);
    const double covered = static_cast<double>(count) / static_cast<double>(known);
    std::printf("covered:             %.2f %% of the pixels with a known truth\n", 100.0 * covered);
    if (haveCertainty && count > 0)
        std::printf("certainty >= 0.5:    %.2f %% of the scored pixels, %.2f %% of them within 3 px\n",
                    100.0 * static_cast<double>(sure) / n,
                    sure > 0 ? 100.0 * static_cast<double>(sureRight) / static_cast<double>(sure) : 0.0);
    std::printf("score valid=%zu mean=%.6g median=%.6g within1=%.6g within3=%.6g within5=%.6g covered=%.6g", count,
                mean, med, f1, f3, f5, covered);
    if (haveCertainty) {
        const double fs = static_cast<double>(sure) / n;
        const double right = sure > 0 ? static_cast<double>(sureRight) / static_cast<double>(sure) : 0.0;
        const double recall = within3 > 0 ? static_cast<double>(sureRight) / static_cast<double>(within3) : 0.0;
        std::printf(" sure=%.6g sureRight=%.6g sureRecall=%.6g", fs, right, recall);
    }
    std::printf("\n");
    return 0;
}
