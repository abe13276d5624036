#pragma once

#include <cstdint>

#include "framework/TestBase.h"

// Pixel fill rate: one colour-interpolated triangle that covers the whole
// window, drawn again and again.
class PixelFillTest : public TestBase {
public:
    PixelFillTest(int width, int height, GLFWwindow* window);

    bool init() override;
    bool renderShader() override;
    void printResult() override;

    bool initBuffers();
    // Builds the program and binds the scene's vertex array and state, ready
    // for glDrawArrays(GL_TRIANGLES, 0, 3).
    void setUpScene();

private:
    uint32_t vbo = 0;
    uint32_t vao = 0;
};
