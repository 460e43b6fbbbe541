// The search written the straightforward way: every pass, pixel and candidate in
// the matcher's order, with the same random draws, each candidate's distance taken
// by straightPatchDistance. The matcher's searchNNF must agree with it bit for bit.
#pragma once

#include "straight_distance.h"

#include "matcher/glibc_random.h"
#include "matcher/patch_match.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brindle {

inline PatchCoe straightEntry(const cv::Mat& field, int x, int y)
{
    const cv::Vec4f e = field.at<cv::Vec4f>(y, x);
    // The field stores the indices as floats, so they are cast back here, while the position keeps
    // its fraction.
    return PatchCoe{e[0], e[1], static_cast<int>(e[2]), static_cast<int>(e[3])};
}

// Gives each pixel whose whole patch lies inside the source its distance under the current field;
// the border of half a patch stays 0. The bound of 0 turns the early stop off, so these are full,
// capped counts.
inline void straightANND(const PatchMatch& pm, const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                         cv::Mat& distances)
{
    distances = cv::Mat::zeros(source.rows, source.cols, CV_32F);
    const int h = pm.halfPatch();
    for (int x = h; x < source.cols - h; ++x)
        for (int y = h; y < source.rows - h; ++y)
            distances.at<float>(y, x) =
                static_cast<float>(straightPatchDistance(pm, source, x, y, target, straightEntry(field, x, y), 0));
}

