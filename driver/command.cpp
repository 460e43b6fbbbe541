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

}  // namespace

int runCommand(const RunSettings& settings)
{
    std::cout << "Brindle version 3.0" << std::endl;
    std::cout << "Load Parameters" << std::endl;

    std::string prefix;
    const std::unique_ptr<OutputFolderLock> lock = lockOutputFolder(settings.outDir, prefix);
    if (!lock) return 1;

    // The pair and the region of interest.
    InputList list;
    Options options;
    if (!settings.sourcePath.empty()) {
        list.sourcePath = settings.sourcePath;
        list.targetPath = settings.targetPath;
        if (settings.roi) {
            const auto& r = *settings.roi;
            options.region = Region{r[0], r[1], r[2], r[3]};
        }
    } else {
        std::string error;
        const std::string baseDir = settings.pathsRelativeToList
                                        ? std::filesystem::path(settings.listPath).parent_path().string()
                                        : std::string();
        if (!readInputList(settings.listPath, baseDir, list, error)) {
            fail(error);
            return 1;
        }
        options.region = Region{list.roi[0], list.roi[1], list.roi[2], list.roi[3]};
    }
    const cv::Mat srcImg = cv::imread(list.sourcePath, cv::IMREAD_COLOR);
    if (srcImg.empty()) {
        fail("cannot read the source image \"" + list.sourcePath + "\"");
        return 1;
    }
    const cv::Mat trgImg = cv::imread(list.targetPath, cv::IMREAD_COLOR);
    if (trgImg.empty()) {
        fail("cannot read the target image \"" + list.targetPath + "\"");
        return 1;
    }

    options.seed = settings.seed;
    options.steerGradients = settings.steerGradients;
    options.pictures = Pictures::All;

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

    if (settings.exportResults) {
        try {
            writeExports(result, ExportPaths{list.sourcePath, list.targetPath},
                         [&](const std::string& name, const std::vector<uchar>& bytes) {
                             writeFileAtomically(prefix + name, bytes);
                         });
        } catch (const std::exception& e) {
            fail(e.what());
            return 1;
        }
    }

    std::cout << "Finish!" << std::endl;
    if (settings.waitForKey) std::cin.get();
    return 0;
}

}  // namespace brindle
