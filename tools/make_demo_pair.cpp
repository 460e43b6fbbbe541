// make_demo_pair: renders a seeded, always identical demo input for brindle.
//
// Writes into the output folder:
//   source.png          a textured colour image (shapes, gradients, fine texture)
//   target.png          the source rotated counter-clockwise (as seen in the picture)
//                       and scaled around the image centre
//   TestingImages.txt   the input list brindle reads: source, target, region x0 x1 y0 y1
//   truth.flo           the exact displacement of every source pixel into the target
//                       (Middlebury .flo; pixels that leave the target are marked unknown)
//   truth_mask.png      with --scene multi, small-parts and clutter: 255 where truth.flo
//                       is known, 0 where the pixel's match is hidden or outside the
//                       target (or, for clutter, the pixel is not on the object)
//
// The synthetic textures are drawn with integer arithmetic only and a fixed-seed
// std::mt19937 (whose output sequence is fixed by the C++ standard), so every run on
// every platform renders the same picture.
//
// With --image the texture is a photo, and the other scenes are layered: a background
// and discs, each with its own motion (multi, small-parts), a plane seen in
// perspective (plane: the motion is a homography), or an object alone found at
// another scale in a larger, cluttered target (clutter). They are rendered by
// sampling each layer's texture directly through the exact map from output pixels to
// texture positions (bicubic), supersampled and box-averaged when the texture is
// shrunk, so the target is never a resampled copy of the resampled source. --jpeg
// passes the target through JPEG compression, for compression artefacts.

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

enum class Scene { Similarity, Multi, Plane, SmallParts, Clutter };

struct Options {
    std::string outDir;  // empty: current directory
    double angleDegrees = 30.0;
    double scale = 1.25;
    bool angleGiven = false;  // --angle on the command line
    bool scaleGiven = false;  // --scale on the command line
    double tiltDegrees = 45.0;
    bool tiltGiven = false;
    int jpegQuality = 0;      // 0: the target is not passed through JPEG
    int width = 400;
    int height = 300;
    std::string imagePath;  // empty: synthetic texture
    Scene scene = Scene::Similarity;
};

