#include "framework/TestBase.h"

#include <iostream>

#include "framework/Benchmark.h"
#include "framework/BuildSettings.h"
#include "framework/GlfwFrame.h"
#include "framework/Measurement.h"
#include "framework/Report.h"

TestBase::TestBase(int width, int height, GLFWwindow* window)
    : width(width),
      height(height),
      window(window)
{}

bool TestBase::measureAndReport(const Benchmark& benchmark)
{
    GlfwFrame frame(window, benchmark.verticesPerDraw);
    measure(frame, benchmark.measure, width, height, result, measureLimits());
    printResult();
    return true;
}

void TestBase::writeResult(const char* unit) const
{
    writeReport(std::cout, result, unit);
}
