#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "framework/Measurement.h"
#include "pixel/PixelBenchmark.h"
#include "texel/TexelBenchmark.h"

namespace {

// A platform whose clock only moves during frames, by a scripted frame time.
// Durations are binary fractions wherever the test compares sums exactly.
struct ScriptedPlatform {
    explicit ScriptedPlatform(std::function<double(size_t, int64_t)> times)
        : frameTime(std::move(times))
    {}

    // Frame time of the i-th frame (counted from 0) drawn with `draws` draws.
    std::function<double(size_t i, int64_t draws)> frameTime;
    double clock = 0.0;
    std::vector<int64_t> frames;  // draws of every frame, in order
    int polls = 0;

    double now() const { return clock; }
    void frame(int64_t draws)
    {
        clock += frameTime(frames.size(), draws);
        frames.push_back(draws);
    }
    void pollEvents() { ++polls; }
};

// Frame times taken from a list, then `rest` for every later frame.
std::function<double(size_t, int64_t)> script(std::vector<double> times, double rest)
{
    return [times, rest](size_t i, int64_t) { return i < times.size() ? times[i] : rest; };
}

std::function<double(size_t, int64_t)> always(double time)
{
    return [time](size_t, int64_t) { return time; };
}

constexpr double fast = 1.0 / 64;  // well under 33 ms
constexpr double slow = 1.0 / 16;  // well over 34 ms
constexpr double G = 1024.0 * 1024.0 * 1024.0;

struct CalibrationCase {
    const char* what;
    const MeasureParams& params;
    std::function<double(size_t, int64_t)> frameTime;
    int64_t expectedDraws;
    size_t expectedFrames;
};

class Calibration : public testing::TestWithParam<CalibrationCase> {};

TEST_P(Calibration, SettlesOnTheExpectedDrawCount)
{
    const CalibrationCase& c = GetParam();
    ScriptedPlatform platform(c.frameTime);
    EXPECT_EQ(calibrate(platform, c.params), c.expectedDraws);
    EXPECT_EQ(platform.frames.size(), c.expectedFrames);
    EXPECT_EQ(platform.polls, static_cast<int>(c.expectedFrames)) << "one poll per frame";
    ASSERT_FALSE(platform.frames.empty());
    EXPECT_EQ(platform.frames.front(), 200);
}

// Budget: a frame starts while at most 30 s have passed, so with 2 s frames
// there are 16 (starting at 0, 2, ..., 30) and with 1 s frames 31.
INSTANTIATE_TEST_SUITE_P(
    Cases, Calibration,
    testing::Values(
        CalibrationCase{"PixelLowerLimitEndsAtOnce", pixelBenchmark.measure, always(0.033), 200, 1},
        CalibrationCase{"PixelUpperLimitEndsAtOnce", pixelBenchmark.measure, always(0.034), 200, 1},
        CalibrationCase{"TexelLowerLimitEndsAtOnce", texelBenchmark.measure, always(0.033), 200, 1},
        CalibrationCase{"TexelUpperLimitEndsAtOnce", texelBenchmark.measure, always(0.034), 200, 1},
        CalibrationCase{"PixelGrowsBySteps", pixelBenchmark.measure,
                        script({fast, fast, fast}, 0.0335), 230, 4},
        CalibrationCase{"TexelGrowsBySteps", texelBenchmark.measure,
                        script({fast, fast, fast}, 0.0335), 215, 4},
        CalibrationCase{"PixelShrinksBySteps", pixelBenchmark.measure, script({slow, slow}, 0.0335),
                        180, 3},
        CalibrationCase{"PixelFloorIsTen", pixelBenchmark.measure, always(slow), 10, 20},
        CalibrationCase{"TexelFloorIsFive", texelBenchmark.measure, always(slow), 5, 40},
        CalibrationCase{"PixelCeilingIs1010", pixelBenchmark.measure, always(fast), 1010, 82},
        CalibrationCase{"TexelHasNoCeilingUntilBudget", texelBenchmark.measure, always(fast),
                        200 + 5 * 1921, 1921},
        CalibrationCase{"PixelBudgetEndsMidAdjustment", pixelBenchmark.measure, always(2.0),
                        200 - 16 * 10, 16},
        CalibrationCase{"TexelBudgetEndsMidAdjustment", texelBenchmark.measure, always(1.0),
                        200 - 31 * 5, 31},
        // A GPU whose frame time follows the draw count: 0.1 ms per draw
        // reaches the window at 325 to 333 draws.
        CalibrationCase{"PixelFollowsTheGpu", pixelBenchmark.measure,
                        [](size_t, int64_t n) { return n * 0.0001 + 0.0007; }, 330, 14},
        CalibrationCase{"TexelFollowsTheGpu", texelBenchmark.measure,
                        [](size_t, int64_t n) { return n * 0.0001 + 0.0007; }, 325, 26}),
    [](const testing::TestParamInfo<CalibrationCase>& info) { return info.param.what; });

struct TrialCase {
    const char* what;
    std::function<double(size_t, int64_t)> frameTime;
    int64_t expectedFrames;
    double expectedTime;
};

class Trial : public testing::TestWithParam<TrialCase> {};

TEST_P(Trial, CountsFramesUntilThreeSecondsHavePassed)
{
    const TrialCase& c = GetParam();
    ScriptedPlatform platform(c.frameTime);
    const TestResult r = runTrial(platform, pixelBenchmark.measure, 250, 1280, 1024);
    EXPECT_EQ(r.name, "PixelFillTest");
    EXPECT_EQ(r.frameCount, c.expectedFrames);
    EXPECT_EQ(r.drawsPerFrame, 250);
    EXPECT_FLOAT_EQ(r.usedTime, static_cast<float>(c.expectedTime));
    EXPECT_NEAR(r.score, c.expectedFrames * 250.0 * 1280 * 1024 / c.expectedTime / G,
                1e-5 * r.score);
    EXPECT_EQ(platform.polls, 0) << "no event polling inside a trial";
    for (int64_t draws : platform.frames)
        EXPECT_EQ(draws, 250);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trial,
    testing::Values(
        TrialCase{"QuarterSecondFrames", always(0.25), 13, 3.25},
        TrialCase{"ExactlyThreeSecondsStillDraws", always(1.0), 4, 4.0},
        TrialCase{"AtLeastOneFrame", always(10.0), 1, 10.0},
        TrialCase{"ClockJumpsForward", script({0.25, 0.25, 0.25, 0.25, 1000.0}, 0.25), 5, 1001.0},
        // Back by 2 s after 1 s: 17 more quarter-second frames from -1 s to 3.25 s.
        TrialCase{"ClockJumpsBackward", script({0.25, 0.25, 0.25, 0.25, -2.0}, 0.25), 22, 3.25}),
    [](const testing::TestParamInfo<TrialCase>& info) { return info.param.what; });

// Calibration ends on its first frame (33 ms), then each trial plays its
// own list of frame times.
ScriptedPlatform measuredWith(std::vector<std::vector<double>> trials, double rest)
{
    std::vector<double> times{0.033};
    for (const auto& trial : trials)
        times.insert(times.end(), trial.begin(), trial.end());
    return ScriptedPlatform(script(times, rest));
}

TEST(Measure, RunsTenTrialsAndPollsBetweenThem)
{
    ScriptedPlatform platform(always(0.033));
    TestResult best;
    measure(platform, pixelBenchmark.measure, 1280, 1024, best);
    // 1 calibration frame, then ten trials of 91 frames (0.033 * 91 > 3).
    EXPECT_EQ(platform.frames.size(), 1u + 10 * 91);
    EXPECT_EQ(platform.polls, 1 + 10);
    EXPECT_EQ(best.name, "PixelFillTest");
    EXPECT_EQ(best.frameCount, 91);
    EXPECT_EQ(best.drawsPerFrame, 200);
}

TEST(Measure, KeepsTheFirstOfEqualScores)
{
    // 1 frame in 3.5 s scores exactly as 2 frames in 7 s.
    ScriptedPlatform platform = measuredWith({{3.5}, {0.5, 6.5}}, 10.0);
    TestResult best;
    measure(platform, texelBenchmark.measure, 800, 600, best);
    EXPECT_EQ(best.name, "TexFillTest");
    EXPECT_EQ(best.frameCount, 1);
    EXPECT_FLOAT_EQ(best.usedTime, 3.5f);
}

TEST(Measure, KeepsTheBestTrialWherever)
{
    ScriptedPlatform platform = measuredWith(
        {{3.5}, {10.0}, {10.0}, {10.0}, {10.0}, {10.0}, {1.0, 1.0, 1.0, 1.0}, {10.0}}, 10.0);
    TestResult best;
    measure(platform, pixelBenchmark.measure, 1280, 1024, best);
    EXPECT_EQ(best.frameCount, 4);
    EXPECT_FLOAT_EQ(best.usedTime, 4.0f);
    EXPECT_FLOAT_EQ(best.score, trialScore(4, 200, 1.0f, 1280, 1024, 4.0));
}

struct ScoreCase {
    const char* what;
    int64_t frames;
    int64_t draws;
    float samples;
    int width;
    int height;
    double seconds;
};

class Score : public testing::TestWithParam<ScoreCase> {};

TEST_P(Score, CountsEveryPixelOfEveryDrawInUnitsOfTwoToThe30)
{
    const ScoreCase& c = GetParam();
    const double expected =
        static_cast<double>(c.frames) * c.draws * c.samples * c.width * c.height / c.seconds / G;
    EXPECT_NEAR(trialScore(c.frames, c.draws, c.samples, c.width, c.height, c.seconds), expected,
                1e-6 * expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Score,
    testing::Values(ScoreCase{"Pixels", 91, 250, 1.0f, 1280, 1024, 3.01},
                    ScoreCase{"EightTexelsPerPixel", 91, 35, 8.0f, 800, 600, 3.02},
                    ScoreCase{"OneGigaPixelPerSecond", 1, 1024, 1.0f, 1024, 1024, 1.0},
                    // 20000 frames of 200000 draws: the draw total passes 2^31.
                    ScoreCase{"DrawTotalBeyond32Bits", 20000, 200000, 1.0f, 1280, 1024, 3.0001},
                    ScoreCase{"TexelDrawTotalBeyond32Bits", 91, 30000000, 8.0f, 800, 600, 3.0001}),
    [](const testing::TestParamInfo<ScoreCase>& info) { return info.param.what; });

}  // namespace
