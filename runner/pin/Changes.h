#pragma once

#include <string>
#include <vector>

#include "Journal.h"

// The files and tools a holder may change, and changing them: only the
// clock and governor files of the GPUs' and CPUs' sysfs (paths relative to
// the machine's root), to short values of letters, digits and underscores,
// and NVIDIA's locked clocks through nvidia-smi.

bool allowedPath(const std::string& path);
// A path below the machine's root (which stands for /).
std::string joined(const std::string& root, const std::string& path);
bool allowedValue(const std::string& value);

// A file's first line, or false where it cannot be read.
bool readValue(const std::string& root, const std::string& path, std::string& value);
// Writes a value to a sysfs file; an empty string, or why not.
std::string writeValue(const std::string& root, const std::string& path, const std::string& value);

// nvidia-smi -i BUS with these arguments, found on PATH; an empty string,
// or why it failed.
std::string nvidiaSmi(const std::string& bus, const std::vector<std::string>& arguments);
bool allowedBus(const std::string& bus);

// Gives back what a journal's entries changed, the last first, each line
// of what was done handed to `say`; whether all of it was.
bool restore(const std::string& root, const Journal& journal, void (*say)(const std::string&));
