#pragma once

#include <string>

struct MeasureLimits;

// What a build of a program fixes, each program linking the one definition
// its build was given (see build_source in the top CMakeLists.txt): the
// folder it reads its shaders and images from, ending in a slash, and the
// limits of its measurement (programLimits; the test builds that stand in
// for the programs in the runner's tests have shorter ones).
const char* dataDir();
const MeasureLimits& measureLimits();

inline std::string dataPath(const char* fileName)
{
    return std::string(dataDir()) + fileName;
}
