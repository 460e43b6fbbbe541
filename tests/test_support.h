// Helpers shared by the test programs: scratch folders, running the executable,
// comparing images.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

namespace testsupport {

// A fresh folder under the system's temporary directory, removed on destruction.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct CommandResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs `command` through the shell in `workDir` with standard input from /dev/null.
CommandResult runIn(const std::string& workDir, const std::string& command);

// Path of a program built by this project (brindle, brindle-score, make_demo_pair).
std::string programPath(const std::string& name);

// Single-quoted for the shell.
std::string shellQuote(const std::string& text);

bool fileExists(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// Whether a program is on the PATH.
bool haveCommand(const std::string& name);

// A smooth random colour texture of width x height as the source, and the same texture
// moved by `shift` as the target.
void shiftedTexturePair(int width, int height, cv::Point shift, std::uint64_t seed, cv::Mat& source,
                        cv::Mat& target);

// Largest absolute difference of two images of equal size and type; -1 otherwise.
double maxAbsDiff(const cv::Mat& a, const cv::Mat& b);

// Whether two images have the same size, type and bytes (NaNs included).
bool sameBits(const cv::Mat& a, const cv::Mat& b);

}  // namespace testsupport
