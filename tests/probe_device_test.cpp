// The probe's name for a GPU device file's device, from a fake sysfs tree
// and the fdinfo texts that each kernel and driver gives.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "DeviceName.h"
#include "Scratch.h"

namespace fs = std::filesystem;

namespace {

struct DeviceCase {
    const char* what;
    const char* device;  // where /sys/dev/char/226:128/device points, or null for no link
    const char* fdinfo;
    const char* name;
};

class DeviceNames : public testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceNames, ComeFromTheSysfsLinkElseFromFdinfo)
{
    const DeviceCase& c = GetParam();
    const fs::path root = scratchPath("sys");
    fs::remove_all(root);
    fs::create_directories(root / "dev/char/226:128");
    if (c.device) {
        fs::create_directories(root / c.device);
        fs::create_directory_symlink(root / c.device, root / "dev/char/226:128/device");
    }
    EXPECT_EQ(deviceName(root.string(), 226, 128, c.fdinfo), c.name) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, DeviceNames,
    testing::Values(
        DeviceCase{"amdgpu, kernel 5.19 on", "devices/pci0000:00/0000:00:01.1/0000:03:00.0",
                   "pos:\t0\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\n", "0000:03:00.0"},
        DeviceCase{"i915 with another slot in fdinfo: the link wins",
                   "devices/pci0000:00/0000:00:02.0", "drm-pdev:\t0000:09:00.0\n", "0000:00:02.0"},
        DeviceCase{"a platform GPU (panfrost)", "devices/platform/fde60000.gpu",
                   "drm-driver:\tpanfrost\n", "fde60000.gpu"},
        DeviceCase{"amdgpu, kernels 5.14 to 5.18, no link", nullptr,
                   "pos:\t0\npdev:\t0000:0b:00.0\n", "0000:0b:00.0"},
        DeviceCase{"drm-pdev, no link", nullptr, "drm-pdev:\t0000:01:00.0\n", "0000:01:00.0"},
        DeviceCase{"radeon, nouveau or nvidia-drm: no fdinfo of use, no link", nullptr,
                   "pos:\t0\nflags:\t02100002\n", "-"}),
    [](const testing::TestParamInfo<DeviceCase>& info) {
        return "Case" + std::to_string(info.index);
    });

}  // namespace
