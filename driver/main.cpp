// brindle: dense correspondence between two colour images under shift, rotation
// and scale. Started without arguments it reads "TestingImages.txt" in the working
// directory and writes its pictures there; `brindle --help` lists the options.

#include "driver/options.h"
#include "driver/run.h"

#include <opencv2/core.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    RunSettings settings;
    std::string message;
    switch (parseOptions(std::vector<std::string>(argv + 1, argv + argc), settings, message)) {
    case ParseOutcome::ExitSuccess:
        std::cout << message << std::flush;
        return 0;
    case ParseOutcome::UsageError:
        std::cerr << message << std::flush;
        return 2;
    case ParseOutcome::Run:
        break;
    }
    try {
        return runBrindle(settings);
    } catch (const cv::Exception& e) {
        std::cerr << "brindle: image library error: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "brindle: " << e.what() << std::endl;
    }
    return 1;
}
