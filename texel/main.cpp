/*
 * Launches the texel fill test in a window sized from its benchmark description.
 */
#include "framework/Launcher.h"
#include "texel/TexFillTest.h"
#include "texel/TexelBenchmark.h"

int winWidth = texelBenchmark.window.width;
int winHeight = texelBenchmark.window.height;

int main()
{
    return launch<TexFillTest>(texelBenchmark.window, winWidth, winHeight);
}
