#include "framework/TestBase.h"

TestBase::TestBase(int width, int height, GLFWwindow* window)
    : width(width),
      height(height),
      window(window)
{}