void printUsage(std::ostream& out)
{
    out << "Usage: make_demo_pair [--out DIR] [--angle DEGREES] [--scale FACTOR]\n"
           "                      [--width W] [--height H] [--image PHOTO]\n"
           "                      [--scene similarity|multi|plane|small-parts|clutter]\n"
           "                      [--tilt DEGREES] [--jpeg QUALITY]\n"
           "Renders a demo source/target pair for brindle with its exact ground truth.\n"
           "  --out DIR        output folder, created if missing (default: current folder)\n"
           "  --angle DEGREES  counter-clockwise rotation of the target (default: 30)\n"
           "  --scale FACTOR   scale of the target, > 0 (default: 1.25)\n"
           "  --width W        image width, 16..8192 (default: 400)\n"
           "  --height H       image height, 16..8192 (default: 300)\n"
           "  --image PHOTO    use a photo (any format OpenCV reads) as the texture: the source\n"
           "                   is its centre, scaled to cover W x H and cropped to it; the\n"
           "                   target is rendered from the full photo, and is flat grey\n"
           "                   (128) where it shows a place beyond the photo\n"
           "  --scene similarity  the whole target is the source rotated by --angle and\n"
           "                   scaled by --scale about the image centre (default)\n"
           "  --scene multi    a layered scene with three motions (--angle and --scale do\n"
           "                   not apply); with m = min(W, H) and R = 0.2 m:\n"
           "                     background  rotates 3 degrees and scales 1.05 about the\n"
           "                                 image centre, then shifts by (0.02 W, -0.015 H)\n"
           "                     disc 1      centre (0.26 W, 0.33 H), radius R; rotates\n"
           "                                 +40 degrees and scales 1.3 about its centre,\n"
           "                                 which shifts by (0.03 W, 0.05 H)\n"
           "                     disc 2      centre (0.74 W, 0.68 H), radius R; rotates\n"
           "                                 -25 degrees and scales 0.8 about its centre,\n"
           "                                 which shifts by (-0.03 W, -0.03 H)\n"
           "                   The target draws the background, then disc 1, then disc 2; the\n"
           "                   discs overlap neither each other nor the image border in\n"
           "                   either picture. Each layer has its own texture (with --image,\n"
           "                   the background is the photo). A pixel belongs to a disc when\n"
           "                   its centre lies within the disc's radius.\n"
           "  --scene plane    the texture (or photo) on a plane seen in perspective: the plane\n"
           "                   turns about the horizontal line through the image centre by\n"
           "                   --tilt degrees, its top edge receding, seen by a pinhole camera\n"
           "                   of focal length f = max(W, H) pixels (the centre row keeps its\n"
           "                   length; the top and bottom edges of the source end up in the\n"
           "                   ratio (f - s H/2) : (f + s H/2), s = sin(tilt)); the target is\n"
           "                   then turned by --angle and scaled by --scale about the image\n"
           "                   centre (defaults here: 0 and 1). The truth is the homography.\n"
           "  --tilt DEGREES   tilt of --scene plane, 0..75 (default: 45)\n"
           "  --scene small-parts  a background turned by 10 degrees (scale 1, shift\n"
           "                   (0.01 W, 0.02 H)) and six textured discs of radius\n"
           "                   R = 0.09 min(W, H) (each 2 to 3 % of the image), with their own\n"
           "                   motions (centre as a fraction of W and H; angle; scale; shift of\n"
           "                   the centre as a fraction of W and H):\n"
           "                     (0.18, 0.25)   +90  1.4  ( 0.02,  0.03)\n"
           "                     (0.50, 0.22)  -120  0.75 (-0.03,  0.02)\n"
           "                     (0.82, 0.27)  +150  1.2  ( 0.00,  0.04)\n"
           "                     (0.20, 0.73)   -60  0.7  ( 0.03, -0.02)\n"
           "                     (0.52, 0.76)   +45  1.5  (-0.02, -0.03)\n"
           "                     (0.80, 0.72)   180  0.9  (-0.03,  0.00)\n"
           "                   (--angle and --scale do not apply; --image sets the background)\n"
           "  --scene clutter  an object alone as the source: a textured disc of radius\n"
           "                   0.45 min(W, H) at the centre of a flat grey (128) W x H\n"
           "                   picture; the target, 2W x 2H, is a cluttered texture with ten\n"
           "                   other textured discs, and the object on top, its centre at\n"
           "                   (1.24 W, 0.76 H), turned by --angle and scaled by --scale\n"
           "                   (defaults here: 25 and 0.4). The truth is known over the object\n"
           "                   only; --image sets the object's texture (the photo's centre)\n"
           "  --jpeg QUALITY   save the target through JPEG compression at QUALITY, 1..100 (the\n"
           "                   file stays target.png, with the compression's artefacts)\n"
           "Rotations are counter-clockwise as seen in the picture (y points down).\n"
           "Writes source.png, target.png, TestingImages.txt and truth.flo (displacement\n"
           "target - source position per source pixel; 1e10 where the pixel's match leaves\n"
           "the target or, with --scene multi, is hidden under a disc drawn later), and with\n"
           "--scene multi, small-parts and clutter also truth_mask.png (255 where the truth is\n"
           "known, 0 elsewhere).\n"
           "Exit status: 0 done, 1 unreadable photo or unwritable output, 2 usage error.\n";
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
        const bool takesValue = arg == "--out" || arg == "--angle" || arg == "--scale" || arg == "--width" ||
                                arg == "--height" || arg == "--image" || arg == "--scene" || arg == "--tilt" ||
                                arg == "--jpeg";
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
            options.angleGiven = true;
        } else if (arg == "--scale") {
            ok = parseDouble(value, options.scale) && options.scale > 0.0;
            options.scaleGiven = true;
        } else if (arg == "--width") {
            ok = parseInt(value, options.width) && options.width >= 16 && options.width <= 8192;
        } else if (arg == "--height") {
            ok = parseInt(value, options.height) && options.height >= 16 && options.height <= 8192;
        } else if (arg == "--image") {
            ok = !value.empty();
            options.imagePath = value;
        } else if (arg == "--tilt") {
            ok = parseDouble(value, options.tiltDegrees) && options.tiltDegrees >= 0.0 && options.tiltDegrees <= 75.0;
            options.tiltGiven = true;
        } else if (arg == "--jpeg") {
            ok = parseInt(value, options.jpegQuality) && options.jpegQuality >= 1 && options.jpegQuality <= 100;
        } else {
            ok = true;
            if (value == "similarity") options.scene = Scene::Similarity;
            else if (value == "multi") options.scene = Scene::Multi;
            else if (value == "plane") options.scene = Scene::Plane;
            else if (value == "small-parts") options.scene = Scene::SmallParts;
            else if (value == "clutter") options.scene = Scene::Clutter;
            else ok = false;
        }
        if (!ok) {
            std::cerr << "make_demo_pair: bad value '" << value << "' for " << arg << "\n";
            return 2;
        }
    }
    const bool layered = options.scene == Scene::Multi || options.scene == Scene::SmallParts;
    if (layered && (options.angleGiven || options.scaleGiven)) {
        std::cerr << "make_demo_pair: --angle and --scale do not apply to --scene "
                  << (options.scene == Scene::Multi ? "multi" : "small-parts") << "\n";
        return 2;
    }
    if (options.tiltGiven && options.scene != Scene::Plane) {
        std::cerr << "make_demo_pair: --tilt applies to --scene plane only\n";
        return 2;
    }
    if (options.scene == Scene::Plane) {
        if (!options.angleGiven) options.angleDegrees = 0.0;
        if (!options.scaleGiven) options.scale = 1.0;
    } else if (options.scene == Scene::Clutter) {
        if (!options.angleGiven) options.angleDegrees = 25.0;
        if (!options.scaleGiven) options.scale = 0.4;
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

// A textured picture drawn from `seed`: gradients, filled shapes, lines and fine noise.
cv::Mat3b renderTexture(int width, int height, std::uint32_t seed)
{
    Dice dice(seed);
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

// Similarity map of positions: rotation by `angleDegrees` counter-clockwise as seen
// in the picture (y points down) and scaling by `scale`, both about (cx, cy), then a
// shift by (dx, dy).
cv::Matx23d similarityMap(double cx, double cy, double angleDegrees, double scale, double dx, double dy)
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
    // x' = a (x - cx) + b (y - cy) + cx + dx,  y' = -b (x - cx) + a (y - cy) + cy + dy
    return cv::Matx23d(a, b, (cx + dx) - a * cx - b * cy,
                       -b, a, (cy + dy) + b * cx - a * cy);
}

// Affine map from source pixel positions to target pixel positions of the similarity
// scene: rotation and scaling about the image centre.
cv::Matx23d demoMap(int width, int height, double angleDegrees, double scale)
{
    return similarityMap(0.5 * (width - 1), 0.5 * (height - 1), angleDegrees, scale, 0.0, 0.0);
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

// ---------------------------------------------------------------- layered rendering

constexpr std::uint32_t kSourceSeed = 20240917u;
constexpr double kFillGrey = 128.0;  // target places beyond a photo

cv::Matx33d homogeneous(const cv::Matx23d& m)
{
    return cv::Matx33d(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0.0, 0.0, 1.0);
}

// first, then second.
cv::Matx23d compose(const cv::Matx23d& second, const cv::Matx23d& first)
{
    const cv::Matx33d product = homogeneous(second) * homogeneous(first);
    return cv::Matx23d(product(0, 0), product(0, 1), product(0, 2), product(1, 0), product(1, 1), product(1, 2));
}

cv::Matx23d inverse(const cv::Matx23d& m)
{
    cv::Matx23d result;
    cv::invertAffineTransform(m, result);
    return result;
}

cv::Point2d apply(const cv::Matx23d& m, cv::Point2d p)
{
    return cv::Point2d(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2));
}

bool isAffine(const cv::Matx33d& m) { return m(2, 0) == 0.0 && m(2, 1) == 0.0 && m(2, 2) == 1.0; }

cv::Matx23d affinePart(const cv::Matx33d& m) { return cv::Matx23d(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2)); }

