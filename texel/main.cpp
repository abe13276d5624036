#include <iostream>

#include "framework/Report.h"
#include "framework/Window.h"
#include "framework/gl.h"
#include "texel/TexFillTest.h"
#include "texel/TexelBenchmark.h"

int winWidth = texelBenchmark.window.width;
int winHeight = texelBenchmark.window.height;

int main()
{
    GLFWwindow* window = openWindow(texelBenchmark.window);
    if (!window)
        return -1;

    {
        // Destroyed at the end of this block, while the context still
        // exists, so that its textures are deleted.
        TexFillTest test(winWidth, winHeight, window);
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
