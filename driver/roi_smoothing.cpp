#include "driver/roi_smoothing.h"

#include "spline/thin_plate_spline.h"

#include <cmath>
#include <cstdlib>
#include <iostream>

namespace {

// Fits from the program's one C library sequence and reports a failed fit.
void fitAndReport(brindle::ThinPlateSpline& spline)
{
    const brindle::FitStatus status = spline.fit(kBasisSampleRatio, [] { return std::rand(); });
    if (status == brindle::FitStatus::TooFewPoints) {
        std::cout << "Control points number is too small!" << std::endl;
    } else if (status == brindle::FitStatus::Singular) {
        std::cout << "Singular Matrix!" << std::endl;
    }
}

}  // namespace

int smoothRegion(cv::Mat& field, const cv::Mat& mask, const int roi[4])
{
    CV_Assert(field.type() == CV_32FC4 && mask.type() == CV_8U && field.size() == mask.size());
    const int x0 = roi[0], x1 = roi[1], y0 = roi[2], y1 = roi[3];
    CV_Assert(0 <= x0 && x0 <= x1 && x1 <= field.cols && 0 <= y0 && y0 <= y1 && y1 <= field.rows);

    // Every walk over the region: columns outer, rows inner.
    int N = 0;
    for (int x = x0; x < x1; ++x)
        for (int y = y0; y < y1; ++y)
            if (mask.at<uchar>(y, x) > kReliableMask) ++N;
    const int Q = (x1 - x0) * (y1 - y0);
    cv::Mat cpts_u = cv::Mat::zeros(N, 3, CV_32F), cpts_v = cv::Mat::zeros(N, 3, CV_32F);
    cv::Mat tpts_u = cv::Mat::zeros(Q, 3, CV_32F), tpts_v = cv::Mat::zeros(Q, 3, CV_32F);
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

    std::cout << "Number of Control Points:" << std::floor(N * kBasisSampleRatio) << std::endl;
    // The x spline draws its basis points before the y spline.
    {
        brindle::ThinPlateSpline tps_u(cpts_u, kSplineRegularization);
        fitAndReport(tps_u);
        tps_u.evaluate(tpts_u);
    }
    {
        brindle::ThinPlateSpline tps_v(cpts_v, kSplineRegularization);
        fitAndReport(tps_v);
        tps_v.evaluate(tpts_v);
    }

    q = 0;
    for (int x = x0; x < x1; ++x) {
        for (int y = y0; y < y1; ++y) {
            cv::Vec4f& e = field.at<cv::Vec4f>(y, x);
            e[0] = tpts_u.at<float>(q, 2);
            e[1] = tpts_v.at<float>(q, 2);
            ++q;
        }
    }
    return N;
}
