#include "framework/Launcher.h"
#include "pixel/PixelBenchmark.h"
#include "pixel/PixelFillTest.h"

int winWidth = pixelBenchmark.window.width;
int winHeight = pixelBenchmark.window.height;

int main()
{
    return launch<PixelFillTest>(pixelBenchmark.window, winWidth, winHeight);
}
