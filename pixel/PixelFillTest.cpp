#include "pixel/PixelFillTest.h"

#include "framework/BuildSettings.h"
#include "framework/Program.h"
#include "framework/VertexArray.h"
#include "framework/gl.h"
#include "pixel/PixelBenchmark.h"

namespace {

// x, y in normalized device coordinates, then r, g, b. The triangle
// overhangs the right and top edges so that it covers the whole window.
// clang-format off
const float triangle[] = {
    -1.0f, -1.0f, 0.1f, 0.8f, 0.1f,
     3.0f, -1.0f, 0.8f, 0.1f, 0.8f,
    -1.0f,  3.0f, 0.5f, 0.5f, 0.5f,
};
// clang-format on
static_assert(sizeof triangle == 5 * sizeof(float) * pixelBenchmark.verticesPerDraw,
              "one triangle of five floats a vertex");

}  // namespace

PixelFillTest::PixelFillTest(int width, int height, GLFWwindow* window)
    : TestBase(width, height, window)
{
    result.name = pixelBenchmark.measure.name;
}

bool PixelFillTest::init()
{
    return initBuffers();
}

bool PixelFillTest::initBuffers()
{
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof triangle, triangle, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return true;
}

void PixelFillTest::setUpScene()
{
    const Program program(dataPath("pixel_vs.txt").c_str(), dataPath("pixel_fs.txt").c_str());
    glUseProgram(program.id);

    bindVertexArray(program.id, vbo, {{"myVertex", 2}, {"myColor", 3}}, vao);

    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    if (pixelBenchmark.setsSwapInterval)
        glfwSwapInterval(0);
}

bool PixelFillTest::renderShader()
{
    setUpScene();
    return measureAndReport(pixelBenchmark);
}

void PixelFillTest::printResult()
{
    writeResult(pixelBenchmark.unit);
}
