// The search: a random start field, its distances, and the PatchMatch passes.
//
// A pass visits every interior pixel once and tries, in order, the match of the
// horizontal neighbour visited just before (carried one pixel along that match's
// rotated and scaled axes), the same for the vertical neighbour, and then random
// candidates in windows of shrinking radius around the current best match, in
// position, scale and angle at once. The random search runs only where the
// source's edge strength exceeds the caller's threshold. Passes alternate their
// scan direction, so matches flow from every side. A candidate replaces the current
// match only when it is strictly better; its distance is evaluated with the current
// cost as the bound, so a losing candidate stops as soon as it is known to lose.

#include "matcher/patch_match.h"

#include "matcher/patch_distance.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brindle {

void PatchMatch::initializeNNF(const cv::Mat& source, const cv::Mat& target, cv::Mat& field,
                               GlibcRandom& random) const
{
    field = cv::Mat::zeros(source.rows, source.cols, CV_32FC4);
    const int h = halfPatch;
    for (int x = h; x < source.cols - h; ++x) {
        for (int y = h; y < source.rows - h; ++y) {
            float* e = field.ptr<float>(y) + 4 * x;
            e[0] = static_cast<float>(random.next() % target.cols);
            e[1] = static_cast<float>(random.next() % target.rows);
            e[2] = static_cast<float>(random.next() % nScales);
            e[3] = static_cast<float>(random.next() % nAngles);
        }
    }
}

void PatchMatch::computeANND(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                             cv::Mat& distances) const
{
    distances = cv::Mat::zeros(source.rows, source.cols, CV_32F);
    DistanceKernel kernel(*this, decodedTests());
    cv::Mat outcomes;
    kernel.computeSourceOutcomes(source, outcomes);
    const int h = halfPatch;
    for (int x = h; x < source.cols - h; ++x) {
        for (int y = h; y < source.rows - h; ++y) {
            kernel.setSourceOutcomes(outcomes, x, y);
            distances.at<float>(y, x) = static_cast<float>(kernel.distance(target, readEntry(field, x, y), 0));
        }
    }
}

