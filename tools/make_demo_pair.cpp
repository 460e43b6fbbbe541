// make_demo_pair: renders a seeded, always identical demo input for brindle.
//
// Writes into the output folder:
//   source.png          a textured colour image (shapes, gradients, fine texture)
//   target.png          the source rotated counter-clockwise (as seen in the picture)
//                       and scaled around the image centre
//   TestingImages.txt   the input list brindle reads: source, target, region x0 x1 y0 y1
//   truth.flo           the exact displacement of every source pixel into the target
//                       (Middlebury .flo; pixels that leave the target are marked unknown)
//
// The source is drawn with integer arithmetic only and a fixed-seed std::mt19937
// (whose output sequence is fixed by the C++ standard), so every run on every
// platform renders the same picture.

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr float kUnknownFlow = 1e10f;

struct Options {
    std::string outDir;  // empty: current directory
    double angleDegrees = 30.0;
    double scale = 1.25;
    int width = 400;
    int height = 300;
};

void printUsage(std::ostream& out)
{
    out << "Usage: make_demo_pair [--out DIR] [--angle DEGREES] [--scale FACTOR]\n"
           "                      [--width W] [--height H]\n"
           "Renders a demo source/target pair for brindle with its exact ground truth.\n"
           "  --out DIR        output folder, created if missing (default: current folder)\n"
           "  --angle DEGREES  counter-clockwise rotation of the target (default: 30)\n"
           "  --scale FACTOR   scale of the target, > 0 (default: 1.25)\n"
           "  --width W        image width, 16..8192 (default: 400)\n"
           "  --height H       image height, 16..8192 (default: 300)\n"
           "Writes source.png, target.png, TestingImages.txt and truth.flo.\n";
}

bool parseDouble(const std::string& text, double& value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end == nullptr || *end != '\0' || !std::isfinite(parsed)) return false;
    value = parsed;
    return true;
}

bool parseInt(const std::string& text, int& value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || parsed < -1000000 || parsed > 1000000) return false;
    value = static_cast<int>(parsed);
    return true;
}

// 0: run, 1: help printed, 2: usage error (message already printed).
int parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(std::cout);
            return 1;
        }
        const bool takesValue = arg == "--out" || arg == "--angle" || arg == "--scale" ||
                                arg == "--width" || arg == "--height";
        if (!takesValue) {
            std::cerr << "make_demo_pair: unknown argument '" << arg << "'\n";
            return 2;
        }
        if (i + 1 >= argc) {
            std::cerr << "make_demo_pair: " << arg << " needs a value\n";
            return 2;
        }
        const std::string value = argv[++i];
        bool ok = true;
        if (arg == "--out") {
            ok = !value.empty();
            options.outDir = value;
        } else if (arg == "--angle") {
            ok = parseDouble(value, options.angleDegrees);
        } else if (arg == "--scale") {
            ok = parseDouble(value, options.scale) && options.scale > 0.0;
        } else if (arg == "--width") {
            ok = parseInt(value, options.width) && options.width >= 16 && options.width <= 8192;
        } else {
            ok = parseInt(value, options.height) && options.height >= 16 && options.height <= 8192;
        }
        if (!ok) {
            std::cerr << "make_demo_pair: bad value '" << value << "' for " << arg << "\n";
            return 2;
        }
    }
    return 0;
}

// Deterministic integers from a fixed-seed Mersenne twister; only the raw engine
// output is used, never a library distribution.
class Dice {
public:
    explicit Dice(std::uint32_t seed) : engine_(seed) {}
    std::uint32_t raw() { return static_cast<std::uint32_t>(engine_()); }
    // Integer in lo..hi (inclusive).
    int range(int lo, int hi)
    {
        const std::uint32_t span = static_cast<std::uint32_t>(hi - lo) + 1u;
        return lo + static_cast<int>(raw() % span);
    }

private:
    std::mt19937 engine_;
};

cv::Vec3b randomColour(Dice& dice)
{
    // Spread the channels so neighbouring shapes differ clearly.
    return cv::Vec3b(static_cast<uchar>(dice.range(0, 7) * 32 + dice.range(0, 31)),
                     static_cast<uchar>(dice.range(0, 7) * 32 + dice.range(0, 31)),
                     static_cast<uchar>(dice.range(0, 7) * 32 + dice.range(0, 31)));
}

uchar clampByte(int value) { return static_cast<uchar>(value < 0 ? 0 : (value > 255 ? 255 : value)); }

