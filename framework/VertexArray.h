#pragma once

#include <cstdint>

// One attribute of a vertex made of consecutive floats.
struct FloatAttribute {
    const char* name;
    int components;
};

// Generates a vertex array into `vao` and binds it with `vbo`, whose
// vertices hold the two attributes' floats one after the other, and feeds
// the program's attributes of those names from it.
void bindVertexArray(uint32_t program, uint32_t vbo, const FloatAttribute (&attributes)[2],
                     uint32_t& vao);
