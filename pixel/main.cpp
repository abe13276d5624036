#include "framework/Window.h"
#include "framework/gl.h"
#include "pixel/PixelFillTest.h"

int winWidth = 1280;
int winHeight = 1024;

int main()
{
    GLFWwindow* window = openWindow({winWidth, winHeight, "Pixel Rate", 24});
    if (!window)
        return -1;

    PixelFillTest test(winWidth, winHeight, window);
    test.init();
    test.renderShader();

    glfwTerminate();
    return 0;
}
