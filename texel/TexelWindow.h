#pragma once

#include "framework/Window.h"

// The window texel_rate measures in; its size is what the score counts.
// No depth-bits hint: GLFW's default applies.
constexpr WindowSettings texelWindow{800, 600, "Texel Rate", 0};
