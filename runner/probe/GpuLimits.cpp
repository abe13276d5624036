#include "GpuLimits.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <libdrm/amdgpu_drm.h>
#include <libdrm/drm.h>
#include <libdrm/radeon_drm.h>

namespace {

int request(int fd, unsigned long number, void* args)
{
    int result;
    do {
        result = ioctl(fd, number, args);
    } while (result == -1 && (errno == EINTR || errno == EAGAIN));
    return result;
}

std::string amdgpuLimits(int fd)
{
    drm_amdgpu_info_device device{};
    drm_amdgpu_info query{};
    query.return_pointer = reinterpret_cast<std::uintptr_t>(&device);
    query.return_size = sizeof device;
    query.query = AMDGPU_INFO_DEV_INFO;
    if (request(fd, DRM_IOCTL_AMDGPU_INFO, &query) != 0)
        return "";
    return amdgpuLine(device);
}

std::string radeonLimits(int fd)
{
    std::vector<std::pair<std::string, std::uint32_t>> answers;
    for (const auto& [name, which] :
         {std::pair<const char*, unsigned>{"backends", RADEON_INFO_NUM_BACKENDS},
          {"enabled_rb_mask", RADEON_INFO_SI_BACKEND_ENABLED_MASK},
          {"active_cu", RADEON_INFO_ACTIVE_CU_COUNT},
          {"max_sclk_khz", RADEON_INFO_MAX_SCLK}}) {
        std::uint32_t value = 0;
        drm_radeon_info info{};
        info.request = which;
        info.value = reinterpret_cast<std::uintptr_t>(&value);
        if (request(fd, DRM_IOCTL_RADEON_INFO, &info) == 0)
            answers.push_back({name, value});
    }
    return radeonLine(answers);
}

}  // namespace

std::string amdgpuLine(const drm_amdgpu_info_device& device)
{
    char line[320];
    std::snprintf(line, sizeof line,
                  "amdgpu family=%u external_rev=%u rb_pipes=%u enabled_rb_mask=0x%x "
                  "cu_active=%u max_engine_clock_khz=%" PRIu64 " ids_flags=0x%" PRIx64,
                  device.family, device.external_rev, device.num_rb_pipes,
                  device.enabled_rb_pipes_mask, device.cu_active_number,
                  static_cast<std::uint64_t>(device.max_engine_clock),
                  static_cast<std::uint64_t>(device.ids_flags));
    return line;
}

std::string radeonLine(const std::vector<std::pair<std::string, std::uint32_t>>& answers)
{
    std::string line = "radeon";
    for (const auto& [name, value] : answers) {
        char word[64];
        std::snprintf(word, sizeof word, name == "enabled_rb_mask" ? " %s=0x%x" : " %s=%u",
                      name.c_str(), value);
        line += word;
    }
    return answers.empty() ? "" : line;
}

std::string drmDriver(int fd)
{
    char name[64] = {};
    drm_version version{};
    version.name = name;
    version.name_len = sizeof name - 1;
    if (request(fd, DRM_IOCTL_VERSION, &version) != 0)
        return "";
    return std::string(name, std::strlen(name));
}

std::string gpuLimits(int fd)
{
    const std::string driver = drmDriver(fd);
    if (driver == "amdgpu")
        return amdgpuLimits(fd);
    if (driver == "radeon")
        return radeonLimits(fd);
    return "";
}
