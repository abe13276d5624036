#pragma once

#include <string>

// The folder the programs read their shaders and images from, fixed when
// the program is built. Every data file path is made from it.
#ifndef DATA_DIR
#error "DATA_DIR must name the data folder, ending in a slash"
#endif

inline std::string dataPath(const char* fileName)
{
    return std::string(DATA_DIR) + fileName;
}
