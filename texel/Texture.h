#pragma once

#include <cstdint>

// One OpenGL 2D texture filled from an image file; deletes its texture
// object when destroyed (with the context that made it still current).
class Texture {
public:
    static constexpr uint32_t loadFailed = 0xFFFFFFFF;

    Texture() = default;  // makes no OpenGL call
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    // Returns the texture's name, or loadFailed after printing why. The
    // texture name is made before the file is read, so a failed load still
    // leaves one behind for the destructor.
    uint32_t loadFromFile(const char* path);

    int width = 0;
    int height = 0;
    int channels = 0;
    uint32_t id = 0;
};
