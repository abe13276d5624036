#pragma once

#include <string>

// The folder the programs read their shaders and images from, ending in a
// slash, fixed when a program is built: each program links the one
// definition its build was given (see data_dir_source in data/).
const char* dataDir();

inline std::string dataPath(const char* fileName)
{
    return std::string(dataDir()) + fileName;
}