// A homography applied to a position; affine maps take the affine path, so that
// their results do not change by the division.
cv::Point2d apply(const cv::Matx33d& m, cv::Point2d p)
{
    if (isAffine(m)) return apply(affinePart(m), p);
    const double w = m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2);
    return cv::Point2d((m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2)) / w, (m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)) / w);
}

cv::Matx33d inverse(const cv::Matx33d& m)
{
    if (isAffine(m)) return homogeneous(inverse(affinePart(m)));
    return m.inv(cv::DECOMP_LU);
}

// first, then second.
cv::Matx33d compose(const cv::Matx33d& second, const cv::Matx33d& first)
{
    if (isAffine(second) && isAffine(first)) return homogeneous(compose(affinePart(second), affinePart(first)));
    return second * first;
}

cv::Matx23d translation(double dx, double dy) { return cv::Matx23d(1, 0, dx, 0, 1, dy); }

// One layer of a picture: a texture seen through an affine map, everywhere or
// inside a disc.
struct Layer {
    const cv::Mat3f* texture = nullptr;
    cv::Matx33d toTexture;        // picture pixel position -> texture position
    double texelsPerPixel = 1.0;  // > 1: the texture is shrunk into the picture
    bool disc = false;            // else the layer covers the whole picture
    cv::Point2d centre;           // disc in picture pixels
    double radius = 0.0;
};

