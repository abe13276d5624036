// Prints each program's facts as the programs themselves hold them, a line
// each: command, trial name, unit, counted width and height, samples per
// pixel, trial length in seconds. The runner's tests hold its own table of
// them against this.
#include <iostream>

#include "framework/Measurement.h"
#include "pixel/PixelBenchmark.h"
#include "texel/TexelBenchmark.h"

int main()
{
    for (const Benchmark& b : {pixelBenchmark, texelBenchmark})
        std::cout << b.program << ' ' << b.measure.name << ' ' << b.unit << ' ' << b.window.width
                  << ' ' << b.window.height << ' ' << b.measure.samplesPerPixel << ' '
                  << trialLength << '\n';
    return 0;
}
