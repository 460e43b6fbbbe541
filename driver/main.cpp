// brindle: dense correspondence between two colour images under shift, rotation
// and scale. Started without arguments it reads "TestingImages.txt" in the working
// directory and writes its pictures there; `brindle --help` lists the options.

#include "driver/command.h"
#include "driver/options.h"

#include <opencv2/core.hpp>

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // A file size limit then fails a write with an error that names the file,
    // instead of ending the process half way.
    std::signal(SIGXFSZ, SIG_IGN);
    brindle::RunSettings settings;
    std::string message;
    switch (brindle::parseOptions(std::vector<std::string>(argv + 1, argv + argc), settings, message)) {
    case brindle::ParseOutcome::ExitSuccess:
        std::cout << message << std::flush;
        return 0;
    case brindle::ParseOutcome::UsageError:
        std::cerr << message << std::flush;
        return 2;
    case brindle::ParseOutcome::Run:
        break;
    }
    try {
        return brindle::runCommand(settings);
    } catch (const cv::Exception& e) {
        std::cerr << "brindle: image library error: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "brindle: " << e.what() << std::endl;
    }
    return 1;
}
