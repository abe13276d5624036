#pragma once

#include <string>

// Where the holder's machine lies. The installed holder's is /, with its
// clock files on sysfs; only a test build of the holder is given another
// root, a tree of ordinary files. /proc is always the machine's own.
struct Machine {
    std::string root = "/";
    bool sysfs = true;

    // A path below the root, which stands for /.
    std::string path(const std::string& relative) const
    {
        return root.empty() || root.back() == '/' ? root + relative : root + "/" + relative;
    }
};
