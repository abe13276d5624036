#pragma once

#include <cstdint>

#include "framework/TestBase.h"
#include "texel/Texture.h"

// Texel fill rate: a quad that covers the whole window, each pixel sampling
// eight textures bound to texture units 0 to 7.
class TexFillTest : public TestBase {
public:
    static constexpr int textureCount = 8;

    TexFillTest(int width, int height, GLFWwindow* window);

    bool init() override;
    bool renderShader() override;
    void printResult() override;

    bool initBuffers();
    // Loads the eight images in order, stopping at the first that fails.
    bool initTextures();
    // Binds the textures, builds the program and binds the scene's vertex
    // array and state, ready for glDrawArrays(GL_TRIANGLES, 0, 6).
    void setUpScene();

private:
    Texture textures[textureCount];  // destroyed from the last to the first
    uint32_t vao = 0;
    uint32_t vbo = 0;
};