// Draws the layers in order. Every picture pixel is the mean of f x f samples at
// the pixel's sub-positions (f = 1 unless a texture is shrunk, then f = ceil of the
// largest shrink factor), each sample taken bicubically from the texture of the
// topmost layer covering it; samples beyond the first layer's texture stay grey.
// A layer's coverage is decided per sample, so with f = 1 a pixel belongs to a
// disc exactly when its centre lies within the radius.
cv::Mat3b renderLayers(const std::vector<Layer>& layers, cv::Size size)
{
    double shrink = 1.0;
    for (const Layer& layer : layers) shrink = std::max(shrink, layer.texelsPerPixel);
    const int f = std::min(16, static_cast<int>(std::ceil(shrink - 1e-9)));
    const cv::Size fine(size.width * f, size.height * f);
    const double offset = 0.5 * (f - 1);

    cv::Mat3f composite(fine, cv::Vec3f(kFillGrey, kFillGrey, kFillGrey));
    cv::Mat1f mapX(fine), mapY(fine);
    cv::Mat1b cover(fine);
    cv::Mat3f sampled;
    for (const Layer& layer : layers) {
        const cv::Mat3f& texture = *layer.texture;
        const double maxX = texture.cols - 0.5, maxY = texture.rows - 0.5;
        const double r2 = layer.radius * layer.radius;
        for (int Y = 0; Y < fine.height; ++Y) {
            for (int X = 0; X < fine.width; ++X) {
                const cv::Point2d p((X - offset) / f, (Y - offset) / f);
                const cv::Matx33d& m = layer.toTexture;
                const bool inFront = m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2) > 0.0;  // beyond a plane's horizon
                const cv::Point2d t = inFront ? apply(m, p) : cv::Point2d(-1.0, -1.0);
                bool covered = inFront && t.x >= -0.5 && t.y >= -0.5 && t.x <= maxX && t.y <= maxY;
                if (layer.disc) {
                    const cv::Point2d d = p - layer.centre;
                    covered = covered && d.x * d.x + d.y * d.y <= r2;
                }
                cover(Y, X) = covered ? 255 : 0;
                mapX(Y, X) = static_cast<float>(t.x);
                mapY(Y, X) = static_cast<float>(t.y);
            }
        }
        cv::remap(texture, sampled, mapX, mapY, cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
        sampled.copyTo(composite, cover);
    }
    if (f > 1) {
        cv::Mat3f reduced;
        cv::resize(composite, reduced, size, 0.0, 0.0, cv::INTER_AREA);  // exact f x f means
        composite = reduced;
    }
    cv::Mat3b picture;
    composite.convertTo(picture, CV_8U);
    return picture;
}

// A moving part of a demo scene: its texture, where its source pixels sit in that
// texture, where it covers the source, and its motion into the target.
struct Part {
    cv::Mat3f texture;
    cv::Matx33d sourceToTexture;
    double texelsPerPixel = 1.0;  // of the texture in the source
    cv::Matx33d motion;           // source position -> target position (a homography)
    bool disc = false;
    cv::Point2d centre;           // in the source
    double radius = 0.0;
    double scale = 1.0;           // of the motion (the smallest local scale of a homography)
};

