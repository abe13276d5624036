/*
 * Measures how fast a window-filling quad can be drawn while textured from eight images at once.
 * init uploads the vertices and images first, because setUpScene binds the names they produce.
 * renderShader then prepares the GL state and passes the benchmark description to
 * measureAndReport, and printResult takes its unit from that same description.
 */
#include "texel/TexFillTest.h"

#include <string>

#include "framework/BuildSettings.h"
#include "framework/Program.h"
#include "framework/VertexArray.h"
#include "framework/gl.h"
#include "texel/TexelBenchmark.h"

namespace {

// Two triangles: x, y in normalized device coordinates, then s, t. The top
// of the window has t = 0, the images' first row, so they show upright.
// clang-format off
const float quad[] = {
    -1.0f,  1.0f, 0.0f, 0.0f,
    -1.0f, -1.0f, 0.0f, 1.0f,
     1.0f, -1.0f, 1.0f, 1.0f,
    -1.0f,  1.0f, 0.0f, 0.0f,
     1.0f, -1.0f, 1.0f, 1.0f,
     1.0f,  1.0f, 1.0f, 0.0f,
};
// clang-format on
static_assert(sizeof quad == 4 * sizeof(float) * texelBenchmark.verticesPerDraw,
              "two triangles of four floats a vertex");

}  // namespace

TexFillTest::TexFillTest(int width, int height, GLFWwindow* window)
    : TestBase(width, height, window)
{
    result.name = texelBenchmark.measure.name;
}

bool TexFillTest::init()
{
    if (!initBuffers())
        return false;
    return initTextures();
}

bool TexFillTest::initBuffers()
{
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return true;
}

bool TexFillTest::initTextures()
{
    for (int i = 0; i < textureCount; ++i) {
        // File names count from 1 and the array from 0, so textures[0] loads 128NO1.jpg and
        // textures[7] loads 128NO8.jpg.
        const std::string path = dataPath(("128NO" + std::to_string(i + 1) + ".jpg").c_str());
        if (textures[i].loadFromFile(path.c_str()) == Texture::loadFailed)
            return false;
    }
    return true;
}

void TexFillTest::setUpScene()
{
    for (int i = 0; i < textureCount; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, textures[i].id);
    }
    // Repeated quads land at the same depth, so a depth test could reject the later ones, and
    // blending would add framebuffer reads to the texture work.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);

    const Program program(dataPath("texel_vs.txt").c_str(), dataPath("texel_fs.txt").c_str());
    glUseProgram(program.id);

    bindVertexArray(program.id, vbo, {{"myVertex", 2}, {"myTexCoord", 2}}, vao);

    for (int i = 0; i < textureCount; ++i) {
        const std::string name = "myTex" + std::to_string(i);
        // glUniform1i writes to the program in use, so glUseProgram must come first. Sampler
        // myTex3 reads unit 3, where the first loop bound textures[3].
        glUniform1i(glGetUniformLocation(program.id, name.c_str()), i);
    }
}

bool TexFillTest::renderShader()
{
    setUpScene();
    return measureAndReport(texelBenchmark);
}

void TexFillTest::printResult()
{
    writeResult(texelBenchmark.unit);
}
