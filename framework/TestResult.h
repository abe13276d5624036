#pragma once

#include <cstdint>
#include <string>

// The record of one timed trial.
struct TestResult {
    std::string name = "test";
    int64_t frameCount = 0;
    int64_t drawsPerFrame = 0;
    float usedTime = 0.0f;  // seconds
    float score = 0.0f;     // units of 2^30 per second
};
