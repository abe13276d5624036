#pragma once

#include <iostream>

#include "framework/Report.h"
#include "framework/Window.h"
#include "framework/gl.h"

// The main of every program: opens the window, drives one Test through
// init() and renderShader(), and ends with 0, or -1 when the window, the
// test's initialisation or standard output failed.
template <class Test>
int launch(const WindowSettings& settings, int width, int height)
{
    GLFWwindow* window = openWindow(settings);
    if (!window)
        return -1;

    {
        // Destroyed at the end of this block, while the context still
        // exists, so that what it owns (textures) is deleted.
        Test test(width, height, window);
        if (!test.init()) {
            std::cout << "Failed to initialize test" << test.getResult().name << "!" << std::endl;
            return -1;
        }
        test.renderShader();
    }

    glfwTerminate();
    // A report that standard output could not take is a failed run.
    return outputWritten(std::cout) ? 0 : -1;
}
