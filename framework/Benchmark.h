#pragma once

#include "framework/Measurement.h"
#include "framework/Window.h"

// What makes a benchmark program what it is. Each program's folder defines
// its own (pixel/PixelBenchmark.h, texel/TexelBenchmark.h); the program,
// the reference, the probe and the tests read it there, and the framework
// knows none of them.
struct Benchmark {
    const char* program;    // the command
    WindowSettings window;  // its size is what the score counts
    MeasureParams measure;  // trial name, calibration steps, samples per pixel
    int verticesPerDraw;
    const char* unit;       // of the score
    bool setsSwapInterval;  // to 0, in its scene set-up
};