struct Pair {
    cv::Mat3b source, target;
    cv::Mat2f truth;
    cv::Mat1b mask;  // 255 where the truth is known
};

// Renders source and target of the parts (drawn in order) and the truth: each
// source pixel moves with the topmost part covering it, and is unknown where that
// motion leaves the target or lands under a part drawn later.
Pair renderScene(const std::vector<Part>& parts, cv::Size size)
{
    std::vector<Layer> sourceLayers, targetLayers;
    for (const Part& part : parts) {
        Layer inSource;
        inSource.texture = &part.texture;
        inSource.toTexture = part.sourceToTexture;
        inSource.texelsPerPixel = part.texelsPerPixel;
        inSource.disc = part.disc;
        inSource.centre = part.centre;
        inSource.radius = part.radius;
        sourceLayers.push_back(inSource);

        Layer inTarget = inSource;
        inTarget.toTexture = compose(part.sourceToTexture, inverse(part.motion));
        inTarget.texelsPerPixel = part.texelsPerPixel / part.scale;
        inTarget.centre = apply(part.motion, part.centre);
        inTarget.radius = part.radius * part.scale;
        targetLayers.push_back(inTarget);
    }

    Pair pair;
    pair.source = renderLayers(sourceLayers, size);
    pair.target = renderLayers(targetLayers, size);
    pair.truth.create(size);
    pair.mask.create(size);
    auto inside = [](const Layer& layer, cv::Point2d p) {
        if (!layer.disc) return true;
        const cv::Point2d d = p - layer.centre;
        return d.x * d.x + d.y * d.y <= layer.radius * layer.radius;
    };
    const double maxX = size.width - 1, maxY = size.height - 1;
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const cv::Point2d p(x, y);
            size_t owner = 0;
            for (size_t i = parts.size(); i-- > 0;) {
                if (inside(sourceLayers[i], p)) {
                    owner = i;
                    break;
                }
            }
            const cv::Point2d t = apply(parts[owner].motion, p);
            bool known = t.x >= 0.0 && t.y >= 0.0 && t.x <= maxX && t.y <= maxY;
            for (size_t i = owner + 1; known && i < parts.size(); ++i)
                if (inside(targetLayers[i], t)) known = false;
            pair.truth(y, x) = known ? cv::Vec2f(static_cast<float>(t.x - x), static_cast<float>(t.y - y))
                                     : cv::Vec2f(kUnknownFlow, kUnknownFlow);
            pair.mask(y, x) = known ? 255 : 0;
        }
    }
    return pair;
}

cv::Mat3f asTexture(const cv::Mat3b& picture)
{
    cv::Mat3f texture;
    picture.convertTo(texture, CV_32F);
    return texture;
}

// The background part: the photo (its centre scaled to cover the picture), or a
// synthetic texture with a margin wide enough for `motion` to stay on it.
Part backgroundPart(const cv::Mat3b& photo, cv::Size size, const cv::Matx33d& motion, double scale)
{
    Part part;
    part.motion = motion;
    part.scale = scale;
    if (!photo.empty()) {
        const double k = std::max(static_cast<double>(size.width) / photo.cols,
                                  static_cast<double>(size.height) / photo.rows);
        part.texture = asTexture(photo);
        part.sourceToTexture = homogeneous(cv::Matx23d(1.0 / k, 0.0, 0.5 * (photo.cols - 1) - 0.5 * (size.width - 1) / k,
                                           0.0, 1.0 / k, 0.5 * (photo.rows - 1) - 0.5 * (size.height - 1) / k));
        part.texelsPerPixel = 1.0 / k;
    } else {
        const int margin = (size.width + size.height) / 10 + 4;
        part.texture = asTexture(renderTexture(size.width + 2 * margin, size.height + 2 * margin, kSourceSeed));
        part.sourceToTexture = homogeneous(translation(margin, margin));
    }
    return part;
}

