#pragma once

#include "framework/Benchmark.h"

// texel_rate: a quad covering the 800x600 window per draw, eight texels
// sampled per pixel. No depth-bits hint (GLFW's default applies) and vsync
// left to the platform.
constexpr Benchmark texelBenchmark{
    "texel_rate",
    {800, 600, "Texel Rate", 0},
    {"TexFillTest", 5, noCeiling, 5, 8.0f},  // N in steps of 5, from 5 up
    6,
    "GTexels/s",
    false,
};
