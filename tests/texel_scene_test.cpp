#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <stb_image.h>

#include "framework/BuildSettings.h"
#include "tests/GlWindow.h"
#include "texel/TexFillTest.h"

namespace {

constexpr int width = 800;
constexpr int height = 600;

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

Image decode(int index)
{
    const std::string path = dataPath(("128NO" + std::to_string(index + 1) + ".jpg").c_str());
    Image image;
    int channels = 0;
    unsigned char* pixels = stbi_load(path.c_str(), &image.width, &image.height, &channels, 3);
    if (pixels) {
        image.rgb.assign(pixels, pixels + size_t(image.width) * image.height * 3);
        stbi_image_free(pixels);
    }
    return image;
}

class TexelScene : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(window.ready());
        ASSERT_TRUE(test.init());
        testing::internal::CaptureStdout();
        test.setUpScene();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "")
            << "the shipped shaders build cleanly";
    }

    Pixels draw(float clearGrey = 0.0f)
    {
        glClearColor(clearGrey, clearGrey, clearGrey, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        return readBackBuffer(window.get());
    }

    // No depth-bits hint, as texel_rate asks.
    GlWindow window{width, height, false};
    TexFillTest test{width, height, window.get()};
};

double meanOf(const Pixels& pixels)
{
    double sum = 0;
    for (size_t i = 0; i < pixels.rgba.size(); i += 4)
        sum += pixels.rgba[i] + pixels.rgba[i + 1] + pixels.rgba[i + 2];
    return sum / (pixels.rgba.size() / 4);
}

TEST_F(TexelScene, OneDrawCoversEveryPixel)
{
    // A pixel left undrawn would keep the clear colour, black once, white once.
    const Pixels overBlack = draw(0.0f);
    const Pixels overWhite = draw(1.0f);
    ASSERT_EQ(overBlack.width, width);
    ASSERT_EQ(overBlack.height, height);
    long uncovered = 0;
    for (size_t i = 0; i < overBlack.rgba.size(); i += 4)
        uncovered += overBlack.rgba[i] != overWhite.rgba[i];
    EXPECT_EQ(uncovered, 0);
}

TEST_F(TexelScene, EveryOneOfTheEightTexturesReachesTheScreen)
{
    const double baseline = meanOf(draw());
    // Made on the active unit, whose own texture is put back right after.
    GLint activeUnitTexture = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &activeUnitTexture);
    GLuint black = 0;
    const unsigned char blackTexel[3] = {0, 0, 0};
    glGenTextures(1, &black);
    glBindTexture(GL_TEXTURE_2D, black);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 1, 1, 0, GL_RGB, GL_UNSIGNED_BYTE, blackTexel);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, activeUnitTexture);
    ASSERT_EQ(meanOf(draw()), baseline);

    for (int unit = 0; unit < TexFillTest::textureCount; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        GLint original = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &original);
        glBindTexture(GL_TEXTURE_2D, black);
        const double changed = meanOf(draw());
        glBindTexture(GL_TEXTURE_2D, original);
        // An eighth of the image's brightness is gone: at least 10 levels.
        EXPECT_LT(changed, baseline - 10) << "texture unit " << unit;
        EXPECT_EQ(meanOf(draw()), baseline) << "texture unit " << unit << " restored";
    }
    glDeleteTextures(1, &black);
}

TEST_F(TexelScene, ImagesShowUpright)
{
    std::vector<Image> images;
    for (int i = 0; i < TexFillTest::textureCount; ++i) {
        images.push_back(decode(i));
        ASSERT_EQ(images.back().width, 128);
        ASSERT_EQ(images.back().height, 128);
    }
    // The average of the eight images at a row, in their middle column.
    auto averageAtRow = [&](int row, int channel) {
        double sum = 0;
        for (const Image& image : images)
            sum += image.rgb[(size_t(row) * image.width + image.width / 2) * 3 + channel];
        return sum / images.size();
    };

    const Pixels pixels = draw();
    const int x = width / 2;
    const int nearTop = height - 10;  // read-back rows start at the bottom
    const int topRow = 2;             // 9.5 / 600 of the way down 128 rows
    const int bottomRow = 127 - topRow;
    double differenceFromBottom = 0;
    for (int channel = 0; channel < 3; ++channel) {
        const int drawn = pixels.at(x, nearTop)[channel];
        EXPECT_NEAR(drawn, averageAtRow(topRow, channel), 4.0) << "channel " << channel;
        EXPECT_NEAR(pixels.at(x, 9)[channel], averageAtRow(bottomRow, channel), 4.0)
            << "channel " << channel;
        differenceFromBottom += std::abs(drawn - averageAtRow(bottomRow, channel));
    }
    EXPECT_GT(differenceFromBottom, 60) << "top and bottom of the images tell apart";
}

}  // namespace
