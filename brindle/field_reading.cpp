// Reading a field: physical units for its indices, where it is valid, the field
// blanked where it is not, and the field carried back to the pixels of the images as
// they were given.

#include "brindle/brindle.h"
#include "brindle/parameters.h"
#include "matcher/patch_match.h"
#include "platform/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace brindle {

namespace {

// The run's table of scales and angles, as the matcher builds it. Built once and
// never changed.
const SimilarityTable& runTable()
{
    // A function-local static is built by the first call, and later calls reuse it. Should two
    // threads arrive together, the language makes one wait until the other has finished building.
    static const SimilarityTable table(kScales, kMinScale, kMaxScale, kAngles, kMinAngle, kMaxAngle);
    return table;
}

}  // namespace

double scaleFactor(double scaleIndex)
{
    // Written as a negated range test so that NaN, which fails every comparison, also ends here.
    // The open lower bound of -1 matches the cast below, which cuts towards zero: -0.4 reads entry
    // 0 and 2.9 reads entry 2, with no blending between entries.
    if (!(scaleIndex > -1 && scaleIndex < kScales)) return std::numeric_limits<double>::quiet_NaN();
    return runTable().scale(static_cast<int>(scaleIndex));
}

double angleDegrees(double angleIndex)
{
    // The same bounds as for the scale keep the truncated index within 0 .. kAngles - 1.
    if (!(angleIndex > -1 && angleIndex < kAngles)) return std::numeric_limits<double>::quiet_NaN();
    return runTable().degrees(static_cast<int>(angleIndex));
}

// Marks with 255 the pixels at least `band` away from the field's border whose position lies in
// the target, and the rest with 0. With 10 columns and a band of 2, columns 2 to 7 can be valid; a
// band of half the width or more leaves none.
cv::Mat validMask(const cv::Mat& field, const cv::Size& target, int band)
{
    CV_Assert(field.type() == CV_32FC4);
    cv::Mat valid(field.size(), CV_8U);
    for (int y = 0; y < field.rows; ++y) {
        const cv::Vec4f* e = field.ptr<cv::Vec4f>(y);
        uchar* out = valid.ptr<uchar>(y);
        const bool rowInside = y >= band && y < field.rows - band;
        for (int x = 0; x < field.cols; ++x) {
            const bool matched = rowInside && x >= band && x < field.cols - band;
            // Both ends count as inside: in a target 100 wide, 99.0 passes and 99.2 fails. A NaN
            // position fails too.
            const bool inside = e[x][0] >= 0 && e[x][0] <= target.width - 1 && e[x][1] >= 0 &&
                                e[x][1] <= target.height - 1;
            out[x] = matched && inside ? 255 : 0;
        }
    }
    return valid;
}

// Turns channels 2 and 3, the scale and angle indices, into physical units. An index out of range
// gives NaN in its own channel only.
cv::Mat similarityOf(const cv::Mat& field)
{
    CV_Assert(field.type() == CV_32FC4);
    cv::Mat similarity(field.size(), CV_32FC2);
    for (int y = 0; y < field.rows; ++y) {
        const cv::Vec4f* e = field.ptr<cv::Vec4f>(y);
        cv::Vec2f* out = similarity.ptr<cv::Vec2f>(y);
        for (int x = 0; x < field.cols; ++x)
            out[x] = cv::Vec2f(static_cast<float>(scaleFactor(e[x][2])), static_cast<float>(angleDegrees(e[x][3])));
    }
    return similarity;
}

