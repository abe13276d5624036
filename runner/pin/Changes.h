#pragma once

#include <string>
#include <vector>

#include "Machine.h"

// The files and tools a holder may change, and changing them: only the
// clock and governor files of the GPUs' and CPUs' sysfs, to short values
// of letters, digits and underscores, and NVIDIA's locked clocks through
// nvidia-smi. Nothing a caller names is trusted: a path must be one of the
// allowed names, and the file it resolves to must lie below the machine's
// /sys, on sysfs, and be opened without following a last link.

bool allowedPath(const std::string& path);
bool allowedValue(const std::string& value);
bool allowedBus(const std::string& bus);

// An allowed clock file, opened as `flags` asks (O_RDONLY or O_WRONLY),
// or -1 with `why` saying why not.
int openClockFile(const Machine& machine, const std::string& path, int flags, std::string& why);

// A clock file's first line, or false where it cannot be read (`why`, where
// given, says why).
bool readValue(const Machine& machine, const std::string& path, std::string& value,
               std::string* why = nullptr);
// Writes a value to a clock file; an empty string, or why not.
std::string writeValue(const Machine& machine, const std::string& path, const std::string& value);

// nvidia-smi, where NVIDIA's packages put it (below the root), run as
// `nvidia-smi -i BUS ARGUMENTS...` with the signals a new process starts
// with, a plain environment and a time limit; an empty string, or why it
// failed. Its exit status where it gave one goes to `status`:
// nvidiaSmiNotSupported for an operation the GPU does not support (a
// memory clock lock before Ampere, a graphics one before Volta).
constexpr int nvidiaSmiSeconds = 15;
constexpr int nvidiaSmiNotSupported = 3;
std::string nvidiaSmi(const Machine& machine, const std::string& bus,
                      const std::vector<std::string>& arguments, int seconds = nvidiaSmiSeconds,
                      int* status = nullptr);
