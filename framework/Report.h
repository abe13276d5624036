#pragma once

#include <ostream>

#include "framework/TestResult.h"

// Writes the five-line report of a result, flushing after every line.
// Returns false when the stream could not take all of it (a full disk, a
// closed or broken standard output).
bool writeReport(std::ostream& out, const TestResult& result, const char* unit);

// Flushes `out` and tells whether everything written to it so far reached
// its destination: a stream that failed once stays failed.
bool outputWritten(std::ostream& out);
