// fillrate-probe: opens the windows of pixel_rate and texel_rate exactly as
// the programs do and prints what will draw in them, for the fillrate
// command. For each window, a block of "key: value" lines:
//
//   window: pixel_rate
//   title: Pixel Rate
//   counted size: 1280x1024     the size the score counts
//   framebuffer size: 1280x1024 the size drawn
//   depth bits: 24
//   vendor: / renderer: / version:   the GL strings
//   renderer ids: 0x1002 0x73bf 16368 yes   vendor, device, video memory in MB
//                               and accelerated (GLX_MESA_query_renderer;
//                               absent where it is not offered)
//   mapped: 7f..-7f.. r-xp ... /usr/lib/.../swrast_dri.so   the process's
//                               mapped shared objects, one line each
//   device file: /dev/dri/renderD128 0000:03:00.0   each GPU device the
//                               process has open, in the order it opened
//                               them, with its device's name: the PCI slot
//                               (or a platform device's name) its sysfs link
//                               gives, else its DRM fdinfo's, or - for none
//                               (NVIDIA's /dev/nvidiaN)
//   gpu limits: /dev/dri/renderD128 amdgpu family=143 ...   after a DRM
//                               file's line, what its kernel driver states
//                               of the GPU's units and highest clock, where
//                               it states them (GpuLimits.h)
//   refresh rate: 60            of the monitor the window is on; 0 if unknown
//   swap control: GLX_EXT_swap_control ...   the extensions that set the swap interval
//   swap interval set: yes      whether the program sets it (pixel_rate does, to 0)
//   swap ms: 0.18               median time of an empty frame's buffer swap
//   swap times ms: 0.15 0.16 ...  all of the timed swaps, from the quickest
//   x server: The X.Org Foundation 12101007   vendor and release
//   xwayland: no                whether the X server is XWayland
//
// A window that cannot be opened prints the programs' own message and ends
// the probe with status 255.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceName.h"
#include "GpuLimits.h"
#include "framework/Window.h"
#include "framework/gl.h"

#define GLFW_EXPOSE_NATIVE_X11
#include "pixel/PixelBenchmark.h"
#include "texel/TexelBenchmark.h"
#include <GLFW/glfw3native.h>

namespace {

constexpr int timedSwaps = 30;

const char* glString(GLenum name)
{
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// The monitor whose area holds the window's centre, else the primary one.
int refreshRate(GLFWwindow* window)
{
    int x = 0, y = 0, width = 0, height = 0;
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowSize(window, &width, &height);
    const int cx = x + width / 2, cy = y + height / 2;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    GLFWmonitor* chosen = glfwGetPrimaryMonitor();
    for (int i = 0; i < count; ++i) {
        int mx = 0, my = 0;
        glfwGetMonitorPos(monitors[i], &mx, &my);
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (mode && cx >= mx && cx < mx + mode->width && cy >= my && cy < my + mode->height) {
            chosen = monitors[i];
            break;
        }
    }
    const GLFWvidmode* mode = chosen ? glfwGetVideoMode(chosen) : nullptr;
    return mode ? mode->refreshRate : 0;
}

void printRendererIds()
{
    if (!glfwExtensionSupported("GLX_MESA_query_renderer"))
        return;
    using Query = int (*)(int attribute, unsigned int* value);
    auto query = reinterpret_cast<Query>(glfwGetProcAddress("glXQueryCurrentRendererIntegerMESA"));
    unsigned int vendor = 0, device = 0, memory = 0, accelerated = 0;
    if (!query || !query(0x8183, &vendor) || !query(0x8184, &device) || !query(0x8187, &memory)
        || !query(0x8186, &accelerated))
        return;
    std::printf("renderer ids: 0x%04x 0x%04x %u %s\n", vendor, device, memory,
                accelerated ? "yes" : "no");
}

// The shared objects mapped into this process: which driver files drew.
void printMappedFiles()
{
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps)
        return;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        if (std::strstr(line, ".so") && std::strchr(line, '/'))
            std::printf("mapped: %s", line);
    }
    std::fclose(maps);
}

