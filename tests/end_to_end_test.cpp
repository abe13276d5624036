#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/RunCommand.h"

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

struct Program {
    const char* binary;
    const char* name;
    const char* unit;
    int width;
    int height;
    int samplesPerPixel;
    int step;
    long maxDraws;  // the most draws per frame calibration can reach
};

const Program pixelRate{PIXEL_RATE, "PixelFillTest", "GPixels/s", 1280, 1024, 1, 10, 1010};

// Checks that the last five lines are a sound report of a full run.
void expectSoundReport(const Program& program, const std::vector<std::string>& out)
{
    ASSERT_GE(out.size(), 5u);
    const std::vector<std::string> report(out.end() - 5, out.end());
    const std::string number = "([0-9.e+-]+)";
    std::smatch frames, draws, time, score;
    EXPECT_EQ(report[0], program.name);
    ASSERT_TRUE(std::regex_match(report[1], frames, std::regex("frame count: ([0-9]+)"))) << report[1];
    ASSERT_TRUE(std::regex_match(report[2], draws, std::regex("draw count PerFrame: ([0-9]+)"))) << report[2];
    ASSERT_TRUE(std::regex_match(report[3], time, std::regex("used time: " + number + " seconds"))) << report[3];
    ASSERT_TRUE(std::regex_match(report[4], score, std::regex("score: " + number + program.unit))) << report[4];

    const long frameCount = std::stol(frames[1]);
    const long drawCount = std::stol(draws[1]);
    const double seconds = std::stod(time[1]);
    const double rate = std::stod(score[1]);
    EXPECT_GE(frameCount, 1);
    EXPECT_EQ(drawCount % program.step, 0);
    EXPECT_GE(drawCount, program.step);
    EXPECT_LE(drawCount, program.maxDraws);
    EXPECT_GT(seconds, 3.0);
    EXPECT_LT(seconds, 4.0);
    EXPECT_GT(rate, 0.0);
    // The score is the window's pixels for every draw of the trial.
    const double expected = double(frameCount) * drawCount * program.samplesPerPixel
                            * program.width * program.height / seconds / (1 << 30);
    EXPECT_NEAR(rate, expected, 1e-4 * expected);
}

TEST(PixelRate, FullRunPrintsASoundReport)
{
    const CommandResult run = runCommand(shellQuote(PIXEL_RATE));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    const auto out = lines(run.out);
    EXPECT_EQ(out.size(), 5u) << run.out;
    expectSoundReport(pixelRate, out);
}

TEST(PixelRate, MissingShadersAreReportedAndTheRunGoesOn)
{
    const std::string dir = SHADER_DIR_MISSING;
    const CommandResult run = runCommand(shellQuote(PIXEL_RATE_NO_SHADERS));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("Failed to read file at path:" + dir + "pixel_vs.txt\n" + dir + "pixel_fs.txt\n", 0), 0u)
        << run.out;
    EXPECT_NE(run.out.find("PROGRAM_LINK_ERROR\n"), std::string::npos) << run.out;
    expectSoundReport(pixelRate, lines(run.out));
}

struct StartFailure {
    const char* what;
    const char* environment;  // put before the program on the command line
    const char* message;
};

class PixelRateStart : public testing::TestWithParam<StartFailure> {};

TEST_P(PixelRateStart, FailsWithItsMessageAndStatus255)
{
    const StartFailure& c = GetParam();
    const CommandResult run = runCommand(std::string(c.environment) + " " + shellQuote(PIXEL_RATE));
    EXPECT_EQ(run.out, std::string(c.message) + "\n");
    EXPECT_EQ(run.exitCode, 255);
}

INSTANTIATE_TEST_SUITE_P(Cases, PixelRateStart, testing::Values(
    StartFailure{"NoDisplay", "env -u DISPLAY -u WAYLAND_DISPLAY", "Failed to initialize GLFW"},
    StartFailure{"NoGlx", "xvfb-run -a -s '-screen 0 1280x1024x24 -extension GLX'",
                 "Failed to create GLFW window"}),
    [](const testing::TestParamInfo<StartFailure>& info) { return info.param.what; });

}  // namespace
