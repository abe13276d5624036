// The fill-rate reference: renders the scene of pixel_rate or texel_rate
// with the programs' own set-up code, and times batches of draws between two
// glFinish calls on a monotonic clock, with no buffer swap and no
// calibration. It counts pixels and texels as the programs do: the whole
// window for every draw, eight texels per pixel for the texel scene, in
// units of 2^30 per second.
//
//   reference pixel|texel [--repeats R] [DRAWS...]
//
// times up to R batches (5 by default) of each number of draws (50, 200 and
// 1000 by default), stopping after 3 of them once they have taken 3 seconds,
// and prints one line per batch size:
// "scene,draws,best,median,unit"; then the time of a buffer swap alone:
// "scene,swap,quickest,median,ms".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/Benchmark.h"
#include "framework/gl.h"
#include "pixel/PixelBenchmark.h"
#include "pixel/PixelFillTest.h"
#include "texel/TexFillTest.h"
#include "texel/TexelBenchmark.h"

namespace {

constexpr int minRepeats = 3;
constexpr double batchBudget = 3.0;  // seconds

double secondsFor(int draws, GLsizei vertices)
{
    using Clock = std::chrono::steady_clock;
    glFinish();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < draws; ++i)
        glDrawArrays(GL_TRIANGLES, 0, vertices);
    glFinish();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class Test>
int run(const Benchmark& scene, const std::vector<int>& batches, int repeats)
{
    const WindowSettings& settings = scene.window;
    GLFWwindow* window = openWindow(settings);
    if (!window)
        return 1;
    int status = 0;
    {
        Test test(settings.width, settings.height, window);
        if (!test.init()) {
            status = 1;
        } else {
            test.setUpScene();
            const double pixels =
                double(settings.width) * settings.height * scene.measure.samplesPerPixel;
            secondsFor(batches.front(), scene.verticesPerDraw);  // warm up
            for (int draws : batches) {
                // A slow batch is repeated only as often as fits in a few seconds.
                std::vector<double> rates;
                double spent = 0;
                for (int i = 0; i < repeats && (i < minRepeats || spent < batchBudget); ++i) {
                    const double seconds = secondsFor(draws, scene.verticesPerDraw);
                    spent += seconds;
                    rates.push_back(draws * pixels / seconds / (1 << 30));
                }
                std::sort(rates.begin(), rates.end());
                std::printf("%s,%d,%g,%g,%s\n", scene.measure.name, draws, rates.back(),
                            rates[rates.size() / 2], scene.unit);
                std::fflush(stdout);
            }
            const std::vector<double> swaps =
                swapMilliseconds(window, std::max(repeats, minRepeats) * 4);
            std::printf("%s,swap,%g,%g,ms\n", scene.measure.name, swaps.front(),
                        swaps[swaps.size() / 2]);
        }
    }
    glfwTerminate();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    const Benchmark* scene = nullptr;
    if (argc > 1 && std::strcmp(argv[1], "pixel") == 0)
        scene = &pixelBenchmark;
    else if (argc > 1 && std::strcmp(argv[1], "texel") == 0)
        scene = &texelBenchmark;
    std::vector<int> batches;
    int repeats = 5;
    for (int i = 2; scene && i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc)
            repeats = std::atoi(argv[++i]);
        else
            batches.push_back(std::atoi(argv[i]));
        if (repeats < 1 || (!batches.empty() && batches.back() < 1))
            scene = nullptr;
    }
    if (!scene) {
        std::printf("usage: reference pixel|texel [--repeats R] [DRAWS...]\n");
        return 2;
    }
    if (batches.empty())
        batches = {50, 200, 1000};
    return scene == &pixelBenchmark ? run<PixelFillTest>(*scene, batches, repeats)
                                    : run<TexFillTest>(*scene, batches, repeats);
}
