#pragma once

#include <string>

// What a build of a program fixes, each program linking the one definition
// its build was given (see build_source in the top CMakeLists.txt): the
// folder it reads its shaders and images from, ending in a slash, and the
// number of timed trials it runs (trialCount; the test builds that stand in
// for the programs in the runner's tests run fewer).
const char* dataDir();
int trialsPerRun();

inline std::string dataPath(const char* fileName)
{
    return std::string(dataDir()) + fileName;
}