void PatchMatch::searchNNF(const cv::Mat& source, const cv::Mat& target, cv::Mat& field, cv::Mat& distances,
                           float edgeThre, GlibcRandom& random, cv::Mat& direction)
{
    const int largerSide = std::max(target.rows, target.cols);
    if (maxRadius > largerSide) maxRadius = largerSide;

    cv::Mat Direction = cv::Mat::zeros(source.rows, source.cols, CV_8U);

    // Edge strength of the source, once per call.
    std::vector<cv::Mat> planes;
    cv::split(source, planes);
    cv::Mat dxL, dyL, I_x, I_y, IG;
    cv::Sobel(planes[0], dxL, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::convertScaleAbs(dxL, I_x, 1, 0);
    cv::Sobel(planes[0], dyL, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::convertScaleAbs(dyL, I_y, 1, 0);
    cv::addWeighted(I_x, 0.5, I_y, 0.5, 0, IG);

    DistanceKernel kernel(*this, decodedTests());
    cv::Mat outcomes;
    kernel.computeSourceOutcomes(source, outcomes);
    const int h = halfPatch;
    const int W = source.cols, H = source.rows;
    const int tw = target.cols, th = target.rows;

    auto evaluate = [&](int x, int y, const PatchCoe& candidate, double bound) {
        return kernel.distance(target, candidate, bound) * candidateWeight(field, x, y, candidate);
    };

    for (int pass = 0; pass < iterations; ++pass) {
        const int mode = pass % 4;
        const bool colsForward = (mode == 0 || mode == 2);
        const bool rowsForward = (mode == 0 || mode == 3);
        const int dx = colsForward ? -1 : 1;
        const int dy = rowsForward ? -1 : 1;
        const int xStart = colsForward ? h : W - h - 1;
        const int yStart = rowsForward ? h : H - h - 1;
        const int xStep = colsForward ? 1 : -1;
        const int yStep = rowsForward ? 1 : -1;
        const int nCols = W - 2 * h, nRows = H - 2 * h;

        for (int yi = 0, y = yStart; yi < nRows; ++yi, y += yStep) {
            for (int xi = 0, x = xStart; xi < nCols; ++xi, x += xStep) {
                PatchCoe bestCoe = readEntry(field, x, y);
                double cost = distances.at<float>(y, x) * candidateWeight(field, x, y, bestCoe);
                if (cost == 0) continue;
                uchar code = Direction.at<uchar>(y, x);
                kernel.setSourceOutcomes(outcomes, x, y);

                auto propagate = [&](const PatchCoe& candidate, uchar newCode) {
                    if (std::fabs(candidate.x - bestCoe.x) > 1 || std::fabs(candidate.y - bestCoe.y) > 1 ||
                        candidate.scaleIndex != bestCoe.scaleIndex || candidate.angleIndex != bestCoe.angleIndex) {
                        const double c = evaluate(x, y, candidate, cost);
                        if (c < cost) {
                            bestCoe = candidate;
                            cost = c;
                            code = newCode;
                        }
                    }
                };

                if (x + dx < W) {
                    const PatchCoe tempCoe_h = readEntry(field, x + dx, y);
                    const TargetCoe targetCoe = transformPatch(tempCoe_h);
                    propagate(PatchCoe{tempCoe_h.x - targetCoe.A * dx, tempCoe_h.y + targetCoe.B * dx,
                                       tempCoe_h.scaleIndex, tempCoe_h.angleIndex},
                              1);
                }
                if (y + dy < H) {
                    const PatchCoe tempCoe_v = readEntry(field, x, y + dy);
                    const TargetCoe targetCoe = transformPatch(tempCoe_v);
                    propagate(PatchCoe{tempCoe_v.x - targetCoe.B * dy, tempCoe_v.y - targetCoe.A * dy,
                                       tempCoe_v.scaleIndex, tempCoe_v.angleIndex},
                              2);
                }

                if (static_cast<float>(IG.at<uchar>(y, x)) > edgeThre) {
                    for (int w = maxRadius; w > minRadius; w = roundHalfUp(w * radiusRatio)) {
                        const int rs = (nScales * w / maxRadius) / 2;
                        const int ra = (nAngles * w / maxRadius) / 2;
                        for (int sample = 0; sample < samplesPerRadius; ++sample) {
                            const int xmin = static_cast<int>(std::max(bestCoe.x - w, 0.0));
                            const int xmax = static_cast<int>(std::min(bestCoe.x + w + 1, tw - 1.0));
                            const int ymin = static_cast<int>(std::max(bestCoe.y - w, 0.0));
                            const int ymax = static_cast<int>(std::min(bestCoe.y + w + 1, th - 1.0));
                            const int smin = std::max(bestCoe.scaleIndex - rs, 0);
                            const int smax = std::min(bestCoe.scaleIndex + rs + 1, nScales);
                            const int amin = std::max(bestCoe.angleIndex - ra, 0);
                            const int amax = std::min(bestCoe.angleIndex + ra + 1, nAngles);
                            PatchCoe tempCoe;
                            tempCoe.x = std::min(xmin + random.next() % (xmax - xmin), tw - 1);
                            tempCoe.y = std::min(ymin + random.next() % (ymax - ymin), th - 1);
                            tempCoe.scaleIndex = std::min(smin + random.next() % (smax - smin), nScales - 1);
                            tempCoe.angleIndex = std::min(amin + random.next() % (amax - amin), nAngles - 1);
                            if (tempCoe.x == bestCoe.x && tempCoe.y == bestCoe.y &&
                                tempCoe.scaleIndex == bestCoe.scaleIndex && tempCoe.angleIndex == bestCoe.angleIndex)
                                continue;
                            const double c = evaluate(x, y, tempCoe, cost);
                            if (c < cost) {
                                bestCoe = tempCoe;
                                cost = c;
                                code = 3;
                            }
                        }
                    }
                }

                float* e = field.ptr<float>(y) + 4 * x;
                e[0] = static_cast<float>(bestCoe.x);
                e[1] = static_cast<float>(bestCoe.y);
                e[2] = static_cast<float>(bestCoe.scaleIndex);
                e[3] = static_cast<float>(bestCoe.angleIndex);
                distances.at<float>(y, x) = static_cast<float>(cost);
                Direction.at<uchar>(y, x) = code;
            }
        }
    }
    direction = Direction;
}

}  // namespace brindle
