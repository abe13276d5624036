#pragma once

// The OpenGL loader first, then GLFW without its own GL header.
#include <glad/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