Part discPart(cv::Point2d centre, double radius, std::uint32_t seed, double angleDegrees, double scale,
              cv::Point2d shift)
{
    Part part;
    const int side = 2 * static_cast<int>(std::ceil(radius)) + 8;
    part.texture = asTexture(renderTexture(side, side, seed));
    const double middle = 0.5 * (side - 1);
    part.sourceToTexture = homogeneous(translation(middle - centre.x, middle - centre.y));
    part.motion = homogeneous(similarityMap(centre.x, centre.y, angleDegrees, scale, shift.x, shift.y));
    part.scale = scale;
    part.disc = true;
    part.centre = centre;
    part.radius = radius;
    return part;
}

// The pair of --scene multi; the figures are the ones printed by printUsage.
Pair multiMotionScene(const cv::Mat3b& photo, cv::Size size)
{
    const double W = size.width, H = size.height;
    const double R = 0.2 * std::min(W, H);
    std::vector<Part> parts;
    parts.push_back(backgroundPart(
        photo, size, homogeneous(similarityMap(0.5 * (W - 1), 0.5 * (H - 1), 3.0, 1.05, 0.02 * W, -0.015 * H)),
        1.05));
    parts.push_back(discPart({0.26 * W, 0.33 * H}, R, 1001u, 40.0, 1.3, {0.03 * W, 0.05 * H}));
    parts.push_back(discPart({0.74 * W, 0.68 * H}, R, 2002u, -25.0, 0.8, {-0.03 * W, -0.03 * H}));
    return renderScene(parts, size);
}

// The pair of --scene similarity with --image.
Pair photoScene(const cv::Mat3b& photo, cv::Size size, double angleDegrees, double scale)
{
    return renderScene(
        {backgroundPart(photo, size, homogeneous(demoMap(size.width, size.height, angleDegrees, scale)), scale)}, size);
}

// The plane's homography of --scene plane: the tilt about the horizontal line
// through the image centre seen by a pinhole camera of focal length max(W, H),
// then the turn and zoom about the centre.
cv::Matx33d planeMap(cv::Size size, double tiltDegrees, double angleDegrees, double scale)
{
    const double pi = 3.14159265358979323846;
    const double cx = 0.5 * (size.width - 1), cy = 0.5 * (size.height - 1);
    const double f = std::max(size.width, size.height);
    const double t = tiltDegrees * pi / 180.0;
    // Centred (x, y) -> (f x, f cos(t) y, f - sin(t) y): the plane's top recedes.
    const cv::Matx33d tilt(f, 0.0, 0.0, 0.0, f * std::cos(t), 0.0, 0.0, -std::sin(t), f);
    const cv::Matx33d centred = homogeneous(translation(cx, cy)) * tilt * homogeneous(translation(-cx, -cy));
    return homogeneous(similarityMap(cx, cy, angleDegrees, scale, 0.0, 0.0)) * centred;
}

// The smallest local scale (smaller singular value of the Jacobian) of a homography
// over the corners and the centre of a picture.
double smallestLocalScale(const cv::Matx33d& m, cv::Size size)
{
    double smallest = 1e9;
    const double X = size.width - 1, Y = size.height - 1;
    for (const cv::Point2d p : {cv::Point2d(0, 0), cv::Point2d(X, 0), cv::Point2d(0, Y), cv::Point2d(X, Y),
                                cv::Point2d(0.5 * X, 0.5 * Y)}) {
        const double w = m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2);
        const cv::Point2d q = apply(m, p);
        const cv::Matx22d jacobian((m(0, 0) - m(2, 0) * q.x) / w, (m(0, 1) - m(2, 1) * q.x) / w,
                                   (m(1, 0) - m(2, 0) * q.y) / w, (m(1, 1) - m(2, 1) * q.y) / w);
        cv::Matx21d values;
        cv::SVD::compute(jacobian, values, cv::SVD::NO_UV);
        smallest = std::min(smallest, values(1));
    }
    return smallest;
}

// The pair of --scene plane.
Pair planeScene(const cv::Mat3b& photo, cv::Size size, double tiltDegrees, double angleDegrees, double scale)
{
    const cv::Matx33d map = planeMap(size, tiltDegrees, angleDegrees, scale);
    return renderScene({backgroundPart(photo, size, map, smallestLocalScale(map, size))}, size);
}

