/*
 * Decodes an image file with stb_image and uploads it as an OpenGL texture whose format follows
 * the file's own channel count.
 */
#include "texel/Texture.h"

#include <iostream>

#include <stb_image.h>

#include "framework/gl.h"

namespace {

GLenum formatFor(int channels)
{
    switch (channels) {
    case 1:
        return GL_RED;
    case 2:
        return GL_LUMINANCE_ALPHA;
    case 3:
        return GL_RGB;
    default:
        return GL_RGBA;
    }
}

}  // namespace

Texture::~Texture()
{
    if (id != 0)
        glDeleteTextures(1, &id);
}

uint32_t Texture::loadFromFile(const char* path)
{
    glGenTextures(1, &id);
    unsigned char* pixels = stbi_load(path, &width, &height, &channels, 0);
    if (!pixels) {
        std::cout << "Texture failed to load at path:" << path << std::endl;
        return loadFailed;
    }

    const GLenum format = formatFor(channels);
    glBindTexture(GL_TEXTURE_2D, id);
    // Decoded rows are tightly packed, whatever their length.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Three channels at width 5 make 15-byte rows; under the default alignment of 4, GL would step
    // 16 bytes per row and skew the image.
    glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, format, GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    // Only level 0 is uploaded, and the default minifying filter needs mipmaps, so without this
    // the texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);

    stbi_image_free(pixels);
    glBindTexture(GL_TEXTURE_2D, 0);
    return id;
}
