#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "tests/GlWindow.h"
#include "tests/Scratch.h"
#include "texel/Texture.h"

namespace {

// A lossless test image whose every byte differs from its neighbours.
std::string writePng(const std::string& name, int width, int height, int channels)
{
    std::vector<unsigned char> pixels(size_t(width) * height * channels);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 37 + 11);
    const std::string path = scratchPath(name);
    stbi_write_png(path.c_str(), width, height, channels, pixels.data(), width * channels);
    return path;
}

std::string readBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

GLint boundTexture()
{
    GLint name = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
    return name;
}

GLint textureParameter(GLenum name)
{
    GLint value = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
    return value;
}

class TextureTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(window.ready()); }
    GlWindow window{64, 64};
};

struct ImageCase {
    const char* what;
    int width;
    int height;
    int channels;
    GLenum readFormat;  // how the texture reads back with as many components
};

class TextureUpload : public TextureTest, public testing::WithParamInterface<ImageCase> {};

TEST_P(TextureUpload, HoldsTheDecodedPixelsWithTheSetFilteringAndWrapping)
{
    const ImageCase& c = GetParam();
    const std::string path = writePng(c.what, c.width, c.height, c.channels);
    int width, height, channels;
    unsigned char* decoded = stbi_load(path.c_str(), &width, &height, &channels, 0);
    ASSERT_NE(decoded, nullptr);
    const std::vector<unsigned char> expected(decoded, decoded + size_t(width) * height * channels);
    stbi_image_free(decoded);

    Texture texture;
    testing::internal::CaptureStdout();
    const uint32_t id = texture.loadFromFile(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(id, Texture::loadFailed);
    EXPECT_EQ(id, texture.id);
    EXPECT_EQ(texture.width, c.width);
    EXPECT_EQ(texture.height, c.height);
    EXPECT_EQ(texture.channels, c.channels);
    EXPECT_EQ(boundTexture(), 0) << "unbound afterwards";
    GLint unpackAlignment = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
    EXPECT_EQ(unpackAlignment, 4) << "the default is back";

    glBindTexture(GL_TEXTURE_2D, id);
    EXPECT_EQ(textureParameter(GL_TEXTURE_WRAP_S), GL_REPEAT);
    EXPECT_EQ(textureParameter(GL_TEXTURE_WRAP_T), GL_REPEAT);
    EXPECT_EQ(textureParameter(GL_TEXTURE_MIN_FILTER), GL_LINEAR);
    EXPECT_EQ(textureParameter(GL_TEXTURE_MAG_FILTER), GL_LINEAR);
    std::vector<unsigned char> uploaded(expected.size());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, c.readFormat, GL_UNSIGNED_BYTE, uploaded.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(uploaded, expected);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

INSTANTIATE_TEST_SUITE_P(Cases, TextureUpload,
                         testing::Values(ImageCase{"Grey", 16, 8, 1, GL_RED},
                                         ImageCase{"GreyAlpha", 9, 4, 2, GL_LUMINANCE_ALPHA},
                                         ImageCase{"Rgb", 16, 8, 3, GL_RGB},
                                         ImageCase{"Rgba", 16, 8, 4, GL_RGBA},
                                         ImageCase{"OddWidthRgb", 15, 7, 3, GL_RGB},
                                         ImageCase{"OddWidthGrey", 13, 5, 1, GL_RED}),
                         [](const testing::TestParamInfo<ImageCase>& info) {
                             return info.param.what;
                         });

struct BadFileCase {
    const char* what;
    std::string (*make)();  // the file's path
};

class TextureFailure : public TextureTest, public testing::WithParamInterface<BadFileCase> {};

TEST_P(TextureFailure, IsReportedWithThePathAndLeavesANameForTheDestructor)
{
    const std::string path = GetParam().make();
    uint32_t id = 0;
    {
        Texture texture;
        testing::internal::CaptureStdout();
        EXPECT_EQ(texture.loadFromFile(path.c_str()), 0xFFFFFFFFu);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Texture failed to load at path:" + path + "\n");
        EXPECT_EQ(boundTexture(), 0);
        id = texture.id;
        ASSERT_NE(id, 0u) << "a texture name was made before the file was read";
        // Bound once, the name is a texture object that glIsTexture sees.
        glBindTexture(GL_TEXTURE_2D, id);
        glBindTexture(GL_TEXTURE_2D, 0);
        ASSERT_TRUE(glIsTexture(id));
    }
    EXPECT_FALSE(glIsTexture(id)) << "deleted by the destructor";
}

std::string jpeg()
{
    const std::string png = writePng("source", 32, 32, 3);
    int w, h, n;
    unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &n, 0);
    const std::string path = scratchPath("whole.jpg");
    stbi_write_jpg(path.c_str(), w, h, n, pixels, 90);
    stbi_image_free(pixels);
    return readBytes(path);
}

// An image file whose header declares `width` x `height`, with the body of
// a small image.
std::string declaring(const std::string& name, const std::string& bytes, size_t sizeAt,
                      bool widthFirst, int bytesPerField, unsigned width, unsigned height)
{
    std::string patched = bytes;
    auto put = [&](size_t at, unsigned value) {
        for (int i = 0; i < bytesPerField; ++i)
            patched[at + i] = static_cast<char>(value >> (8 * (bytesPerField - 1 - i)));
    };
    put(sizeAt, widthFirst ? width : height);
    put(sizeAt + bytesPerField, widthFirst ? height : width);
    return writeFile(scratchPath(name), patched);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextureFailure,
    testing::Values(
        BadFileCase{"Missing", [] { return scratchPath("no-such-image.jpg"); }},
        BadFileCase{"ZeroBytes", [] { return writeFile(scratchPath("empty.jpg"), ""); }},
        BadFileCase{
            "NotAnImage",
            [] { return writeFile(scratchPath("text.jpg"), "#version 110\nvoid main() {}\n"); }},
        BadFileCase{"Directory",
                    [] {
                        const std::string path = scratchPath("folder.jpg");
                        mkdir(path.c_str(), 0755);
                        return path;
                    }},
        // Sizes whose pixels would take far more memory than there is.
        BadFileCase{"PngDeclaringAHugeSize",
                    [] {
                        // The IHDR chunk's width and height, 4 bytes each, from byte 16.
                        const std::string png = readBytes(writePng("small.png", 8, 8, 3));
                        return declaring("huge.png", png, 16, true, 4, 1000000, 1000000);
                    }},
        BadFileCase{"JpegDeclaringAHugeSize",
                    [] {
                        // The SOF0 segment: marker, length, precision, then height and width.
                        const std::string whole = jpeg();
                        const size_t sof = whole.find("\xFF\xC0");
                        return declaring("huge.jpg", whole, sof + 5, false, 2, 65500, 65500);
                    }},
        BadFileCase{"TruncatedJpeg",
                    [] {
                        const std::string whole = jpeg();
                        return writeFile(scratchPath("truncated.jpg"),
                                         whole.substr(0, whole.size() / 2));
                    }},
        BadFileCase{"CorruptJpeg",
                    [] {
                        std::string bytes = jpeg();
                        for (size_t i = bytes.size() / 4; i < bytes.size(); ++i)
                            bytes[i] = static_cast<char>(i * 131);
                        return writeFile(scratchPath("corrupt.jpg"), bytes);
                    }}),
    [](const testing::TestParamInfo<BadFileCase>& info) { return info.param.what; });

TEST_F(TextureTest, DestructorDeletesALoadedTexture)
{
    uint32_t id = 0;
    {
        Texture texture;
        id = texture.loadFromFile(writePng("loaded", 4, 4, 3).c_str());
        ASSERT_TRUE(glIsTexture(id));
    }
    EXPECT_FALSE(glIsTexture(id));
}

}  // namespace
