// Superpixel-guided refinement of a field.
//
// A superpixel of the source is kept only if its pixels' matches agree on one
// motion: each match is a similarity transform that, applied to the superpixel's
// centre, predicts where the centre lands in the target; each prediction votes for
// a small window of target cells, and the superpixel keeps its entries if its best
// cell collects more than `agreement` times its pixel count in further votes.
// Rejected superpixels are set to zero. The mask records 255 x the agreement ratio for the
// voting pixels; it is the run's reliability mask. Superpixels are taken on the
// caller's threads, with the same result for any count.

#include "matcher/patch_match.h"

#include "platform/parallel.h"
#include "superpixels/slic.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace brindle {

namespace {
constexpr size_t kSuperpixelsPerShare = 64;  // fewer superpixels per thread are not worth starting one
// Each share has two grids of the target's size of its own (8 bytes a cell): beyond
// the first share's, they take at most this much (two shares always), so that many
// threads on a large image do not take hundreds of megabytes.
constexpr size_t kExtraShareBytes = size_t(64) << 20;
}

SuperpixelRefinement refineBySuperpixels(const cv::Mat& input, const cv::Size& target, const Slic& superpixels,
                                         const SimilarityTable& table, double agreement, int threads)
{
    const int Ws = input.cols, Hs = input.rows;
    const int Wt = target.width, Ht = target.height;
    SuperpixelRefinement out;
    cv::Mat field = input.clone();
    cv::Mat mask = cv::Mat::zeros(Hs, Ws, CV_8U);

    struct Entry {
        cv::Vec4f transform;
        float ox, oy;
    };
    const size_t nCenters = superpixels.centers.size();
    std::vector<std::vector<Entry>> members(nCenters);

    // Superpixels stand alone but for the vote density, whole counts that add up in any
    // order: each thread takes a share of them with a density of its own, and the
    // densities are summed afterwards. Each gathers its own superpixels' pixels, in
    // the same column-major order.
    const size_t shareBytes = 8 * static_cast<size_t>(Wt) * static_cast<size_t>(Ht);
    const size_t mostShares = 1 + std::max<size_t>(1, kExtraShareBytes / std::max<size_t>(shareBytes, 1));
    const int parts = static_cast<int>(std::max<size_t>(
        1, std::min({static_cast<size_t>(std::max(threads, 1)), nCenters / kSuperpixelsPerShare, mostShares})));
    std::vector<cv::Mat> votes(parts);
    runOnShares(parts, static_cast<std::int64_t>(nCenters), [&](int part, std::int64_t first, std::int64_t last) {
        for (int i = 0; i < Ws; ++i) {
            const int* column = superpixels.labels[i].data();
            for (int j = 0; j < Hs; ++j) {
                const int p = column[j];
                if (p < first || p >= last) continue;
                members[p].push_back(Entry{input.at<cv::Vec4f>(j, i), static_cast<float>(i), static_cast<float>(j)});
            }
        }
        cv::Mat& RP = votes[part];
        RP = cv::Mat::zeros(Ht, Wt, CV_32F);
        // Index of every voted target cell in the current superpixel's position list;
        // -1 where none. Reset cell by cell after each superpixel.
        cv::Mat cellIndex(Ht, Wt, CV_32S, cv::Scalar(-1));
        std::vector<cv::Point> refPosition;
        std::vector<int> refVote;  // per voted cell, its votes after the first
        std::vector<int> refLabel;

        for (size_t p = static_cast<size_t>(first); p < static_cast<size_t>(last); ++p) {
            const std::vector<Entry>& entries = members[p];
            if (entries.empty()) continue;
            const int cx = static_cast<int>(superpixels.centers[p][3]);
            const int cy = static_cast<int>(superpixels.centers[p][4]);
            refPosition.clear();
            refVote.clear();
            refLabel.assign(entries.size(), -1);

            for (size_t e = 0; e < entries.size(); ++e) {
                const cv::Vec4f& t = entries[e].transform;
                if (t[0] == 0 || t[1] == 0) continue;
                const double s = table.scale(static_cast<int>(t[2]));
                const double c = table.cosine(static_cast<int>(t[3]));
                const double sn = table.sine(static_cast<int>(t[3]));
                const double A = c * s, B = sn * s;
                const float dx = static_cast<float>(cx) - entries[e].ox;
                const float dy = static_cast<float>(cy) - entries[e].oy;
                const double X = t[0] + (A * dx + B * dy);
                const double Y = t[1] + (A * dy - B * dx);
                const int Xr = roundHalfUp(X), Yr = roundHalfUp(Y), r = roundHalfUp(s);
                for (int k = Xr - r; k < Xr + r; ++k) {
                    for (int l = Yr - r; l < Yr + r; ++l) {
                        if (k < 0 || k >= Wt - 1 || l < 0 || l >= Ht - 1) continue;
                        int& index = cellIndex.at<int>(l, k);
                        if (index >= 0) {
                            ++refVote[index];
                        } else {
                            index = static_cast<int>(refPosition.size());
                            refPosition.emplace_back(k, l);
                            refVote.push_back(0);
                        }
                        refLabel[e] = index;
                    }
                }
            }

            // The superpixel's votes go into the density cell by cell, once: whole counts
            // (far below 2^24), the same sums in any grouping.
            int mostVotes = 0;
            for (size_t i = 0; i < refPosition.size(); ++i) {
                RP.at<float>(refPosition[i].y, refPosition[i].x) += static_cast<float>(refVote[i] + 1);
                mostVotes = std::max(mostVotes, refVote[i]);
            }
            const double ratio = mostVotes / static_cast<double>(entries.size());
            const uchar maskValue = static_cast<uchar>(static_cast<int>(255 * std::min(1.0, ratio)));
            for (size_t e = 0; e < entries.size(); ++e) {
                const cv::Vec4f& t = entries[e].transform;
                if (t[0] != 0 && t[1] != 0 && refLabel[e] != -1)
                    mask.at<uchar>(static_cast<int>(entries[e].oy), static_cast<int>(entries[e].ox)) = maskValue;
            }
            if (!(ratio > agreement)) {
                for (const Entry& entry : entries)
                    field.at<cv::Vec4f>(static_cast<int>(entry.oy), static_cast<int>(entry.ox)) = cv::Vec4f(0, 0, 0, 0);
            }
            for (const cv::Point& cell : refPosition) cellIndex.at<int>(cell.y, cell.x) = -1;
        }
    });
    cv::Mat RP = votes[0];
    for (int part = 1; part < parts; ++part) RP += votes[part];

    out.field = field;
    out.mask = mask;
    out.votes = RP;
    return out;
}

}  // namespace brindle
