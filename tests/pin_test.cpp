// The clocks' holder: its amdgpu requests as the kernel's uapi header lays
// them out, its journal read back as written, and the files it may change.
#include <array>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "Changes.h"
#include "Journal.h"
#include "StablePstate.h"

namespace {

// The words of a request as the kernel reads them: op, flags, ctx_id, priority.
std::array<unsigned, 4> words(const union drm_amdgpu_ctx& request)
{
    std::array<unsigned, 4> found{};
    std::memcpy(found.data(), &request, sizeof found);
    return found;
}

TEST(StablePstateRequests, AreTheKernelsContextIoctl)
{
    // include/uapi/drm/amdgpu_drm.h: DRM_IOWR(DRM_COMMAND_BASE + 0x02,
    // union drm_amdgpu_ctx), a 16-byte union; ops 1 alloc, 2 free, 5 get
    // and 6 set the stable pstate; flags 1 standard, 4 peak.
    EXPECT_EQ(sizeof(union drm_amdgpu_ctx), 16u);
    EXPECT_EQ(static_cast<unsigned long>(DRM_IOCTL_AMDGPU_CTX), 0xc0106442ul);
    EXPECT_EQ(words(allocateContextRequest()), (std::array<unsigned, 4>{1, 0, 0, 0}));
    EXPECT_EQ(words(setStablePstateRequest(7, StableLevel::Standard)),
              (std::array<unsigned, 4>{6, 1, 7, 0}));
    EXPECT_EQ(words(setStablePstateRequest(7, StableLevel::Peak)),
              (std::array<unsigned, 4>{6, 4, 7, 0}));
    EXPECT_EQ(words(getStablePstateRequest(9)), (std::array<unsigned, 4>{5, 0, 9, 0}));
    EXPECT_STREQ(levelName(4), "peak");
    EXPECT_STREQ(levelName(0), "none");
}

TEST(Journal, ReadsBackWhatItWrote)
{
    const Journal written{
        "6a1c0b6e-0d9b",
        4321,
        {{"sys/class/drm/card0/gt_min_freq_mhz", "300", "900"},
         {"sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "schedutil", "performance"}},
        {{"0000:01:00.0", 1710, 9501}}};
    const auto read = parseJournal(journalText(written));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bootId, written.bootId);
    EXPECT_EQ(read->pid, 4321);
    ASSERT_EQ(read->files.size(), 2u);
    EXPECT_EQ(read->files[1].old, "schedutil");
    EXPECT_EQ(read->files[1].value, "performance");
    ASSERT_EQ(read->nvidia.size(), 1u);
    EXPECT_EQ(read->nvidia[0].memoryMhz, 9501u);
    for (const char* broken : {"", "{", "[]", "{\"boot_id\": \"x\", \"pid\": 1, \"files\": []}",
                               "{\"boot_id\": \"x\", \"pid\": 1, \"files\": [{\"path\": 3}], "
                               "\"nvidia\": []}",
                               "{\"boot_id\": \"\\u00e9\", \"pid\": 1, \"files\": [], "
                               "\"nvidia\": []} x"})
        EXPECT_FALSE(parseJournal(broken)) << broken;
}

TEST(Changes, OnlyClockAndGovernorFilesToShortValues)
{
    for (const char* path :
         {"sys/class/drm/card1/device/power_dpm_force_performance_level",
          "sys/class/drm/card0/gt_max_freq_mhz",
          "sys/class/drm/card0/device/tile0/gt1/freq0/min_freq",
          "sys/devices/system/cpu/cpu12/cpufreq/scaling_governor",
          "sys/devices/system/cpu/intel_pstate/no_turbo", "sys/devices/system/cpu/cpufreq/boost"})
        EXPECT_TRUE(allowedPath(path)) << path;
    for (const char* path :
         {"/sys/class/drm/card0/gt_max_freq_mhz", "sys/class/drm/card0/../../../etc/shadow",
          "etc/passwd", "sys/class/drm/card0/gt_max_freq_mhz/", "sys/class/drm/card0/uevent"})
        EXPECT_FALSE(allowedPath(path)) << path;
    EXPECT_TRUE(allowedValue("profile_standard"));
    for (const char* value :
         {"", "1 2", "a\nb", "$(reboot)", "0123456789012345678901234567890123456789x"})
        EXPECT_FALSE(allowedValue(value)) << value;
    EXPECT_TRUE(allowedBus("0000:01:00.0"));
    EXPECT_FALSE(allowedBus("-rgc"));
}

}  // namespace
