#pragma once

#include <vector>

struct GLFWwindow;

struct WindowSettings {
    int width;
    int height;
    const char* title;
    int depthBits;  // 0: no depth-bits hint
};

// Initialises GLFW, opens a window with an OpenGL 2.0 (or later) context,
// makes it current and loads the OpenGL entry points. On failure it prints
// why and returns nullptr (having terminated GLFW if the window could not
// be made).
GLFWwindow* openWindow(const WindowSettings& settings);

// The times in milliseconds of `count` buffer swaps of the current
// context's window, each after all drawing has finished, sorted from the
// quickest: what a swap costs on its own, and about a refresh period when
// swaps wait for the display.
std::vector<double> swapMilliseconds(GLFWwindow* window, int count);
