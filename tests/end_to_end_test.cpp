#include <gtest/gtest.h>

#include <algorithm>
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

// What a sound report of each program must show, written out here on
// purpose rather than read from the programs' own headers.
struct ExpectedReport {
    const char* name;
    const char* unit;
    int width;
    int height;
    int samplesPerPixel;
    int step;
    long maxDraws;  // the most draws per frame calibration can reach
};

const ExpectedReport pixelRate{"PixelFillTest", "GPixels/s", 1280, 1024, 1, 10, 1010};
const ExpectedReport texelRate{"TexFillTest", "GTexels/s", 800, 600, 8, 5, 1L << 40};

// Checks that the last five lines of a full run's output are a sound
// report; a failure shows the whole output.
void expectSoundReport(const ExpectedReport& program, const std::string& output)
{
    SCOPED_TRACE("the program printed:\n" + output);
    const std::vector<std::string> out = lines(output);
    ASSERT_GE(out.size(), 5u);
    const std::vector<std::string> report(out.end() - 5, out.end());
    const std::string number = "([0-9.e+-]+)";
    std::smatch frames, draws, time, score;
    EXPECT_EQ(report[0], program.name);
    ASSERT_TRUE(std::regex_match(report[1], frames, std::regex("frame count: ([0-9]+)")))
        << report[1];
    ASSERT_TRUE(std::regex_match(report[2], draws, std::regex("draw count PerFrame: ([0-9]+)")))
        << report[2];
    ASSERT_TRUE(std::regex_match(report[3], time, std::regex("used time: " + number + " seconds")))
        << report[3];
    ASSERT_TRUE(std::regex_match(report[4], score, std::regex("score: " + number + program.unit)))
        << report[4];

    const long frameCount = std::stol(frames[1]);
    const long drawCount = std::stol(draws[1]);
    const double seconds = std::stod(time[1]);
    const double rate = std::stod(score[1]);
    EXPECT_GE(frameCount, 1);
    EXPECT_EQ(drawCount % program.step, 0);
    EXPECT_GE(drawCount, program.step);
    EXPECT_LE(drawCount, program.maxDraws);
    // The trial ends at the first frame that starts after three seconds: on
    // a slow machine a frame can last a second or more.
    EXPECT_GT(seconds, 3.0);
    EXPECT_LT(seconds, 3.0 + std::max(0.5, 3 * seconds / frameCount));
    EXPECT_GT(rate, 0.0);
    // The score is the window's pixels for every draw of the trial.
    const double expected = double(frameCount) * drawCount * program.samplesPerPixel * program.width
                            * program.height / seconds / (1 << 30);
    EXPECT_NEAR(rate, expected, 1e-4 * expected);
}

struct FullRun {
    const char* what;
    const ExpectedReport& program;
    const char* binary;
    std::string messages;  // what comes before the report
};

class Runs : public testing::TestWithParam<FullRun> {};

// Whole runs: the programs as built, ten trials, about 35 s each; the runs
// without shaders are test builds of one trial.
TEST_P(Runs, PrintTheMessagesThenASoundReport)
{
    const FullRun& c = GetParam();
    const CommandResult run = runCommand(shellQuote(c.binary));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(c.messages, 0), 0u) << run.out;
    if (c.messages.empty())
        EXPECT_EQ(lines(run.out).size(), 5u) << run.out;
    else
        EXPECT_NE(run.out.find("PROGRAM_LINK_ERROR\n"), std::string::npos) << run.out;
    expectSoundReport(c.program, run.out);
}

// A report that standard output cannot take is a failed run, not a
// success: the whole run (of a one-trial build) ends with status 255 and
// says nothing elsewhere.
TEST(FullOutput, MakesAFullRunExitWith255)
{
    const CommandResult run = runCommand(shellQuote(PIXEL_RATE_SHORT) + " >/dev/full");
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.err, "");
}

const std::string noShaders = NO_SHADERS_DIR;
const std::string pixelShadersMissing =
    "Failed to read file at path:" + noShaders + "pixel_vs.txt\n" + noShaders + "pixel_fs.txt\n";
const std::string texelShadersMissing =
    "Failed to read file at path:" + noShaders + "texel_vs.txt\n" + noShaders + "texel_fs.txt\n";