// Blend a toward b by t/255 with integer arithmetic.
uchar mixByte(int a, int b, int t) { return static_cast<uchar>((a * (255 - t) + b * t + 127) / 255); }

cv::Mat3b renderSource(int width, int height)
{
    Dice dice(20240917u);
    cv::Mat3b image(height, width);

    // Smooth background gradients in every channel, with a slow diagonal wave
    // built from a triangle function (integers only).
    const int spanX = width - 1;
    const int spanY = height - 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int phase = (x * 3 + y * 2) % 256;
            const int triangle = phase < 128 ? phase : 255 - phase;  // 0..127
            const int b = 30 + 170 * x / spanX;
            const int g = 40 + 150 * y / spanY;
            const int r = 60 + triangle;
            image(y, x) = cv::Vec3b(clampByte(b), clampByte(g), clampByte(r));
        }
    }

    // Filled shapes: circles, rectangles and convex polygons, each with its own fill
    // style (solid, stripes, checker, gradient).
    const int minSide = std::min(width, height);
    const int shapeCount = 18 + (width * height) / 4000;
    cv::Mat1b mask(height, width);
    for (int s = 0; s < shapeCount; ++s) {
        mask.setTo(0);
        const int kind = dice.range(0, 2);
        const int cx = dice.range(0, spanX);
        const int cy = dice.range(0, spanY);
        const int size = dice.range(std::max(3, minSide / 30), std::max(4, minSide / 6));
        if (kind == 0) {
            cv::circle(mask, cv::Point(cx, cy), size, cv::Scalar(255), cv::FILLED, cv::LINE_8);
        } else if (kind == 1) {
            const int halfW = dice.range(size / 3 + 1, size + 1);
            const int halfH = dice.range(size / 3 + 1, size + 1);
            cv::rectangle(mask, cv::Point(cx - halfW, cy - halfH), cv::Point(cx + halfW, cy + halfH),
                          cv::Scalar(255), cv::FILLED, cv::LINE_8);
        } else {
            std::vector<cv::Point> points;
            const int count = dice.range(3, 7);
            for (int i = 0; i < count; ++i)
                points.emplace_back(cx + dice.range(-size, size), cy + dice.range(-size, size));
            std::vector<cv::Point> hull;
            cv::convexHull(points, hull);
            cv::fillConvexPoly(mask, hull, cv::Scalar(255), cv::LINE_8);
        }

        const cv::Vec3b first = randomColour(dice);
        const cv::Vec3b second = randomColour(dice);
        const int style = dice.range(0, 3);
        const int period = dice.range(2, 7);
        const int dirX = dice.range(0, 3);
        const int dirY = dice.range(dirX == 0 ? 1 : 0, 3);
        for (int y = 0; y < height; ++y) {
            const uchar* inside = mask.ptr<uchar>(y);
            for (int x = 0; x < width; ++x) {
                if (inside[x] == 0) continue;
                cv::Vec3b colour = first;
                if (style == 1) {  // stripes in a seeded direction
                    if (((dirX * x + dirY * y) / period) % 2 != 0) colour = second;
                } else if (style == 2) {  // checker
                    if ((x / period + y / period) % 2 != 0) colour = second;
                } else if (style == 3) {  // linear gradient across the shape
                    const int d = std::abs(x - cx) + std::abs(y - cy);
                    const int t = std::min(255, d * 255 / (2 * size + 1));
                    for (int c = 0; c < 3; ++c) colour[c] = mixByte(first[c], second[c], t);
                }
                image(y, x) = colour;
            }
        }
    }

    // A few thin lines for sharp, oriented detail.
    const int lineCount = 6 + (width * height) / 20000;
    for (int i = 0; i < lineCount; ++i) {
        const cv::Point a(dice.range(0, spanX), dice.range(0, spanY));
        const cv::Point b(dice.range(0, spanX), dice.range(0, spanY));
        const cv::Vec3b colour = randomColour(dice);
        cv::line(image, a, b, cv::Scalar(colour[0], colour[1], colour[2]), 1, cv::LINE_8);
    }

    // Fine per-pixel noise so that every neighbourhood is distinctive.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t bits = dice.raw();
            cv::Vec3b& pixel = image(y, x);
            for (int c = 0; c < 3; ++c) {
                const int noise = static_cast<int>((bits >> (8 * c)) & 31u) - 16;  // -16..15
                pixel[c] = clampByte(pixel[c] + noise);
            }
        }
    }
    return image;
}

