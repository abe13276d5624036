#pragma once

#include <string>

// The name of the device behind a GPU device file, the character device
// `major`:`minor`: the last part of its sysfs device link below `sysRoot`
// (/sys/dev/char/MAJOR:MINOR/device; a PCI slot such as 0000:03:00.0, or a
// platform device's name such as fde60000.gpu), which every kernel and
// driver gives; else the PCI slot its DRM fdinfo names (`fdinfo`, the
// file's text: drm-pdev from kernel 5.19, pdev before); else "-".
std::string deviceName(const std::string& sysRoot, unsigned major, unsigned minor,
                       const std::string& fdinfo);