INSTANTIATE_TEST_SUITE_P(Cases, Runs,
                         testing::Values(FullRun{"PixelRate", pixelRate, PIXEL_RATE, ""},
                                         FullRun{"PixelRateWithoutShaders", pixelRate,
                                                 PIXEL_RATE_NO_SHADERS, pixelShadersMissing},
                                         FullRun{"TexelRate", texelRate, TEXEL_RATE, ""},
                                         FullRun{"TexelRateWithoutShaders", texelRate,
                                                 TEXEL_RATE_NO_SHADERS, texelShadersMissing}),
                         [](const testing::TestParamInfo<FullRun>& info) {
                             return info.param.what;
                         });

struct StartFailure {
    const char* what;
    const char* environment;  // put before the program on the command line
    const char* binary;
    std::string output;
};

class StartFailures : public testing::TestWithParam<StartFailure> {};

TEST_P(StartFailures, PrintTheirMessagesAndExitWith255)
{
    const StartFailure& c = GetParam();
    const CommandResult run = runCommand(std::string(c.environment) + " " + shellQuote(c.binary));
    EXPECT_EQ(run.out, c.output);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 255);
}

const char* noDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY";
// Without -noreset the server resets as the program leaves and signals
// xvfb-run again, which can make xvfb-run's own clean-up fail (status 5).
const char* noGlx = "xvfb-run -a -s '-screen 0 1280x1024x24 -extension GLX -noreset'";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailures,
    testing::Values(
        StartFailure{"PixelRateWithoutDisplay", noDisplay, PIXEL_RATE,
                     "Failed to initialize GLFW\n"},
        StartFailure{"PixelRateWithoutGlx", noGlx, PIXEL_RATE, "Failed to create GLFW window\n"},
        StartFailure{"TexelRateWithoutDisplay", noDisplay, TEXEL_RATE,
                     "Failed to initialize GLFW\n"},
        StartFailure{"TexelRateWithoutGlx", noGlx, TEXEL_RATE, "Failed to create GLFW window\n"},
        StartFailure{"TexelRateWithoutThirdImage", "", TEXEL_RATE_NO_IMAGE_3,
                     "Texture failed to load at path:" + std::string(NO_IMAGE_3_DIR)
                         + "128NO3.jpg\n"
                           "Failed to initialize testTexFillTest!\n"}),
    [](const testing::TestParamInfo<StartFailure>& info) { return info.param.what; });

struct ReferenceCase {
    const char* scene;
    const char* name;
    const char* unit;
};

class Reference : public testing::TestWithParam<ReferenceCase> {};

// A brief run that proves the reference works; its figures are not judged.
TEST_P(Reference, TimesBatchesOfTheScene)
{
    const ReferenceCase& c = GetParam();
    const CommandResult run =
        runCommand(shellQuote(REFERENCE) + " " + c.scene + " --repeats 2 3 7");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    const auto out = lines(run.out);
    ASSERT_EQ(out.size(), 3u) << run.out;
    const std::string number = "([0-9.e+-]+)";
    for (size_t i = 0; i < 2; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out[i], m,
                                     std::regex(std::string(c.name) + "," + "([0-9]+)," + number
                                                + "," + number + "," + c.unit)))
            << out[i];
        EXPECT_EQ(m[1], i == 0 ? "3" : "7");
        EXPECT_GT(std::stod(m[2]), 0.0);
        EXPECT_GE(std::stod(m[2]), std::stod(m[3])) << "the best is at least the median";
    }
    std::smatch swap;
    ASSERT_TRUE(std::regex_match(
        out[2], swap, std::regex(std::string(c.name) + ",swap," + number + "," + number + ",ms")))
        << out[2];
    EXPECT_LE(std::stod(swap[1]), std::stod(swap[2])) << "the quickest is at most the median";
}

INSTANTIATE_TEST_SUITE_P(Cases, Reference,
                         testing::Values(ReferenceCase{"pixel", "PixelFillTest", "GPixels/s"},
                                         ReferenceCase{"texel", "TexFillTest", "GTexels/s"}),
                         [](const testing::TestParamInfo<ReferenceCase>& info) {
                             return info.param.scene;
                         });

}  // namespace
