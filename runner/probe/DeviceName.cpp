#include "DeviceName.h"

#include <climits>
#include <cstdlib>
#include <sstream>

std::string deviceName(const std::string& sysRoot, unsigned major, unsigned minor,
                       const std::string& fdinfo)
{
    const std::string link =
        sysRoot + "/dev/char/" + std::to_string(major) + ":" + std::to_string(minor) + "/device";
    char resolved[PATH_MAX];
    if (realpath(link.c_str(), resolved)) {
        const std::string path = resolved;
        const std::string name = path.substr(path.rfind('/') + 1);
        if (!name.empty())
            return name;
    }
    std::istringstream lines(fdinfo);
    std::string line;
    while (std::getline(lines, line)) {
        for (const char* key : {"drm-pdev:", "pdev:"}) {
            if (line.rfind(key, 0) == 0) {
                std::istringstream value(line.substr(std::string(key).size()));
                std::string slot;
                if (value >> slot)
                    return slot;
            }
        }
    }
    return "-";
}
