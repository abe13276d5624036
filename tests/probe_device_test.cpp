// The probe's name for a GPU device file's device, from a fake sysfs tree
// and the fdinfo texts that each kernel and driver gives; and its line of
// what amdgpu's and radeon's kernel drivers state of a GPU's units.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "DeviceName.h"
#include "GpuLimits.h"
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

TEST(GpuLimits, SayWhatTheKernelAnswered)
{
    // AMDGPU_INFO_DEV_INFO of an APU: ids_flags carries AMDGPU_IDS_FLAGS_FUSION.
    drm_amdgpu_info_device apu{};
    apu.family = AMDGPU_FAMILY_YC;
    apu.external_rev = 1;
    apu.num_rb_pipes = 8;
    apu.enabled_rb_pipes_mask = 0xff;
    apu.cu_active_number = 12;
    apu.max_engine_clock = 2400000;
    apu.ids_flags = AMDGPU_IDS_FLAGS_FUSION;
    EXPECT_EQ(amdgpuLine(apu), "amdgpu family=146 external_rev=1 rb_pipes=8 enabled_rb_mask=0xff "
                               "cu_active=12 max_engine_clock_khz=2400000 ids_flags=0x1");
    // radeon: SI and later answer the enabled back-ends' mask; TeraScale
    // does not, and its "active CUs" are SIMDs.
    EXPECT_EQ(radeonLine({{"backends", 8},
                          {"enabled_rb_mask", 0x3f},
                          {"active_cu", 28},
                          {"max_sclk_khz", 925000}}),
              "radeon backends=8 enabled_rb_mask=0x3f active_cu=28 max_sclk_khz=925000");
    EXPECT_EQ(radeonLine({{"backends", 4}, {"active_cu", 20}, {"max_sclk_khz", 850000}}),
              "radeon backends=4 active_cu=20 max_sclk_khz=850000");
    EXPECT_EQ(radeonLine({}), "");
}

}  // namespace
