#include "framework/Window.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "framework/gl.h"

GLFWwindow* openWindow(const WindowSettings& settings)
{
    if (!glfwInit()) {
        std::cout << "Failed to initialize GLFW" << std::endl;
        return nullptr;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    if (settings.depthBits != 0)
        glfwWindowHint(GLFW_DEPTH_BITS, settings.depthBits);

    GLFWwindow* window =
        glfwCreateWindow(settings.width, settings.height, settings.title, nullptr, nullptr);
    if (!window) {
        std::cout << "Failed to create GLFW window" << std::endl;
        glfwTerminate();
        return nullptr;
    }
    glfwMakeContextCurrent(window);

    if (!gladLoadGL(glfwGetProcAddress)) {
        std::cout << "Failed to initialize GLAD" << std::endl;
        return nullptr;
    }
    return window;
}

std::vector<double> swapMilliseconds(GLFWwindow* window, int count)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        glFinish();
        const Clock::time_point start = Clock::now();
        glfwSwapBuffers(window);
        glFinish();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times;
}
