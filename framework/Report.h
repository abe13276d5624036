#pragma once

#include <ostream>

#include "framework/TestResult.h"

// Writes the five-line report of a result, flushing after every line.
void writeReport(std::ostream& out, const TestResult& result, const char* unit);
