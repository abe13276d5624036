#pragma once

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
