#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "framework/Report.h"
#include "pixel/PixelFillTest.h"
#include "texel/TexFillTest.h"

namespace {

struct ReportCase {
    const char* what;
    TestResult result;
    const char* unit;
    const char* expected;
};

class Report : public testing::TestWithParam<ReportCase> {};

TEST_P(Report, PrintsFiveLines)
{
    const ReportCase& c = GetParam();
    std::ostringstream out;
    writeReport(out, c.result, c.unit);
    EXPECT_EQ(out.str(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    testing::Values(ReportCase{"Measured",
                               {"PixelFillTest", 91, 1010, 3.0312345f, 38.123456f},
                               "GPixels/s",
                               "PixelFillTest\n"
                               "frame count: 91\n"
                               "draw count PerFrame: 1010\n"
                               "used time: 3.03123 seconds\n"
                               "score: 38.1235GPixels/s\n"},
                    ReportCase{"ShortestNotation",
                               {"TexFillTest", 4000000000LL, 5, 3.5f, 1234567.0f},
                               "GTexels/s",
                               "TexFillTest\n"
                               "frame count: 4000000000\n"
                               "draw count PerFrame: 5\n"
                               "used time: 3.5 seconds\n"
                               "score: 1.23457e+06GTexels/s\n"},
                    ReportCase{"SmallScore",
                               {"TexFillTest", 1, 5, 1000.25f, 0.0001234f},
                               "GTexels/s",
                               "TexFillTest\n"
                               "frame count: 1\n"
                               "draw count PerFrame: 5\n"
                               "used time: 1000.25 seconds\n"
                               "score: 0.0001234GTexels/s\n"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.what; });

// A stream buffer that takes `room` characters and then fails, like a
// full disk or a closed standard output.
class FailingBuffer : public std::streambuf {
public:
    explicit FailingBuffer(size_t room) : room(room) {}

protected:
    int_type overflow(int_type c) override
    {
        if (room == 0)
            return traits_type::eof();
        --room;
        return c;
    }

private:
    size_t room;
};

class ReportOnFailingStream : public testing::TestWithParam<size_t> {};

// Whichever line the stream stops taking, the writer says so, and the
// stream stays failed for the launcher to see.
TEST_P(ReportOnFailingStream, IsNotWritten)
{
    FailingBuffer buffer(GetParam());
    std::ostream out(&buffer);
    EXPECT_FALSE(writeReport(out, {"PixelFillTest", 91, 1010, 3.03f, 38.1f}, "GPixels/s"));
    EXPECT_FALSE(outputWritten(out));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportOnFailingStream, testing::Values(0, 20, 90));

TEST(ReportOnGoodStream, IsWritten)
{
    std::ostringstream out;
    EXPECT_TRUE(writeReport(out, {"TexFillTest", 1, 5, 3.5f, 1.0f}, "GTexels/s"));
    EXPECT_TRUE(outputWritten(out));
    out << "more";
    EXPECT_TRUE(outputWritten(out));
}

// Neither test makes an OpenGL call before init(), nor on destruction when
// nothing was loaded: no entry point is loaded in this program, so any call
// would crash it.
template <class Test>
std::string freshReport()
{
    Test test(1280, 1024, nullptr);
    EXPECT_EQ(test.getScore(), 0.0f);
    testing::internal::CaptureStdout();
    test.printResult();
    return testing::internal::GetCapturedStdout();
}

TEST(FreshTest, ReportsItsNameAndZeros)
{
    EXPECT_EQ(freshReport<PixelFillTest>(), "PixelFillTest\n"
                                            "frame count: 0\n"
                                            "draw count PerFrame: 0\n"
                                            "used time: 0 seconds\n"
                                            "score: 0GPixels/s\n");
    EXPECT_EQ(freshReport<TexFillTest>(), "TexFillTest\n"
                                          "frame count: 0\n"
                                          "draw count PerFrame: 0\n"
                                          "used time: 0 seconds\n"
                                          "score: 0GTexels/s\n");
}

}  // namespace
