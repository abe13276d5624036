#include <gtest/gtest.h>

#include <cmath>

#include "pixel/PixelFillTest.h"
#include "tests/GlWindow.h"

namespace {

constexpr int width = 1280;
constexpr int height = 1024;

// The vertex colours interpolated at a point in normalized device
// coordinates: the vertices are (-1,-1), (3,-1) and (-1,3).
void expectedColour(double x, double y, double rgb[3])
{
    const double b = (x + 1) / 4, c = (y + 1) / 4, a = 1 - b - c;
    const double colours[3][3] = {{0.1, 0.8, 0.1}, {0.8, 0.1, 0.8}, {0.5, 0.5, 0.5}};
    for (int i = 0; i < 3; ++i)
        rgb[i] = a * colours[0][i] + b * colours[1][i] + c * colours[2][i];
}

TEST(PixelScene, OneDrawCoversTheWindowWithTheInterpolatedColours)
{
    GlWindow window(width, height);
    ASSERT_TRUE(window.ready());
    PixelFillTest test(width, height, window.get());
    ASSERT_TRUE(test.init());
    testing::internal::CaptureStdout();
    test.setUpScene();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the shipped shaders build cleanly";
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_FALSE(glIsEnabled(GL_BLEND));

    // Pure red: no blend of the three vertex colours has it.
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    const Pixels pixels = readBackBuffer(window.get());
    ASSERT_EQ(pixels.width, width);
    ASSERT_EQ(pixels.height, height);
    long uncovered = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = pixels.at(x, y);
            uncovered += p[0] == 255 && p[1] == 0 && p[2] == 0;
        }
    EXPECT_EQ(uncovered, 0) << "every pixel is written by one draw";

    const int corners[4][2] = {{1, 1}, {width - 2, 1}, {1, height - 2}, {width - 2, height - 2}};
    for (const auto& corner : corners) {
        const int px = corner[0], py = corner[1];
        double rgb[3];
        expectedColour((px + 0.5) / width * 2 - 1, (py + 0.5) / height * 2 - 1, rgb);
        const unsigned char* p = pixels.at(px, py);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(p[i], rgb[i] * 255, 2.0) << "pixel " << px << "," << py << " channel " << i;
    }
}

}  // namespace
