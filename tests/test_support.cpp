/*
 * Gives tests scratch folders, shell runs with captured output, and image pairs with exact
 * comparisons. A run goes through temporary files: the shell writes both output streams there, and
 * they are read back into the result and then deleted. A scratch folder lives as long as its
 * object, so paths taken from it are valid only until then.
 */
#include "test_support.h"

#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

ScratchDir::ScratchDir(const std::string& tag)
{
    // mkdtemp overwrites the six X characters in place, so the pattern needs its own writable
    // buffer.
    std::string pattern = (fs::temp_directory_path() / ("brindle-" + tag + "-XXXXXX")).string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("cannot create a scratch folder");
    path_ = made;
}

ScratchDir::~ScratchDir()
{
    // With an error code argument a failed removal does not throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so it closes, adds an escaped
        // quote and reopens: it's becomes 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

CommandResult runIn(const std::string& workDir, const std::string& command)
{
    char outName[] = "/tmp/brindle-out-XXXXXX";
    char errName[] = "/tmp/brindle-err-XXXXXX";
    // mkstemp reserves unique names; the descriptors are closed at once because the shell reopens
    // the files by name.
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    close(outFd);
    close(errFd);
    // If cd fails, the command is skipped and the status of cd becomes the exit code.
    const std::string full = "cd " + shellQuote(workDir) + " && " + command + " </dev/null >" +
                             outName + " 2>" + errName;
    CommandResult result;
    const int status = std::system(full.c_str());
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outName);
    result.err = readFile(errName);
    std::remove(outName);
    std::remove(errName);
    return result;
}

std::string programPath(const std::string& name)
{
    return std::string(BRINDLE_BIN_DIR_FOR_SUPPORT) + "/" + name;
}

bool fileExists(const std::string& path) { return fs::exists(path); }

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

bool haveCommand(const std::string& name)
{
    const std::string probe = "command -v " + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

double maxAbsDiff(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type()) return -1;
    if (a.empty()) return 0;
    return cv::norm(a, b, cv::NORM_INF);
}

bool sameBits(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type()) return false;
    // Compared row by row, since the rows of a sub-image are not adjacent in memory.
    const size_t rowBytes = a.cols * a.elemSize();
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) return false;
    return true;
}

void shiftedTexturePair(int width, int height, cv::Point shift, std::uint64_t seed, cv::Mat& source,
                        cv::Mat& target)
{
    // The margin limits each component of the shift to -8..8; beyond that the target rectangle
    // leaves the noise image.
    const int margin = 8;
    cv::Mat noise(height + 2 * margin, width + 2 * margin, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(5, 5), 1.5);
    source = noise(cv::Rect(margin, margin, width, height)).clone();
    // Target (x, y) equals source (x + shift.x, y + shift.y): with shift (3, 0), target (10, 5)
    // shows source (13, 5).
    target = noise(cv::Rect(margin + shift.x, margin + shift.y, width, height)).clone();
}

}  // namespace testsupport
