#include "GpuLimits.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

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
    char line[256];
    std::snprintf(line, sizeof line,
                  "amdgpu family=%u external_rev=%u rb_pipes=%u enabled_rb_mask=0x%x "
                  "cu_active=%u max_engine_clock_khz=%" PRIu64,
                  device.family, device.external_rev, device.num_rb_pipes,
                  device.enabled_rb_pipes_mask, device.cu_active_number,
                  static_cast<std::uint64_t>(device.max_engine_clock));
    return line;
}

std::string radeonLimits(int fd)
{
    std::string line = "radeon";
    for (const auto& [name, which] :
         {std::pair<const char*, unsigned>{"backends", RADEON_INFO_NUM_BACKENDS},
          {"active_cu", RADEON_INFO_ACTIVE_CU_COUNT},
          {"max_sclk_khz", RADEON_INFO_MAX_SCLK}}) {
        std::uint32_t value = 0;
        drm_radeon_info info{};
        info.request = which;
        info.value = reinterpret_cast<std::uintptr_t>(&value);
        if (request(fd, DRM_IOCTL_RADEON_INFO, &info) == 0)
            line += std::string(" ") + name + "=" + std::to_string(value);
    }
    return line == "radeon" ? "" : line;
}

}  // namespace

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
