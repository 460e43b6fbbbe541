// The thin-plate kernel U(r) = r^2 ln r and a table of its values for integer pixels.
//
// The program's control, basis and query points are integer pixel coordinates stored
// as floats. Then dx * dx + dy * dy, computed in double from the floats, is an exact
// integer, and U(sqrt(dx^2 + dy^2)) depends on |dx| and |dy| alone. The table holds it
// for every |dx|, |dy| within the points' extent: one log per entry instead of one per
// pair of points, and the neighbouring pixels of a query row read neighbouring entries.
// An entry is computed by the very expression the direct path uses, from the same
// double squared distance, so both give the same bits.
#pragma once

#include "platform/parallel.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace brindle {

// r^2 ln r, and exactly 0 at r = 0.
inline double thinPlateKernel(double r)
{
    if (r == 0.0) {
        return 0.0;
    }
    return r * r * std::log(r);
}

// Euclidean distance in the (x, y) plane, in double precision from float coordinates.
inline double planeDistance(float ax, float ay, float bx, float by)
{
    const double dx = static_cast<double>(ax) - static_cast<double>(bx);
    const double dy = static_cast<double>(ay) - static_cast<double>(by);
    return std::sqrt(dx * dx + dy * dy);
}

// Where the kernel values come from: a table when the points allow it and it pays,
// else the direct computation; or always the direct computation (tests compare both).
enum class KernelSource { Fastest, Direct };

// A table entry is 8 bytes at most: 2^23 entries keep it within 64 MB.
constexpr std::int64_t kMaxKernelTableEntries = std::int64_t(1) << 23;

// The extent of two point sets together in integer pixels: every |dx| and |dy|
// between a point of one and a point of the other is below width and height.
struct PixelExtent {
    int width = 0;
    int height = 0;
    bool integral = false;  // false: some coordinate is not an integer, or the extent is too large

    std::int64_t entries() const { return std::int64_t(width) * height; }
};

// The extent of `a` and `b` (N x 3 CV_32F rows, x and y in columns 0 and 1).
inline PixelExtent pixelExtent(const cv::Mat& a, const cv::Mat& b)
{
    float low[2] = {0.0f, 0.0f};
    float high[2] = {0.0f, 0.0f};
    bool any = false;
    for (const cv::Mat* points : {&a, &b}) {
        for (int i = 0; i < points->rows; ++i) {
            const float* p = points->ptr<float>(i);
            for (int c = 0; c < 2; ++c) {
                // Integers well inside int32, so that differences and squares stay exact.
                if (!(std::fabs(p[c]) <= 1048576.0f) || p[c] != std::floor(p[c])) {
                    return PixelExtent();
                }
                low[c] = any ? std::min(low[c], p[c]) : p[c];
                high[c] = any ? std::max(high[c], p[c]) : p[c];
            }
            any = true;
        }
    }
    PixelExtent extent;
    extent.width = static_cast<int>(high[0] - low[0]) + 1;
    extent.height = static_cast<int>(high[1] - low[1]) + 1;
    extent.integral = extent.entries() <= kMaxKernelTableEntries;
    return extent;
}

// Whether `lookups` kernel values are worth a table over `extent`: each entry costs
// about one lookup's worth of direct computation.
inline bool kernelTablePays(const PixelExtent& extent, std::int64_t lookups)
{
    return extent.integral && lookups > extent.entries();
}

// Whether consecutive points (of the first few thousand) differ in y more often than
// in x, as in the region smoothing's walk down the columns of a region. A table whose
// rows run along that axis lets neighbouring points read neighbouring entries.
inline bool pointsRunAlongY(const cv::Mat& points)
{
    int xSteps = 0, ySteps = 0;
    for (int d = 1; d < std::min(points.rows, 4096); ++d) {
        const float* previous = points.ptr<float>(d - 1);
        const float* p = points.ptr<float>(d);
        xSteps += p[0] != previous[0];
        ySteps += p[1] != previous[1];
    }
    return ySteps > xSteps;
}

// Value(U(sqrt(dx^2 + dy^2))) for every offset within a PixelExtent: float for the
// entries of the linear system, double for evaluation. Its rows run along x, or along
// y when `alongY`; at(along, across) takes the offsets along and across the rows.
template <class Value>
class KernelTable {
public:
    KernelTable() = default;

    KernelTable(const PixelExtent& extent, bool alongY, int threads)
        : values_(new Value[extent.entries()]), width_(alongY ? extent.height : extent.width)
    {
        const int rows = alongY ? extent.width : extent.height;
        runOnThreads(threads, [&](int t) {
            std::int64_t begin = 0, end = 0;
            shareOf(rows, t, threads, begin, end);
            for (std::int64_t across = begin; across < end; ++across) {
                Value* row = values_.get() + across * width_;
                for (std::int64_t along = 0; along < width_; ++along) {
                    const double squared = static_cast<double>(along * along + across * across);
                    row[along] = static_cast<Value>(thinPlateKernel(std::sqrt(squared)));
                }
            }
        });
    }

    bool empty() const { return values_ == nullptr; }
    int width() const { return width_; }  // entries per row
    const Value* data() const { return values_.get(); }

    Value at(int along, int across) const
    {
        return values_[std::abs(across) * static_cast<std::int64_t>(width_) + std::abs(along)];
    }

private:
    std::unique_ptr<Value[]> values_;
    int width_ = 0;
};

}  // namespace brindle
