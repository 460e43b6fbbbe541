// The library's kept pictures (Options::keepPictures): each holds the pixels the
// observer was shown when it was produced, whatever the run draws afterwards.

#include "brindle/brindle.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <map>
#include <string>

namespace {

// Keeps its own copy of every picture as delivered.
class Copier : public brindle::Observer {
public:
    void picture(const std::string& name, const cv::Mat& image) override { seen[name] = image.clone(); }
    std::map<std::string, cv::Mat> seen;
};

}  // namespace

TEST(KeptPictures, EqualWhatTheObserverWasShownAlsoWhenTheRegionIsSmoothed)
{
    cv::Mat source, target;
    testsupport::shiftedTexturePair(96, 80, cv::Point(3, 2), 7, source, target);
    brindle::Options options;
    options.seed = 5;
    options.region = brindle::Region{10, 80, 10, 70};
    options.pictures = brindle::Pictures::All;
    options.keepPictures = true;
    Copier observer;
    const brindle::Result result = brindle::match(source, target, options, &observer);
    ASSERT_EQ(result.pyramidLevels, 1);

    // The smoothing changed the field: the finest field's pictures before and after differ.
    const cv::Mat raw = observer.seen.at("NNF1"), smoothed = observer.seen.at("NNF1_");
    ASSERT_EQ(raw.size(), smoothed.size());
    ASSERT_GT(cv::norm(raw, smoothed, cv::NORM_INF), 0);

    ASSERT_EQ(result.pictures.size(), observer.seen.size());
    for (const auto& [name, picture] : result.pictures) {
        ASSERT_EQ(observer.seen.count(name), 1u) << name;
        const cv::Mat& shown = observer.seen.at(name);
        ASSERT_EQ(picture.size(), shown.size()) << name;
        ASSERT_EQ(picture.type(), shown.type()) << name;
        EXPECT_EQ(cv::norm(picture, shown, cv::NORM_INF), 0) << name;
    }
}
