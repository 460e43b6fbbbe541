// The page of a run: its record carries an optional certainty to within the fixed
// point's step, and names from outside (paths) cannot end the page's script early.
// What the page shows in a browser is tested in python/tests/test_view_browser.py.

#include "brindle/brindle.h"
#include "brindle/view_page.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

const brindle::Result& smallRun()
{
    static const brindle::Result result = [] {
        cv::Mat source, target;
        testsupport::shiftedTexturePair(96, 80, cv::Point(3, 2), 7, source, target);
        brindle::Options options;
        options.seed = 1;
        options.densify = true;
        return brindle::match(source, target, options);
    }();
    return result;
}

// The JSON record of the run that the page embeds.
std::string recordOf(const std::string& page)
{
    const std::string open = "<script type=\"application/json\" id=\"brindle-run\">";
    const size_t begin = page.find(open);
    const size_t end = page.find("</script>", begin);
    EXPECT_NE(begin, std::string::npos);
    return page.substr(begin + open.size(), end - begin - open.size());
}

// The text of the record's value `"key":` (up to the next comma, brace or quote).
std::string valueOf(const std::string& record, const std::string& key)
{
    const std::string tag = "\"" + key + "\":";
    const size_t at = record.find(tag);
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) return "";
    size_t begin = at + tag.size();
    if (record[begin] == '"') return record.substr(begin + 1, record.find('"', begin + 1) - begin - 1);
    return record.substr(begin, record.find_first_of(",}]", begin) - begin);
}

std::vector<uchar> fromBase64(const std::string& text)
{
    std::vector<uchar> bytes;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const size_t digit = digits.find(c);
        if (digit == std::string::npos) break;  // '=' ends it
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uchar>((value >> bits) & 255));
        }
    }
    return bytes;
}

// Plane `index` of the record's 16-bit planes, `count` planes of `height` rows.
cv::Mat planeOf(const std::string& record, int index, int count, int height)
{
    const cv::Mat planes = cv::imdecode(fromBase64(valueOf(record, "planes")), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(planes.type(), CV_16U);
    EXPECT_EQ(planes.rows, height * count);
    return planes.rowRange(index * height, (index + 1) * height).clone();
}

TEST(ViewPage, CarriesAGivenCertainty)
{
    const brindle::Result& result = smallRun();
    cv::Mat certainty(result.field.size(), CV_32F);
    for (int y = 0; y < certainty.rows; ++y)
        for (int x = 0; x < certainty.cols; ++x) certainty.at<float>(y, x) = static_cast<float>(x * y % 97) / 96.f;
    certainty.at<float>(5, 7) = std::numeric_limits<float>::quiet_NaN();  // unknown
    certainty.at<float>(6, 7) = 1.5f;                                     // clamped to 1

    EXPECT_EQ(valueOf(recordOf(brindle::viewPage(result)), "certainty"), "-1");
    const std::string record = recordOf(brindle::viewPage(result, {}, certainty));
    const std::string names = record.substr(record.find("\"planeNames\":["));
    const int count = static_cast<int>(std::count(names.begin(), names.begin() + names.find(']'), ',')) + 1;
    const int index = std::stoi(valueOf(record, "certainty"));
    EXPECT_EQ(index, count - 1);  // the last plane
    EXPECT_NE(names.find("\"certainty\"]"), std::string::npos);
    const cv::Mat plane = planeOf(record, index, count, certainty.rows);
    ASSERT_EQ(plane.size(), certainty.size());
    for (int y = 0; y < plane.rows; ++y)
        for (int x = 0; x < plane.cols; ++x) {
            const int v = plane.at<uint16_t>(y, x);
            const float c = certainty.at<float>(y, x);
            if (std::isnan(c)) {
                EXPECT_EQ(v, 0);
                continue;
            }
            ASSERT_GT(v, 0) << x << ", " << y;
            EXPECT_NEAR((v - 1) / 65534.0, std::min(c, 1.f), 0.5 / 65534 + 1e-7) << x << ", " << y;
        }
}

TEST(ViewPage, NamesCannotEndThePageScript)
{
    const std::string hostile = "a\"b\\c</script><script>alert(1)</script>&<!--\n\xc3\xa9.png";
    const std::string page = brindle::viewPage(smallRun(), {hostile, "target.png"});
    size_t scripts = 0;
    for (size_t at = page.find("</script>"); at != std::string::npos; at = page.find("</script>", at + 1)) ++scripts;
    EXPECT_EQ(scripts, 2u);  // the record's and the program's
    EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
    // Quotes and backslashes escaped, markup characters as \u escapes; UTF-8 kept.
    EXPECT_EQ(valueOf(recordOf(page), "targetName"), "target.png");
    EXPECT_NE(recordOf(page).find("\"sourceName\":\"a\\\"b\\\\c\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"
                                  "\\u003c/script\\u003e\\u0026\\u003c!--\\n\xc3\xa9.png\""),
              std::string::npos);
}

}  // namespace