// Samples the field bilinearly at each input pixel's place on the normalised grid, then scales the
// blended target position up to the target as given. `field` must have the size of
// `normalisedSourceSize`, since the corners are clamped to that size.
cv::Mat positionsInInputPixels(const Result& result, const cv::Mat& field, const cv::Mat& valid)
{
    CV_Assert(field.type() == CV_32FC4 && valid.type() == CV_8U && valid.size() == field.size());
    const cv::Size in = result.sourceSize, norm = result.normalisedSourceSize;
    const double toNormX = static_cast<double>(norm.width) / in.width;
    const double toNormY = static_cast<double>(norm.height) / in.height;
    const double toInputX = static_cast<double>(result.targetSize.width) / result.normalisedTargetSize.width;
    const double toInputY = static_cast<double>(result.targetSize.height) / result.normalisedTargetSize.height;
    const float unknown = std::numeric_limits<float>::quiet_NaN();

    cv::Mat positions(in, CV_32FC2);
    for (int y = 0; y < in.height; ++y) {
        cv::Vec2f* out = positions.ptr<cv::Vec2f>(y);
        // Pixel centres: normalised u = (x + 0.5) * factor - 0.5, clamped to the grid.
        const double v = std::min(std::max((y + 0.5) * toNormY - 0.5, 0.0), norm.height - 1.0);
        // Stops one short of the last row so that y1 is a different row: with 100 rows, v = 99
        // gives y0 = 98, y1 = 99 and wy = 1. A single row gives y0 = y1 = 0 and wy = 0.
        const int y0 = std::min(static_cast<int>(v), norm.height - 2 < 0 ? 0 : norm.height - 2);
        const int y1 = std::min(y0 + 1, norm.height - 1);
        const double wy = v - y0;
        for (int x = 0; x < in.width; ++x) {
            const double u = std::min(std::max((x + 0.5) * toNormX - 0.5, 0.0), norm.width - 1.0);
            const int x0 = std::min(static_cast<int>(u), norm.width - 2 < 0 ? 0 : norm.width - 2);
            const int x1 = std::min(x0 + 1, norm.width - 1);
            const double wx = u - x0;
            const cv::Point corners[4] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
            const double weights[4] = {(1 - wx) * (1 - wy), wx * (1 - wy), (1 - wx) * wy, wx * wy};
            double tx = 0, ty = 0;
            bool known = true;
            for (int c = 0; c < 4 && known; ++c) {
                // A corner without weight must not decide: a pixel that falls exactly on a valid
                // grid point stays known even beside an invalid one.
                if (weights[c] == 0) continue;
                // One invalid corner that carries weight makes the whole pixel unknown, as its
                // position would otherwise leak into the blend.
                known = valid.at<uchar>(corners[c]) != 0;
                const cv::Vec4f& e = field.at<cv::Vec4f>(corners[c]);
                tx += weights[c] * e[0];
                ty += weights[c] * e[1];
            }
            if (!known) {
                out[x] = cv::Vec2f(unknown, unknown);
                continue;
            }
            // The inverse of the pixel-centre mapping, with the target's factors: at a factor of
            // 4, tx = 10 becomes 10.5 * 4 - 0.5 = 41.5.
            out[x] = cv::Vec2f(static_cast<float>((tx + 0.5) * toInputX - 0.5), static_cast<float>((ty + 0.5) * toInputY - 0.5));
        }
    }
    return positions;
}

cv::Mat flowInInputPixels(const Result& result, const cv::Mat& field, const cv::Mat& valid)
{
    cv::Mat flow = positionsInInputPixels(result, field, valid);
    for (int y = 0; y < flow.rows; ++y) {
        cv::Vec2f* p = flow.ptr<cv::Vec2f>(y);
        // Unknown positions are NaN and remain so after the subtraction.
        for (int x = 0; x < flow.cols; ++x) p[x] = cv::Vec2f(p[x][0] - x, p[x][1] - y);
    }
    return flow;
}

cv::Mat validOnly(const cv::Mat& values, const cv::Mat& valid)
{
    CV_Assert(values.depth() == CV_32F && valid.type() == CV_8U && valid.size() == values.size());
    // Cloned because cv::Mat copies share their pixels; blanking in place would alter the caller's
    // field.
    cv::Mat blanked = values.clone();
    blanked.setTo(cv::Scalar::all(std::numeric_limits<float>::quiet_NaN()), valid == 0);
    return blanked;
}

FieldReading readField(const Result& result, const cv::Mat& field, int band, int threads)
{
    FieldReading reading;
    // Computed before the work is shared out, because all three pieces read it. Each piece then
    // writes only its own members of `reading`, so they need no lock.
    reading.valid = validMask(field, result.normalisedTargetSize, band);
    // Three pieces of work, each alone: with two threads, the carrying back to the
    // images as given (the longest) beside the other two.
    runOnShares(std::max(1, std::min(threads, 3)), 3, [&](int, std::int64_t begin, std::int64_t end) {
        // A share can hold several pieces, hence the loop over its range.
        for (std::int64_t piece = begin; piece < end; ++piece) {
            if (piece == 0) {
                reading.inputFlow = flowInInputPixels(result, field, reading.valid);
            } else if (piece == 1) {
                cv::Mat similarity[2];
                // Blanked before the split, so that scale and angle lose the same pixels.
                cv::split(validOnly(similarityOf(field), reading.valid), similarity);
                reading.scale = similarity[0];
                reading.angle = similarity[1];
            } else {
                reading.field = validOnly(field, reading.valid);
                reading.flow = validOnly(flowOf(field), reading.valid);
            }
        }
    });
    return reading;
}

}  // namespace brindle
