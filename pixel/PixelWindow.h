#pragma once

#include "framework/Window.h"

// The window pixel_rate measures in; its size is what the score counts.
constexpr WindowSettings pixelWindow{1280, 1024, "Pixel Rate", 24};
