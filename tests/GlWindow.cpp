#include "tests/GlWindow.h"

#include "framework/Window.h"

GlWindow::GlWindow(int width, int height, bool depthBits24)
{
    window = openWindow({width, height, "test", depthBits24 ? 24 : 0});
    loaded = window != nullptr;
}

GlWindow::~GlWindow()
{
    glfwTerminate();
}

Pixels readBackBuffer(GLFWwindow* window)
{
    Pixels pixels;
    glfwGetFramebufferSize(window, &pixels.width, &pixels.height);
    pixels.rgba.resize(size_t(pixels.width) * pixels.height * 4);
    glFinish();
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, pixels.width, pixels.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.rgba.data());
    return pixels;
}
