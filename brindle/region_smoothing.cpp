/*
 * Replaces the field's x and y inside a rectangle by the values of two smooth surfaces fitted to
 * its reliable pixels. The region is flattened into point matrices, each spline picks its basis
 * and is solved, and the values it writes into its query matrix are copied back. All walks over
 * the region must keep the same order, because a row number is the only link between a query and
 * its pixel. The random draws happen before any thread starts, which keeps them in a fixed order.
 */
#include "brindle/region_smoothing.h"

#include "platform/parallel.h"
#include "spline/thin_plate_spline.h"

#include <cmath>
#include <sstream>

namespace brindle {

namespace {

// Returns null for a successful fit, so the caller can use the pointer itself as the test for a
// report line.
const char* complaint(FitStatus status)
{
    switch (status) {
    case FitStatus::TooFewPoints:
        return "Control points number is too small!";
    case FitStatus::Singular:
        return "Singular Matrix!";
    case FitStatus::Fitted:
        break;
    }
    return nullptr;
}

}  // namespace

SmoothingOutcome smoothRegion(cv::Mat& field, const cv::Mat& mask, const Region& region, GlibcRandom& random,
                              int threads)
{
    CV_Assert(field.type() == CV_32FC4 && mask.type() == CV_8U && field.size() == mask.size());
    // The upper bounds are exclusive, so x1 may equal the column count, and x0 == x1 is a valid
    // empty region.
    const int x0 = region.x0, x1 = region.x1, y0 = region.y0, y1 = region.y1;
    CV_Assert(0 <= x0 && x0 <= x1 && x1 <= field.cols && 0 <= y0 && y0 <= y1 && y1 <= field.rows);

    // Every walk over the region: columns outer, rows inner.
    int N = 0;
    // Counted first because the control matrices are allocated at their exact size. The fill loop
    // must apply the same mask test, or rows would be left unset or overrun.
    for (int x = x0; x < x1; ++x)
        for (int y = y0; y < y1; ++y)
            if (mask.at<uchar>(y, x) > kReliableMask) ++N;
    const int Q = (x1 - x0) * (y1 - y0);
    cv::Mat cpts_u(N, 3, CV_32F), cpts_v(N, 3, CV_32F);
    cv::Mat tpts_u(Q, 3, CV_32F), tpts_v(Q, 3, CV_32F);
    // Row `row` of the x and y point matrices: (x, y, field x) and (x, y, field y).
    auto setPoint = [](cv::Mat& us, cv::Mat& vs, int row, int x, int y, float fx, float fy) {
        float* u = us.ptr<float>(row);
        float* v = vs.ptr<float>(row);
        u[0] = v[0] = static_cast<float>(x);
        u[1] = v[1] = static_cast<float>(y);
        u[2] = fx;
        v[2] = fy;
    };
    int c = 0, q = 0;
    for (int x = x0; x < x1; ++x) {
        for (int y = y0; y < y1; ++y) {
            const cv::Vec4f& e = field.at<cv::Vec4f>(y, x);
            if (mask.at<uchar>(y, x) > kReliableMask) setPoint(cpts_u, cpts_v, c++, x, y, e[0], e[1]);
            setPoint(tpts_u, tpts_v, q++, x, y, e[0], e[1]);
        }
    }

    SmoothingOutcome outcome;
    outcome.reliablePixels = N;
    std::ostringstream count;
    count << "Number of Control Points:" << std::floor(N * kBasisSampleRatio);
    outcome.lines.push_back(count.str());

    // The x spline draws its basis points before the y spline; after that the two
    // are independent.
    auto draw = [&random] { return random.next(); };
    ThinPlateSpline tps_u(cpts_u, kSplineRegularization), tps_v(cpts_v, kSplineRegularization);
    const bool chosen_u = tps_u.chooseBasis(kBasisSampleRatio, draw);
    const bool chosen_v = tps_v.chooseBasis(kBasisSampleRatio, draw);
    auto fitAndEvaluate = [](ThinPlateSpline& spline, bool chosen, cv::Mat& queries, int threadsEach) {
        // Without a basis the queries keep the field values they were filled with, so the copy at
        // the end leaves that channel unchanged. A singular fit is still evaluated, and its status
        // only adds a report line.
        if (!chosen) return FitStatus::TooFewPoints;
        const FitStatus status = spline.solve(threadsEach);
        spline.evaluate(queries, threadsEach);
        return status;
    };
    // With more than one thread, the x spline takes half of them and the y spline the rest.
    FitStatus status_u = FitStatus::Fitted, status_v = FitStatus::Fitted;
    // With 5 threads the x spline gets 2 and the y spline 3.
    const int each = threads > 1 ? threads / 2 : 1;
    auto fitOne = [&](int which) {
        if (which == 0)
            status_u = fitAndEvaluate(tps_u, chosen_u, tpts_u, each);
        else
            status_v = fitAndEvaluate(tps_v, chosen_v, tpts_v, threads > 1 ? threads - each : 1);
    };
    if (threads > 1) {
        runOnThreads(2, fitOne);
    } else {
        fitOne(0);
        fitOne(1);
    }
    // The x complaint comes before the y one, and both follow the count, which stays at index 0;
    // the caller relies on that position.
    for (const FitStatus status : {status_u, status_v})
        if (const char* text = complaint(status)) outcome.lines.push_back(text);
    outcome.basisPoints = chosen_u ? tps_u.basisPoints.rows : 0;

    // Restarts the row counter so that each pixel reads back the row it filled.
    q = 0;
    for (int x = x0; x < x1; ++x) {
        for (int y = y0; y < y1; ++y) {
            cv::Vec4f& e = field.at<cv::Vec4f>(y, x);
            e[0] = tpts_u.at<float>(q, 2);
            e[1] = tpts_v.at<float>(q, 2);
            ++q;
        }
    }
    return outcome;
}

}  // namespace brindle
