#pragma once

#include "framework/TestResult.h"

struct Benchmark;
struct GLFWwindow;

// A fill-rate test: the launcher calls init() once and, if it succeeded,
// renderShader() once, which sets up the scene, measures and reports.
class TestBase {
public:
    TestBase(int width, int height, GLFWwindow* window);
    virtual ~TestBase() = default;

    TestBase(const TestBase&) = delete;
    TestBase& operator=(const TestBase&) = delete;

    virtual float getScore() const { return result.score; }
    const TestResult& getResult() const { return result; }

    virtual bool init() = 0;
    virtual bool renderShader() = 0;
    virtual void printResult() = 0;

protected:
    // The rest of every test's renderShader once its scene is bound: the
    // measurement, each frame `benchmark`'s draws and a swap, then the
    // report through printResult(). Returns true.
    bool measureAndReport(const Benchmark& benchmark);
    // printResult's body: the report of `result` in `unit`.
    void writeResult(const char* unit) const;

    int width;  // requested window size, used for scoring
    int height;
    GLFWwindow* window;  // not owned
    TestResult result;   // best trial so far
};
