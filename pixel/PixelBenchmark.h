#pragma once

#include "framework/Benchmark.h"

// pixel_rate: one triangle covering the 1280x1024 window per draw, with a
// 24-bit depth buffer asked for and vsync turned off by the program.
constexpr Benchmark pixelBenchmark{
    "pixel_rate",
    {1280, 1024, "Pixel Rate", 24},
    {"PixelFillTest", 10, 1000, 10, 1.0f},  // N in steps of 10, from 10 to 1010
    3,
    "GPixels/s",
    true,
};
