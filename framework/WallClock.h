#pragma once

#include <chrono>

// Seconds since the epoch from the system wall clock, read in nanoseconds.
inline double wallClockSeconds()
{
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
    return static_cast<double>(ns.count()) / 1e9;
}
