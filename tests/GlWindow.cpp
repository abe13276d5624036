#include "tests/GlWindow.h"

GlWindow::GlWindow(int width, int height, bool depthBits24)
{
    if (!glfwInit())
        return;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    if (depthBits24)
        glfwWindowHint(GLFW_DEPTH_BITS, 24);
    window = glfwCreateWindow(width, height, "test", nullptr, nullptr);
    if (!window)
        return;
    glfwMakeContextCurrent(window);
    loaded = gladLoadGL(glfwGetProcAddress) != 0;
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