// The pair of --scene small-parts; the figures are the ones printed by printUsage.
Pair smallPartsScene(const cv::Mat3b& photo, cv::Size size)
{
    const double W = size.width, H = size.height;
    const double R = 0.09 * std::min(W, H);
    struct Figures {
        double x, y, angle, scale, dx, dy;
    };
    const Figures discs[] = {
        {0.18, 0.25, 90, 1.4, 0.02, 0.03},   {0.50, 0.22, -120, 0.75, -0.03, 0.02},
        {0.82, 0.27, 150, 1.2, 0.00, 0.04},  {0.20, 0.73, -60, 0.7, 0.03, -0.02},
        {0.52, 0.76, 45, 1.5, -0.02, -0.03}, {0.80, 0.72, 180, 0.9, -0.03, 0.00},
    };
    std::vector<Part> parts;
    parts.push_back(backgroundPart(
        photo, size, homogeneous(similarityMap(0.5 * (W - 1), 0.5 * (H - 1), 10.0, 1.0, 0.01 * W, 0.02 * H)), 1.0));
    std::uint32_t seed = 3001u;
    for (const Figures& d : discs)
        parts.push_back(discPart({d.x * W, d.y * H}, R, seed++, d.angle, d.scale, {d.dx * W, d.dy * H}));
    return renderScene(parts, size);
}

