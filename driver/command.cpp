// The command line's run: the banner, the pair and its region from the list file
// or the arguments, the images, then the library's run with an observer that prints
// the report and writes every picture as a BMP file, the exports, the closing line
// and the key wait.

#include "driver/command.h"

#include "brindle/brindle.h"
#include "driver/exports.h"
#include "driver/file_output.h"
#include "driver/input_list.h"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace brindle {

namespace {

void fail(const std::string& message) { std::cerr << "brindle: " << message << std::endl; }

// Prints the report on standard output, warnings on standard error, and writes
// every picture into the output folder.
class ConsoleAndFiles : public Observer {
public:
    explicit ConsoleAndFiles(std::string prefix) : prefix_(std::move(prefix)) {}

    void line(const std::string& text) override { std::cout << text << std::endl; }
    void warning(const std::string& text) override { std::cerr << "brindle: warning: " << text << std::endl; }
    void picture(const std::string& name, const cv::Mat& image) override
    {
        const std::string path = prefix_ + name + ".bmp";
        std::vector<uchar> bytes;
        if (!cv::imencode(".bmp", image, bytes)) throw OutputError("cannot encode \"" + path + "\"");
        writeFileAtomically(path, bytes);
    }

private:
    std::string prefix_;
};

// The folder for every output ("" for the working folder), created if missing and
// locked for the run: its lock file is the first thing the run writes there.
std::unique_ptr<OutputFolderLock> lockOutputFolder(const std::string& outDir, std::string& prefix)
{
    prefix.clear();
    if (!outDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(outDir, ec);
        prefix = (std::filesystem::path(outDir) / "").string();
    }
    try {
        return std::make_unique<OutputFolderLock>(outDir);
    } catch (const OutputError& e) {
        fail(e.what());
        return nullptr;
    }
}

// Reads an image as 8-bit BGR (cv::IMREAD_COLOR: a grey file gives three equal
// channels, alpha is dropped, a 16-bit PNG sample keeps its high byte, as the
// library's rule for images has it).
bool readImage(const std::string& path, const char* which, cv::Mat& image, std::string& error)
{
    const std::string name = std::string("the ") + which + " image \"" + path + "\"";
    // Checked first, so that the image library has nothing of its own to say.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        error = "cannot read " + name + ": no such file";
        return false;
    }
    if (std::filesystem::is_directory(path, ec)) {
        error = "cannot read " + name + ": it is a folder";
        return false;
    }
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
    } else {
        error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty()) {
        error = "cannot read " + name + ": not a picture the image library can decode";
        return false;
    }
    return true;
}

}  // namespace

int runCommand(const RunSettings& settings)
{
    // A thread count holds for OpenCV's own work too (1: everything on this thread).
    if (settings.options.threads > 0) cv::setNumThreads(settings.options.threads);

    std::cout << "Brindle version 3.0" << std::endl;
    std::cout << "Load Parameters" << std::endl;

    std::string prefix;
    const std::unique_ptr<OutputFolderLock> lock = lockOutputFolder(settings.outDir, prefix);
    if (!lock) return 1;

    // The pair and, from a list file, the region of interest.
    InputList list;
    Options options = settings.options;
    const bool direct = !settings.sourcePath.empty();
    if (direct) {
        list.sourcePath = settings.sourcePath;
        list.targetPath = settings.targetPath;
    } else {
        std::string error;
        const std::string baseDir = settings.pathsRelativeToList
                                        ? std::filesystem::path(settings.listPath).parent_path().string()
                                        : std::string();
        if (!readInputList(settings.listPath, baseDir, list, error)) {
            fail(error);
            return 1;
        }
        options.region = list.region;
    }
    cv::Mat srcImg, trgImg;
    std::string error;
    if (!readImage(list.sourcePath, "source", srcImg, error) || !readImage(list.targetPath, "target", trgImg, error)) {
        fail(error);
        return 1;
    }

    ConsoleAndFiles observer(prefix);
    Result result;
    try {
        result = match(srcImg, trgImg, options, &observer);
    } catch (const Error& e) {
        fail(e.what());
        return 1;
    } catch (const OutputError& e) {
        fail(e.what());
        return 1;
    }

    // Every run that writes pictures shows the run at a glance too; the original
    // interface (a list file) writes only its own files unless asked for more.
    const bool summary = settings.exportResults || (options.pictures != Pictures::None &&
                                                    (direct || settings.picturesGiven));
    if (summary) {
        try {
            const ExportWriter write = [&](const std::string& name, const std::vector<uchar>& bytes) {
                writeFileAtomically(prefix + name, bytes);
            };
            const ExportPaths paths{list.sourcePath, list.targetPath};
            if (settings.exportResults)
                writeExports(result, paths, write);
            else
                writeSummary(result, write);
        } catch (const std::exception& e) {
            fail(e.what());
            return 1;
        }
    }

    std::cout << "Finish!" << std::endl;
    // The original interface (a list file) waits for a key; a direct pair, often
    // one step of a script or pipeline, does not.
    if (settings.wait.value_or(!direct)) std::cin.get();
    return 0;
}

}  // namespace brindle
