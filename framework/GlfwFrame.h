#pragma once

#include <cstdint>

#include "framework/WallClock.h"
#include "framework/gl.h"

// The measurement platform of the real programs: a frame is `draws` draws
// of the bound scene and a buffer swap, nothing else.
class GlfwFrame {
public:
    GlfwFrame(GLFWwindow* window, GLsizei verticesPerDraw)
        : window(window),
          vertices(verticesPerDraw)
    {}

    double now() const { return wallClockSeconds(); }

    void frame(int64_t draws)
    {
        for (int64_t i = 0; i < draws; ++i)
            glDrawArrays(GL_TRIANGLES, 0, vertices);
        glfwSwapBuffers(window);
    }

    void pollEvents() { glfwPollEvents(); }

private:
    GLFWwindow* window;
    GLsizei vertices;
};
