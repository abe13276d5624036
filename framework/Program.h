#pragma once

#include <cstdint>

// A shader program linked from a vertex and a fragment shader file.
// Problems are reported on standard output and the program is built
// regardless, so that a run always goes on to measure. The program object
// lives as long as the context; the shader objects are deleted once linked.
class Program {
public:
    // Needs a current context with its entry points loaded.
    Program(const char* vertexPath, const char* fragmentPath);

    uint32_t id = 0;
    uint32_t vertexShader = 0;
    uint32_t fragmentShader = 0;
};
