#pragma once

#include <fstream>
#include <string>

#include <gtest/gtest.h>

// A path in the scratch folder named after the running test, so that tests
// running side by side never share a file.
inline std::string scratchPath(const std::string& name)
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string test = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : test)
        if (c == '/')
            c = '_';
    return SCRATCH_DIR + test + "." + name;
}

// Writes `bytes` to `path` as they are and returns the path.
inline std::string writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}
