#include "framework/Measurement.h"

float trialScore(int64_t frameCount, int64_t drawsPerFrame, float samplesPerPixel, int width,
                 int height, double seconds)
{
    const float pixels = static_cast<float>(frameCount * drawsPerFrame) * samplesPerPixel
                         * static_cast<float>(width) * static_cast<float>(height);
    const double perSecond = static_cast<double>(pixels) / seconds;
    return static_cast<float>(perSecond * (1.0 / 1024) * (1.0 / 1024) * (1.0 / 1024));
}
