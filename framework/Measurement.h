#pragma once

#include <cstdint>
#include <limits>
#include <utility>

#include "framework/TestResult.h"

// The measurement procedure shared by all fill-rate tests: calibrate the
// number of draws per frame to a frame time of about 33 ms, run ten timed
// trials of three seconds and keep the best one.
//
// It reaches the outside world only through a Platform, any type with
//   double now();              // wall clock, seconds
//   void frame(int64_t draws); // draw `draws` times, then swap buffers
//   void pollEvents();
// The real one (GlfwFrame) is inlined into these templates; tests pass a
// scripted one.

// What differs between tests.
struct MeasureParams {
    const char* name;          // trial name, e.g. "PixelFillTest"
    int64_t step;              // calibration step of the draw count
    int64_t growWhileAtMost;   // the draw count may still grow while <= this
    int64_t shrinkWhileAbove;  // the draw count may shrink while > this
    float samplesPerPixel;     // 1 for pixels, 8 for texels
};

constexpr int64_t noCeiling = std::numeric_limits<int64_t>::max();

constexpr int64_t startDrawsPerFrame = 200;
constexpr double calibrationBudget = 30.0;  // seconds
constexpr double frameTimeMin = 0.033;      // seconds, target window of a frame
constexpr double frameTimeMax = 0.034;
constexpr double trialLength = 3.0;  // seconds
constexpr int trialCount = 10;

// How long a measurement may take: the programs' own limits, or the shorter
// ones of the test builds that stand in for them where a run's length is
// not the point.
struct MeasureLimits {
    double calibrationBudget;  // seconds
    int trials;
};
constexpr MeasureLimits programLimits{calibrationBudget, trialCount};

// Width x height x samples per pixel for every draw of every frame, in units
// of 2^30 per second. The draw total is taken in 64 bits so that a long trial
// at a high draw count cannot overflow.
float trialScore(int64_t frameCount, int64_t drawsPerFrame, float samplesPerPixel, int width,
                 int height, double seconds);

// Returns the calibrated draw count.
template <class Platform>
int64_t calibrate(Platform& platform, const MeasureParams& params,
                  double budget = calibrationBudget)
{
    int64_t draws = startDrawsPerFrame;
    const double start = platform.now();
    for (;;) {
        const double elapsed = platform.now() - start;
        if (elapsed > budget)
            break;
        platform.frame(draws);
        platform.pollEvents();
        const double frameTime = platform.now() - start - elapsed;
        if (draws <= params.growWhileAtMost && frameTime < frameTimeMin)
            draws += params.step;
        else if (draws > params.shrinkWhileAbove && frameTime > frameTimeMax)
            draws -= params.step;
        else
            break;
    }
    return draws;
}

// One trial: frames until more than three seconds have passed at a frame's start.
template <class Platform>
TestResult runTrial(Platform& platform, const MeasureParams& params, int64_t draws, int width,
                    int height)
{
    TestResult trial;
    trial.name = params.name;
    const double start = platform.now();
    double elapsed;
    for (;;) {
        elapsed = platform.now() - start;
        if (elapsed > trialLength)
            break;
        platform.frame(draws);
        ++trial.frameCount;
    }
    trial.usedTime = static_cast<float>(elapsed);
    trial.drawsPerFrame = draws;
    trial.score =
        trialScore(trial.frameCount, draws, params.samplesPerPixel, width, height, elapsed);
    return trial;
}

// Calibrates, runs the trials and leaves the best one in `best`: a trial
// replaces it only with a strictly higher score.
template <class Platform>
void measure(Platform& platform, const MeasureParams& params, int width, int height,
             TestResult& best, const MeasureLimits& limits = programLimits)
{
    const int64_t draws = calibrate(platform, params, limits.calibrationBudget);
    for (int i = 0; i < limits.trials; ++i) {
        TestResult trial = runTrial(platform, params, draws, width, height);
        if (trial.score > best.score)
            best = std::move(trial);
        platform.pollEvents();
    }
}
