#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <libdrm/amdgpu_drm.h>

// What a GPU's kernel driver states of its render back-ends, compute units
// and highest engine clock, read on an open DRM file (no root needed), as
// one line of words for the fillrate command:
//
//   amdgpu family=143 external_rev=40 rb_pipes=16 enabled_rb_mask=0xffff
//          cu_active=80 max_engine_clock_khz=2250000 ids_flags=0x0
//       (AMDGPU_INFO_DEV_INFO; ids_flags' AMDGPU_IDS_FLAGS_FUSION, 0x1,
//       marks an APU, whose power hwmon reads for the whole chip)
//   radeon backends=8 enabled_rb_mask=0xff active_cu=32 max_sclk_khz=1050000
//       (RADEON_INFO_NUM_BACKENDS, which counts disabled back-ends too,
//       _SI_BACKEND_ENABLED_MASK, which only SI and later answer,
//       _ACTIVE_CU_COUNT, SIMDs on the older TeraScale, _MAX_SCLK; a figure
//       the kernel does not give is left out)
//
// Empty for another driver, or where the kernel answers none of it.
std::string gpuLimits(int fd);

// The lines themselves, from what the kernel answered.
std::string amdgpuLine(const drm_amdgpu_info_device& device);
std::string radeonLine(const std::vector<std::pair<std::string, std::uint32_t>>& answers);

// The DRM driver's name behind an open file, or "".
std::string drmDriver(int fd);