// Affine map from source pixel positions to target pixel positions: rotation by
// `angleDegrees` counter-clockwise as seen in the picture (y points down) and
// scaling by `scale`, both about the image centre.
cv::Matx23d demoMap(int width, int height, double angleDegrees, double scale)
{
    const double pi = 3.14159265358979323846;
    const double radians = angleDegrees * pi / 180.0;
    double c = std::cos(radians);
    double s = std::sin(radians);
    // Exact values for quarter turns keep those maps free of rounding noise.
    const double quarter = angleDegrees / 90.0;
    if (std::fabs(quarter) < 1e6 && quarter == std::floor(quarter)) {
        const long turns = ((static_cast<long>(quarter) % 4) + 4) % 4;
        const double cosTable[4] = {1.0, 0.0, -1.0, 0.0};
        const double sinTable[4] = {0.0, 1.0, 0.0, -1.0};
        c = cosTable[turns];
        s = sinTable[turns];
    }
    const double a = scale * c;
    const double b = scale * s;
    const double cx = 0.5 * (width - 1);
    const double cy = 0.5 * (height - 1);
    // x' = a (x - cx) + b (y - cy) + cx,  y' = -b (x - cx) + a (y - cy) + cy
    return cv::Matx23d(a, b, cx - a * cx - b * cy,
                       -b, a, cy + b * cx - a * cy);
}

cv::Mat2f truthField(const cv::Matx23d& map, int width, int height)
{
    cv::Mat2f flow(height, width);
    const double maxX = width - 1;
    const double maxY = height - 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double tx = map(0, 0) * x + map(0, 1) * y + map(0, 2);
            const double ty = map(1, 0) * x + map(1, 1) * y + map(1, 2);
            if (tx < 0.0 || ty < 0.0 || tx > maxX || ty > maxY)
                flow(y, x) = cv::Vec2f(kUnknownFlow, kUnknownFlow);
            else
                flow(y, x) = cv::Vec2f(static_cast<float>(tx - x), static_cast<float>(ty - y));
        }
    }
    return flow;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    const int parsed = parseOptions(argc, argv, options);
    if (parsed == 1) return 0;
    if (parsed == 2) {
        printUsage(std::cerr);
        return 2;
    }

    try {
        const fs::path dir = options.outDir.empty() ? fs::path() : fs::path(options.outDir);
        if (!dir.empty()) {
            std::error_code error;
            fs::create_directories(dir, error);
            if (error || !fs::is_directory(dir)) {
                std::cerr << "make_demo_pair: cannot create folder '" << options.outDir << "'\n";
                return 1;
            }
        }
        auto pathOf = [&](const char* name) { return dir.empty() ? std::string(name) : (dir / name).string(); };

        const int W = options.width;
        const int H = options.height;
        const cv::Mat3b source = renderSource(W, H);
        const cv::Matx23d map = demoMap(W, H, options.angleDegrees, options.scale);
        cv::Mat target;
        cv::warpAffine(source, target, cv::Mat(map), source.size(), cv::INTER_CUBIC, cv::BORDER_CONSTANT,
                       cv::Scalar(0, 0, 0));
        const cv::Mat2f truth = truthField(map, W, H);

        const std::string sourcePath = pathOf("source.png");
        const std::string targetPath = pathOf("target.png");
        const std::string listPath = pathOf("TestingImages.txt");
        const std::string truthPath = pathOf("truth.flo");

        // Each file is reported on standard output once written, or on standard error.
        auto written = [](bool ok, const std::string& path) {
            if (ok) std::cout << path << "\n";
            else std::cerr << "make_demo_pair: cannot write '" << path << "'\n";
            return ok;
        };
        if (!written(cv::imwrite(sourcePath, source), sourcePath)) return 1;
        if (!written(cv::imwrite(targetPath, target), targetPath)) return 1;
        {
            std::ofstream list(listPath, std::ios::binary);
            list << "source.png\ntarget.png\n" << W / 4 << ' ' << 3 * W / 4 << ' ' << H / 4 << ' ' << 3 * H / 4
                 << "\n";
            list.close();
            if (!written(static_cast<bool>(list), listPath)) return 1;
        }
        if (!written(cv::writeOpticalFlow(truthPath, truth), truthPath)) return 1;
    } catch (const std::exception& error) {
        std::cerr << "make_demo_pair: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
