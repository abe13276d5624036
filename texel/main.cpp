#include <iostream>

#include "framework/Window.h"
#include "framework/gl.h"
#include "texel/TexFillTest.h"

int winWidth = 800;
int winHeight = 600;

int main()
{
    GLFWwindow* window = openWindow({winWidth, winHeight, "Texel Rate", 0});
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
    return 0;
}
