#pragma once

#include "framework/TestResult.h"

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
    int width;  // requested window size, used for scoring
    int height;
    GLFWwindow* window;  // not owned
    TestResult result;   // best trial so far
};
