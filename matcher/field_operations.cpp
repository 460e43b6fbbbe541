// Field operations and pictures: carrying a field from one level to the next,
// rebuilding the source from target colours, the colour picture of a field, and
// the field inverted into the target.
//
// Upsampling: the run resizes the field bicubically between normalizedField (every
// channel as a fraction of its range) and denormalizedField (back to the new level's
// pixels and table indices, clamped). The reconstruction takes, per source pixel,
// the target colour at the top-left corner of the matched patch, voted into the
// top-left pixel of the source patch. The picture shows target x in red, target y in
// green and scale x cos(angle) in blue. The reverse mapping keeps, per target pixel,
// the best source pixel that lands on it.

#include "matcher/patch_match.h"

#include "matcher/patch_distance.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace brindle {

cv::Mat normalizedField(const cv::Mat& field, const cv::Size& target, const SimilarityTable& table)
{
    std::vector<cv::Mat> planes;
    cv::split(field, planes);
    planes[0].convertTo(planes[0], CV_32F, 1.0 / target.width);
    planes[1].convertTo(planes[1], CV_32F, 1.0 / target.height);
    planes[2].convertTo(planes[2], CV_32F, 1.0 / table.scales());
    planes[3].convertTo(planes[3], CV_32F, 1.0 / table.angles());
    cv::Mat normalized;
    cv::merge(planes, normalized);
    return normalized;
}

cv::Mat denormalizedField(const cv::Mat& normalized, const cv::Size& target, const SimilarityTable& table)
{
    std::vector<cv::Mat> planes;
    cv::split(normalized, planes);
    planes[0].convertTo(planes[0], CV_32F, target.width);
    planes[1].convertTo(planes[1], CV_32F, target.height);
    planes[2].convertTo(planes[2], CV_32F, table.scales());
    planes[3].convertTo(planes[3], CV_32F, table.angles());

    // Upper bound first (a not-a-number value takes the bound), then the lower.
    const float upper[4] = {static_cast<float>(target.width), static_cast<float>(target.height),
                            static_cast<float>(table.scales() - 1), static_cast<float>(table.angles() - 1)};
    for (int c = 0; c < 4; ++c) {
        for (int y = 0; y < normalized.rows; ++y) {
            float* row = planes[c].ptr<float>(y);
            for (int x = 0; x < normalized.cols; ++x) {
                float v = row[x];
                v = v < upper[c] ? v : upper[c];
                row[x] = v < 0.0f ? 0.0f : v;
            }
        }
    }
    cv::Mat field;
    cv::merge(planes, field);
    return field;
}

// --- Reconstruction ----------------------------------------------------------

cv::Mat reconstructImage(const cv::Mat& field, const cv::Mat& sourceImage, const cv::Mat& targetImage,
                         const SimilarityTable& table, int patchSize)
{
    cv::Mat trg;
    targetImage.convertTo(trg, CV_32FC3);
    const int W = sourceImage.cols, H = sourceImage.rows;
    const int tw = targetImage.cols, th = targetImage.rows;
    cv::Mat sum = cv::Mat::zeros(H, W, CV_64FC3);
    cv::Mat counterImg = cv::Mat::zeros(H, W, CV_8U);
    const int h = patchSize / 2;
    const int last = patchSize - 1;

    auto inside = [&](int cx, int cy) { return cx >= 0 && cx <= tw - 1 && cy >= 0 && cy <= th - 1; };

    // Row by row (each output pixel is written once, so the order changes no value):
    // the reads and writes then follow the memory.
    for (int j = h; j < H - h; ++j) {
        for (int i = h; i < W - h; ++i) {
            const TargetCoe t = transformPatch(readEntry(field, i, j), table, h);
            const int x0 = static_cast<int>(t.x0), y0 = static_cast<int>(t.y0);
            const int x1 = static_cast<int>(t.x0 + t.A * last), y1 = static_cast<int>(t.y0 - t.B * last);
            const int x2 = static_cast<int>(t.x0 + t.B * last), y2 = static_cast<int>(t.y0 + t.A * last);
            const int x3 = static_cast<int>(t.x0 + (t.A + t.B) * last);
            const int y3 = static_cast<int>(t.y0 + (t.A - t.B) * last);
            if (!inside(x0, y0) || !inside(x1, y1) || !inside(x2, y2) || !inside(x3, y3)) continue;
            const cv::Vec3f colour = trg.at<cv::Vec3f>(y0, x0);
            cv::Vec3d& acc = sum.at<cv::Vec3d>(j - h, i - h);
            for (int c = 0; c < 3; ++c) acc[c] += colour[c];
            counterImg.at<uchar>(j - h, i - h) += 1;
        }
    }

    for (int n = 0; n < H - h; ++n) {
        for (int m = 0; m < W - h; ++m) {
            cv::Vec3d& acc = sum.at<cv::Vec3d>(n, m);
            const double count = counterImg.at<uchar>(n, m);
            for (int c = 0; c < 3; ++c) acc[c] /= count;
        }
    }
    return sum;
}

