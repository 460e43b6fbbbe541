// An observer that throws stops the run: match() leaves with its exception, while the
// level pictures made on a worker thread are still in flight, and nothing is left
// running or reported afterwards.

#include "brindle/brindle.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Refuses the picture named `refused`; records every event up to it.
class Refusing : public brindle::Observer {
public:
    explicit Refusing(std::string refused) : refused_(std::move(refused)) {}
    void line(const std::string& text) override { events.push_back("line " + text); }
    void picture(const std::string& name, const cv::Mat&) override
    {
        events.push_back("picture " + name);
        if (name == refused_) throw Refusal("no room for " + name);
    }
    std::vector<std::string> events;

private:
    std::string refused_;
};

}  // namespace

TEST(Observer, AnExceptionStopsTheRunWherePicturesAreInFlight)
{
    cv::Mat source, target;
    // 160 x 140: two finer levels, so level 1's pictures are made while level 2 matches.
    testsupport::shiftedTexturePair(160, 140, cv::Point(3, 2), 11, source, target);
    for (const char* refused : {"NNF1", "output1", "Mask_s2t1", "Direction"}) {
        SCOPED_TRACE(refused);
        brindle::Options options;
        options.seed = 3;
        options.threads = 2;
        options.pictures = brindle::Pictures::All;
        options.densify = true;
        Refusing observer(refused);
        EXPECT_THROW(brindle::match(source, target, options, &observer), Refusal);
        ASSERT_FALSE(observer.events.empty());
        EXPECT_EQ(observer.events.back(), std::string("picture ") + refused);
        for (const std::string& event : observer.events) EXPECT_NE(event, "line Finished Patch Matching!");
    }
}