// `maxRadius` is the matcher's, already clamped to the target's larger side.
inline void straightSearch(const PatchMatch& pm, int maxRadius, const cv::Mat& source, const cv::Mat& target,
                           cv::Mat& field, cv::Mat& distances, float edgeThre, GlibcRandom& random,
                           cv::Mat& direction)
{
    // Records which kind of candidate last improved each pixel: 0 none, 1 the horizontal
    // neighbour, 2 the vertical neighbour, 3 a random draw. It is cleared per call, not per pass.
    direction = cv::Mat::zeros(source.rows, source.cols, CV_8U);
    std::vector<cv::Mat> planes;
    cv::split(source, planes);
    cv::Mat dxL, dyL, absX, absY, edges;
    // Edge strength is half of |dx| plus half of |dy| on channel 0, each first limited to 255.
    // Slopes of 40 and -20 give 30.
    cv::Sobel(planes[0], dxL, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::convertScaleAbs(dxL, absX, 1, 0);
    cv::Sobel(planes[0], dyL, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::convertScaleAbs(dyL, absY, 1, 0);
    cv::addWeighted(absX, 0.5, absY, 0.5, 0, edges);

    const int h = pm.halfPatch();
    const int W = source.cols, H = source.rows, tw = target.cols, th = target.rows;
    for (int pass = 0; pass < pm.options().iterations; ++pass) {
        // Four passes cover the four scan directions: both forward, both backward, columns forward
        // with rows backward, then the reverse. dx and dy point back to the neighbour the current
        // pass has just visited.
        const int mode = pass % 4;
        const bool colsForward = (mode == 0 || mode == 2);
        const bool rowsForward = (mode == 0 || mode == 3);
        const int dx = colsForward ? -1 : 1, dy = rowsForward ? -1 : 1;
        for (int yi = 0, y = rowsForward ? h : H - h - 1; yi < H - 2 * h; ++yi, y += rowsForward ? 1 : -1) {
            for (int xi = 0, x = colsForward ? h : W - h - 1; xi < W - 2 * h; ++xi, x += colsForward ? 1 : -1) {
                PatchCoe best = straightEntry(field, x, y);
                double cost = distances.at<float>(y, x);
                // Nothing can beat a cost of 0. Skipping also leaves the random generator
                // untouched, so this test affects the draws of all later pixels.
                if (cost == 0) continue;
                uchar code = direction.at<uchar>(y, x);
                auto tryCandidate = [&](const PatchCoe& c, uchar newCode) {
                    // The current cost is the bound, so a losing candidate may return a partial
                    // count, which is still above the cost. Ties keep the existing match.
                    const double d = straightPatchDistance(pm, source, x, y, target, c, cost);
                    if (d < cost) {
                        best = c;
                        cost = d;
                        code = newCode;
                    }
                };
                auto propagate = [&](const PatchCoe& c, uchar newCode) {
                    // A candidate within one pixel of the best on both axes, with equal scale and
                    // angle, is not worth measuring. The comparison uses the best so far, which
                    // the horizontal candidate may already have replaced.
                    if (std::fabs(c.x - best.x) > 1 || std::fabs(c.y - best.y) > 1 ||
                        c.scaleIndex != best.scaleIndex || c.angleIndex != best.angleIndex)
                        tryCandidate(c, newCode);
                };
                // At the start of a line the neighbour lies in the border, where no distance is
                // computed, so the field must hold usable entries there too.
                if (x + dx < W) {
                    const PatchCoe n = straightEntry(field, x + dx, y);
                    const TargetCoe t = pm.transformPatch(n);
                    // One source pixel to the right moves the match by (A, -B), and this pixel is
                    // -dx away from its neighbour. With dx = -1, A = 1 and B = 0, a neighbour
                    // matched at x = 50 proposes 51.
                    propagate(PatchCoe{n.x - t.A * dx, n.y + t.B * dx, n.scaleIndex, n.angleIndex}, 1);
                }
                if (y + dy < H) {
                    const PatchCoe n = straightEntry(field, x, y + dy);
                    const TargetCoe t = pm.transformPatch(n);
                    // The same step down a column, where one source pixel moves the match by (B,
                    // A).
                    propagate(PatchCoe{n.x - t.B * dy, n.y - t.A * dy, n.scaleIndex, n.angleIndex}, 2);
                }
                if (static_cast<float>(edges.at<uchar>(y, x)) > edgeThre) {
                    for (int w = maxRadius; w > pm.options().minRadius; w = roundHalfUp(w * pm.options().radiusRatio)) {
                        // Scale and angle ranges shrink with the radius, in integer steps whose
                        // order matters: 5 scales at w = 50 of 100 give 250 / 100 = 2, then 1
                        // either side.
                        const int rs = (pm.options().scales * w / maxRadius) / 2;
                        const int ra = (pm.options().angles * w / maxRadius) / 2;
                        for (int sample = 0; sample < pm.options().samplesPerRadius; ++sample) {
                            // The window is rebuilt for every sample because an accepted one moves
                            // its centre. Upper ends are exclusive: best.x = 10.6 with w = 4 gives
                            // 6 and 15, so draws fall on 6 to 14.
                            const int xmin = static_cast<int>(std::max(best.x - w, 0.0));
                            const int xmax = static_cast<int>(std::min(best.x + w + 1, tw - 1.0));
                            const int ymin = static_cast<int>(std::max(best.y - w, 0.0));
                            const int ymax = static_cast<int>(std::min(best.y + w + 1, th - 1.0));
                            const int smin = std::max(best.scaleIndex - rs, 0);
                            const int smax = std::min(best.scaleIndex + rs + 1, pm.options().scales);
                            const int amin = std::max(best.angleIndex - ra, 0);
                            const int amax = std::min(best.angleIndex + ra + 1, pm.options().angles);
                            PatchCoe c;
                            // The draws must stay in the order x, y, scale, angle to follow the
                            // matcher's random sequence.
                            c.x = std::min(xmin + random.next() % (xmax - xmin), tw - 1);
                            c.y = std::min(ymin + random.next() % (ymax - ymin), th - 1);
                            c.scaleIndex = std::min(smin + random.next() % (smax - smin), pm.options().scales - 1);
                            c.angleIndex = std::min(amin + random.next() % (amax - amin), pm.options().angles - 1);
                            // A repeat of the best is dropped only after its four draws are spent,
                            // which keeps the sequence in step.
                            if (c.x == best.x && c.y == best.y && c.scaleIndex == best.scaleIndex &&
                                c.angleIndex == best.angleIndex)
                                continue;
                            tryCandidate(c, 3);
                        }
                    }
                }
                // Written back at once, so the next pixels of this same pass can propagate from
                // it. The position is rounded to float only here.
                field.at<cv::Vec4f>(y, x) = cv::Vec4f(static_cast<float>(best.x), static_cast<float>(best.y),
                                                      static_cast<float>(best.scaleIndex),
                                                      static_cast<float>(best.angleIndex));
                distances.at<float>(y, x) = static_cast<float>(cost);
                direction.at<uchar>(y, x) = code;
            }
        }
    }
}

}  // namespace brindle
