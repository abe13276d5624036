#pragma once

#include <string>

// What a GPU's kernel driver states of its render back-ends, compute units
// and highest engine clock, read on an open DRM file (no root needed), as
// one line of words for the fillrate command:
//
//   amdgpu family=143 external_rev=40 rb_pipes=16 enabled_rb_mask=0xffff
//          cu_active=80 max_engine_clock_khz=2250000
//       (AMDGPU_INFO_DEV_INFO)
//   radeon backends=8 active_cu=32 max_sclk_khz=1050000
//       (RADEON_INFO_NUM_BACKENDS, _ACTIVE_CU_COUNT, _MAX_SCLK; a figure the
//       kernel does not give is left out)
//
// Empty for another driver, or where the kernel answers none of it.
std::string gpuLimits(int fd);

// The DRM driver's name behind an open file, or "".
std::string drmDriver(int fd);
