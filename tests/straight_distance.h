// The patch distance written the straightforward way: all P x P samples of both
// patches on all five channels, then the 128 tests. The matcher's lazy version must
// agree with it bit for bit; tests compare them and the benchmark times both.
#pragma once

#include "matcher/patch_match.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brindle {

// `steerSign` -1 rotates steered gradients the wrong way (for tests of the sign).
inline double straightPatchDistance(const PatchMatch& pm, const cv::Mat& S, int x, int y,
                                    const cv::Mat& T, const PatchCoe& m, double bound,
                                    int steerSign = 1)
{
    const int P = pm.options().patchSize, h = pm.halfPatch();
    const double s = pm.table().scale(m.scaleIndex);
    // Half the patch's diagonal after scaling, since a rotated corner can reach that far along
    // either axis, plus half a pixel. With h = 4 and s = 1 it is about 6.16.
    const double rho = s * std::sqrt(2.0) * h + 0.5;
    // A patch that might leave the target is refused before any pixel is read, at a cost of all
    // the tests. That is above the cap applied at the end (128 against 85).
    if (roundHalfUp(m.x + rho) >= T.cols || roundHalfUp(m.y + rho) >= T.rows ||
        roundHalfUp(m.x - rho) < 0 || roundHalfUp(m.y - rho) < 0)
        return pm.randomTests().rows;
    const TargetCoe tc = pm.transformPatch(m);
    cv::Mat src(P * P, 5, CV_32F), trg(P * P, 5, CV_32F);
    // The position is built up by repeated addition, (A, -B) per column and (B, A) per row.
    // Computing it afresh from k and l could round differently and break the bitwise agreement.
    double rowX = tc.x0, rowY = tc.y0;
    int n = 0;
    for (int k = 0; k < P; ++k) {
        double X = rowX, Y = rowY;
        for (int l = 0; l < P; ++l, ++n) {
            const float* sp = S.ptr<float>(y - h + k) + (x - h + l) * 5;
            const double fx = std::floor(X), fy = std::floor(Y);
            // Bilinear weights: X = 10.25 gives 0.75 and 0.25, and a whole X gives 1 and 0, though
            // the neighbour at ix + 1 is still read.
            const double wx0 = fx + 1 - X, wx1 = X - fx, wy0 = fy + 1 - Y, wy1 = Y - fy;
            const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
            for (int c = 0; c < 5; ++c) {
                src.at<float>(n, c) = sp[c];
                const double v = static_cast<double>(T.ptr<float>(iy)[ix * 5 + c]) * wy0 * wx0 +
                                 static_cast<double>(T.ptr<float>(iy)[(ix + 1) * 5 + c]) * wy0 * wx1 +
                                 static_cast<double>(T.ptr<float>(iy + 1)[ix * 5 + c]) * wy1 * wx0 +
                                 static_cast<double>(T.ptr<float>(iy + 1)[(ix + 1) * 5 + c]) * wy1 * wx1;
                trg.at<float>(n, c) = static_cast<float>(v);
            }
            if (pm.steersGradients()) {
                const float cs = pm.table().cosine(m.angleIndex);
                const float sn = steerSign * pm.table().sine(m.angleIndex);
                // Both components are copied first because the next line overwrites channel 3,
                // which channel 4 still needs.
                const float ix3 = trg.at<float>(n, 3), iy4 = trg.at<float>(n, 4);
                trg.at<float>(n, 3) = ix3 * cs - iy4 * sn;
                trg.at<float>(n, 4) = ix3 * sn + iy4 * cs;
            }
            X += tc.A;
            Y -= tc.B;
        }
        rowX += tc.B;
        rowY += tc.A;
    }
    int counter = 0;
    for (int i = 0; i < pm.randomTests().rows; ++i) {
        const uchar* t = pm.randomTests().ptr<uchar>(i);
        const int p = t[0], q = t[1], c = t[3];
        const float off = static_cast<float>(t[2]);
        const bool a = src.at<float>(q, c) + off > src.at<float>(p, c);
        const bool b = trg.at<float>(q, c) + off > trg.at<float>(p, c);
        if (a != b) {
            ++counter;
            // The count stops once it passes the bound: with bound 10, the eleventh difference
            // returns 11. A bound of 0 counts to the end.
            if (bound > 0 && counter > bound) return counter;
        }
    }
    return std::min(pm.randomTests().rows * 2 / 3, counter);
}

}  // namespace brindle
