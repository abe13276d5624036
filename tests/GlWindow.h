#pragma once

#include <vector>

#include "framework/gl.h"

// A window with a current OpenGL context and loaded entry points, as the
// programs create it. Needs a display.
class GlWindow {
public:
    GlWindow(int width, int height, bool depthBits24 = true);
    ~GlWindow();
    GlWindow(const GlWindow&) = delete;
    GlWindow& operator=(const GlWindow&) = delete;

    GLFWwindow* get() const { return window; }
    bool ready() const { return loaded; }

private:
    GLFWwindow* window = nullptr;
    bool loaded = false;
};

// The back buffer's pixels as RGBA bytes, bottom row first.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
    const unsigned char* at(int x, int y) const { return &rgba[4 * (size_t(y) * width + x)]; }
};
Pixels readBackBuffer(GLFWwindow* window);
