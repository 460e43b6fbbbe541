#include "driver/exports.h"

bool writeExports(const RunRecord&, const std::string&, std::string& error)
{
    error = "exports are not available yet";
    return false;
}