// The pair of --scene clutter: the source is `size`, the target twice as large.
Pair clutterScene(const cv::Mat3b& photo, cv::Size size, double angleDegrees, double scale)
{
    const double W = size.width, H = size.height;
    const cv::Size targetSize(2 * size.width, 2 * size.height);
    const cv::Point2d centre(0.5 * (W - 1), 0.5 * (H - 1));
    const double radius = 0.45 * std::min(W, H);

    // The object: its texture, where the source sees it, and its motion.
    Part object = discPart(centre, radius, 4001u, angleDegrees, scale, cv::Point2d(0.74 * W + 0.5, 0.26 * H + 0.5));
    if (!photo.empty()) {
        const double k = std::max(2.0 * radius / photo.cols, 2.0 * radius / photo.rows);
        object.texture = asTexture(photo);
        object.sourceToTexture = homogeneous(cv::Matx23d(1.0 / k, 0.0, 0.5 * (photo.cols - 1) - centre.x / k, 0.0,
                                                         1.0 / k, 0.5 * (photo.rows - 1) - centre.y / k));
        object.texelsPerPixel = 1.0 / k;
    }

    // The clutter: a texture over the whole target and ten discs of other textures.
    const cv::Mat3f clutterTexture = asTexture(renderTexture(targetSize.width, targetSize.height, 5001u));
    std::vector<cv::Mat3f> discTextures;
    std::vector<Layer> targetLayers;
    Layer backdrop;
    backdrop.texture = &clutterTexture;
    backdrop.toTexture = cv::Matx33d::eye();
    targetLayers.push_back(backdrop);
    Dice dice(5002u);
    const int m = std::min(targetSize.width, targetSize.height);
    discTextures.reserve(10);
    for (int i = 0; i < 10; ++i) {
        const double r = dice.range(m / 12, m / 5);
        const cv::Point2d at(dice.range(0, targetSize.width - 1), dice.range(0, targetSize.height - 1));
        const int side = 2 * static_cast<int>(std::ceil(r)) + 8;
        discTextures.push_back(asTexture(renderTexture(side, side, 5100u + static_cast<std::uint32_t>(i))));
        Layer disc;
        disc.texture = &discTextures.back();
        disc.toTexture = homogeneous(translation(0.5 * (side - 1) - at.x, 0.5 * (side - 1) - at.y));
        disc.disc = true;
        disc.centre = at;
        disc.radius = r;
        targetLayers.push_back(disc);
    }

    Layer inSource;
    inSource.texture = &object.texture;
    inSource.toTexture = object.sourceToTexture;
    inSource.texelsPerPixel = object.texelsPerPixel;
    inSource.disc = true;
    inSource.centre = centre;
    inSource.radius = radius;
    Layer inTarget = inSource;
    inTarget.toTexture = compose(object.sourceToTexture, inverse(object.motion));
    inTarget.texelsPerPixel = object.texelsPerPixel / scale;
    inTarget.centre = apply(object.motion, centre);
    inTarget.radius = radius * scale;
    targetLayers.push_back(inTarget);

    Pair pair;
    pair.source = renderLayers({inSource}, size);
    pair.target = renderLayers(targetLayers, targetSize);
    pair.truth.create(size);
    pair.mask.create(size);
    const double maxX = targetSize.width - 1, maxY = targetSize.height - 1;
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const cv::Point2d p(x, y), d = p - centre;
            const cv::Point2d t = apply(object.motion, p);
            const bool known = d.x * d.x + d.y * d.y <= radius * radius && t.x >= 0.0 && t.y >= 0.0 &&
                               t.x <= maxX && t.y <= maxY;
            pair.truth(y, x) = known ? cv::Vec2f(static_cast<float>(t.x - x), static_cast<float>(t.y - y))
                                     : cv::Vec2f(kUnknownFlow, kUnknownFlow);
            pair.mask(y, x) = known ? 255 : 0;
        }
    return pair;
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
        cv::Mat3b photo;
        if (!options.imagePath.empty()) {
            std::error_code error;
            if (fs::is_regular_file(options.imagePath, error)) {
                try {
                    photo = cv::imread(options.imagePath, cv::IMREAD_COLOR);
                } catch (const cv::Exception&) {
                    photo.release();
                }
            }
            if (photo.empty()) {
                std::cerr << "make_demo_pair: cannot read image '" << options.imagePath << "'\n";
                return 1;
            }
        }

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
        Pair pair;
        if (options.scene == Scene::Multi) {
            pair = multiMotionScene(photo, cv::Size(W, H));
        } else if (options.scene == Scene::SmallParts) {
            pair = smallPartsScene(photo, cv::Size(W, H));
        } else if (options.scene == Scene::Plane) {
            pair = planeScene(photo, cv::Size(W, H), options.tiltDegrees, options.angleDegrees, options.scale);
        } else if (options.scene == Scene::Clutter) {
            pair = clutterScene(photo, cv::Size(W, H), options.angleDegrees, options.scale);
        } else if (!photo.empty()) {
            pair = photoScene(photo, cv::Size(W, H), options.angleDegrees, options.scale);
        } else {
            // The original demo pair, unchanged: the target is the source warped.
            pair.source = renderTexture(W, H, kSourceSeed);
            const cv::Matx23d map = demoMap(W, H, options.angleDegrees, options.scale);
            cv::warpAffine(pair.source, pair.target, cv::Mat(map), pair.source.size(), cv::INTER_CUBIC,
                           cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
            pair.truth = truthField(map, W, H);
        }

        const std::string sourcePath = pathOf("source.png");
        const std::string targetPath = pathOf("target.png");
        const std::string listPath = pathOf("TestingImages.txt");
        const std::string truthPath = pathOf("truth.flo");
        const std::string maskPath = pathOf("truth_mask.png");

        // Each file is reported on standard output once written, or on standard error.
        auto written = [](bool ok, const std::string& path) {
            if (ok) std::cout << path << "\n";
            else std::cerr << "make_demo_pair: cannot write '" << path << "'\n";
            return ok;
        };
        if (!written(cv::imwrite(sourcePath, pair.source), sourcePath)) return 1;
        if (options.jpegQuality > 0) {
            std::vector<uchar> encoded;
            cv::imencode(".jpg", pair.target, encoded, {cv::IMWRITE_JPEG_QUALITY, options.jpegQuality});
            pair.target = cv::imdecode(encoded, cv::IMREAD_COLOR);
        }
        if (!written(cv::imwrite(targetPath, pair.target), targetPath)) return 1;
        {
            std::ofstream list(listPath, std::ios::binary);
            list << "source.png\ntarget.png\n" << W / 4 << ' ' << 3 * W / 4 << ' ' << H / 4 << ' ' << 3 * H / 4
                 << "\n";
            list.close();
            if (!written(static_cast<bool>(list), listPath)) return 1;
        }
        if (!written(cv::writeOpticalFlow(truthPath, pair.truth), truthPath)) return 1;
        const bool masked = options.scene == Scene::Multi || options.scene == Scene::SmallParts ||
                            options.scene == Scene::Clutter;
        if (masked && !written(cv::imwrite(maskPath, pair.mask), maskPath)) return 1;
    } catch (const std::exception& error) {
        std::cerr << "make_demo_pair: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