// --- Pictures ----------------------------------------------------------------

cv::Mat fieldPicture(const cv::Mat& field, const cv::Size& target, const SimilarityTable& table, int halfPatch)
{
    cv::Mat tempANN;
    field.convertTo(tempANN, CV_32SC4);
    std::vector<cv::Mat> planes;
    cv::split(tempANN, planes);
    cv::Mat& X = planes[0];
    cv::Mat& Y = planes[1];
    cv::Mat& S = planes[2];
    const cv::Mat& A = planes[3];

    const int h = halfPatch;
    for (int r = h; r < field.rows - h; ++r) {
        int* scales = S.ptr<int>(r);
        const int* angles = A.ptr<int>(r);
        for (int c = h; c < field.cols - h; ++c) {
            const float product = table.scale(scales[c]) * 100.0f * table.cosine(angles[c]);
            scales[c] = static_cast<int>(product);
        }
    }

    X.convertTo(X, CV_32S, 255.0 / target.width);
    Y.convertTo(Y, CV_32S, 255.0 / target.height);
    S.convertTo(S, CV_32S, 255.0 / (table.maxScale() * 100));
    std::vector<cv::Mat> channels{S, Y, X};
    cv::Mat picture;
    cv::merge(channels, picture);
    return picture;
}

// --- Reverse mapping ---------------------------------------------------------

ReverseField reverseField(const cv::Mat& field, const cv::Mat& distances, const cv::Size& target,
                          const SimilarityTable& table, int halfPatch)
{
    cv::Mat tempANN;
    field.convertTo(tempANN, CV_32SC4);
    const int W1 = field.cols, H1 = field.rows;
    const int W2 = target.width, H2 = target.height;
    const int nScales = table.scales(), nAngles = table.angles();
    const double minAngle = table.minAngle(), maxAngle = table.maxAngle();

    cv::Mat R(H2, W2, CV_32FC4, cv::Scalar(-1, 0, 0, 0));
    cv::Mat DR(H2, W2, CV_32F, cv::Scalar(255));

    const float angleStep = static_cast<float>((maxAngle - minAngle) / nAngles);
    const double Lmin = std::log(table.minScale());
    const double Lmax = std::log(table.maxScale());
    const int h = halfPatch;

    for (int i = h; i < W1 - h; ++i) {
        for (int j = h; j < H1 - h; ++j) {
            const int* e = tempANN.ptr<int>(j) + 4 * i;
            const int x = e[0], y = e[1];
            if (x < 0 || x >= W2 || y < 0 || y >= H2) continue;
            float* r = R.ptr<float>(y) + 4 * x;
            float& dr = DR.at<float>(y, x);
            const float d = distances.at<float>(j, i);
            if (r[0] != -1 && !(dr > d)) continue;
            // The second pass can round an inverse index to nScales: keep it in the table.
            const int s = std::min(std::max(e[2], 0), nScales - 1);
            const float inverseLog = std::log(1.0f / table.scale(s));
            r[0] = static_cast<float>(i);
            r[1] = static_cast<float>(j);
            r[2] = static_cast<float>(nScales * (inverseLog - Lmin) / (Lmax - Lmin));
            r[3] = static_cast<float>(((360 - minAngle) + angleStep * static_cast<double>(e[3])) / angleStep);
            dr = d;
        }
    }

    std::vector<cv::Mat> planes_;
    cv::split(R, planes_);
    planes_[0].convertTo(planes_[0], CV_32F, 255.0 / W1);
    planes_[1].convertTo(planes_[1], CV_32F, 255.0 / H1);
    planes_[2].convertTo(planes_[2], CV_32F, 255.0 / nScales);
    std::vector<cv::Mat> channels{planes_[2], planes_[1], planes_[0]};
    ReverseField reverse;
    cv::merge(channels, reverse.picture);
    reverse.field = R;
    reverse.distances = DR;
    return reverse;
}

}  // namespace brindle
