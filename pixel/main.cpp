#include <iostream>

#include "framework/Report.h"
#include "framework/Window.h"
#include "framework/gl.h"
#include "pixel/PixelBenchmark.h"
#include "pixel/PixelFillTest.h"

int winWidth = pixelBenchmark.window.width;
int winHeight = pixelBenchmark.window.height;

int main()
{
    GLFWwindow* window = openWindow(pixelBenchmark.window);
    if (!window)
        return -1;

    PixelFillTest test(winWidth, winHeight, window);
    test.init();
    test.renderShader();

    glfwTerminate();
    // A report that standard output could not take is a failed run.
    return outputWritten(std::cout) ? 0 : -1;
}
