// brindle: dense correspondence between two colour images under shift, rotation
// and scale. Started without arguments it reads "TestingImages.txt" in the working
// directory and writes its pictures there.

#include "driver/run.h"

#include <opencv2/core.hpp>

#include <exception>
#include <iostream>

int main()
{
    try {
        return runBrindle(RunSettings{});
    } catch (const cv::Exception& e) {
        std::cerr << "brindle: image library error: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "brindle: " << e.what() << std::endl;
    }
    return 1;
}