// The GPU devices the context opened: the process's open files under
// /dev/dri and /dev/nvidia*, lowest descriptor first (Mesa opens the display
// GPU's before the one it renders on), each with its device's name.
void printDeviceFiles()
{
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        if (std::strncmp(target, "/dev/dri/", 9) != 0
            && std::strncmp(target, "/dev/nvidia", 11) != 0)
            continue;
        std::string fdinfo;
        char info[64], line[256];
        std::snprintf(info, sizeof info, "/proc/self/fdinfo/%d", fd);
        if (std::FILE* f = std::fopen(info, "r")) {
            while (std::fgets(line, sizeof line, f))
                fdinfo += line;
            std::fclose(f);
        }
        struct stat device {};
        const bool character = fstat(fd, &device) == 0 && S_ISCHR(device.st_mode);
        const std::string name =
            character ? deviceName("/sys", major(device.st_rdev), minor(device.st_rdev), fdinfo)
                      : "-";
        std::printf("device file: %s %s\n", target, name.c_str());
        if (character && std::strncmp(target, "/dev/dri/", 9) == 0) {
            const std::string limits = gpuLimits(fd);
            if (!limits.empty())
                std::printf("gpu limits: %s %s\n", target, limits.c_str());
        }
    }
}

std::string swapControl()
{
    std::string found;
    for (const char* name : {"GLX_EXT_swap_control", "GLX_MESA_swap_control",
                             "GLX_SGI_swap_control", "GLX_EXT_swap_control_tear"}) {
        if (glfwExtensionSupported(name))
            found += (found.empty() ? "" : " ") + std::string(name);
    }
    return found;
}

// The X server the window is on. XWayland names its outputs XWAYLAND0 and
// up, and from version 23 also has an extension of its name.
void printXServer()
{
    Display* display = glfwGetX11Display();
    int opcode = 0, event = 0, error = 0;
    GLFWmonitor* primary = glfwGetPrimaryMonitor();
    const char* monitor = primary ? glfwGetMonitorName(primary) : nullptr;
    const bool xwayland = (display && XQueryExtension(display, "XWAYLAND", &opcode, &event, &error))
                          || (monitor && std::strncmp(monitor, "XWAYLAND", 8) == 0);
    std::printf("x server: %s %d\n", display ? ServerVendor(display) : "unknown",
                display ? VendorRelease(display) : 0);
    std::printf("xwayland: %s\n", xwayland ? "yes" : "no");
}

bool probe(const Benchmark& p)
{
    // GLFW stays initialised from one window to the next (closing the last
    // connection would make a virtual X server reset under the next one),
    // so the hints go back to what a fresh start has.
    glfwDefaultWindowHints();
    GLFWwindow* window = openWindow(p.window);
    if (!window)
        return false;
    if (p.setsSwapInterval)
        glfwSwapInterval(0);
    // Let a window manager place and size the window before it is looked at.
    for (int i = 0; i < 3; ++i) {
        glfwSwapBuffers(window);
        glfwWaitEventsTimeout(0.05);
    }
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    GLint depthBits = 0;
    glGetIntegerv(GL_DEPTH_BITS, &depthBits);

    std::printf("window: %s\n", p.program);
    std::printf("title: %s\n", p.window.title);
    std::printf("counted size: %dx%d\n", p.window.width, p.window.height);
    std::printf("framebuffer size: %dx%d\n", width, height);
    std::printf("depth bits: %d\n", depthBits);
    std::printf("vendor: %s\n", glString(GL_VENDOR));
    std::printf("renderer: %s\n", glString(GL_RENDERER));
    std::printf("version: %s\n", glString(GL_VERSION));
    printRendererIds();
    printMappedFiles();
    printDeviceFiles();
    std::printf("refresh rate: %d\n", refreshRate(window));
    std::printf("swap control: %s\n", swapControl().c_str());
    std::printf("swap interval set: %s\n", p.setsSwapInterval ? "yes" : "no");
    const std::vector<double> swaps = swapMilliseconds(window, timedSwaps);
    std::printf("swap ms: %.3f\n", swaps[timedSwaps / 2]);
    std::printf("swap times ms:");
    for (double ms : swaps)
        std::printf(" %.3f", ms);
    std::printf("\n");
    printXServer();
    std::fflush(stdout);
    glfwDestroyWindow(window);
    return true;
}

}  // namespace

int main()
{
    for (const Benchmark* p : {&pixelBenchmark, &texelBenchmark}) {
        if (!probe(*p))
            return -1;
    }
    glfwTerminate();
    return std::ferror(stdout) ? -1 : 0;
}
