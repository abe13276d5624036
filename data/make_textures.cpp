// Writes the eight 128x128 RGB JPEG textures of texel_rate, 128NO1.jpg to
// 128NO8.jpg, into the folder given as the only argument. Each has its own
// colour and pattern, a light band along its top rows and a dark band along
// its bottom rows, so that a screenshot of the blend shows all eight and
// which way up they are.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <stb_image_write.h>

namespace {

constexpr int size = 128;
constexpr int band = 16;  // rows of the top and bottom bands

struct Rgb {
    unsigned char r, g, b;
};

struct Design {
    Rgb colour;
    Rgb other;
    bool (*pattern)(int x, int y);  // true where `colour` shows
};

bool verticalStripes(int x, int)
{
    return x / 16 % 2 == 0;
}
bool horizontalStripes(int, int y)
{
    return y / 8 % 2 == 0;
}
bool checkerboard(int x, int y)
{
    return (x / 16 + y / 16) % 2 == 0;
}
bool rings(int x, int y)
{
    return int(std::hypot(x - 63.5, y - 63.5)) / 10 % 2 == 0;
}
bool diagonalStripes(int x, int y)
{
    return (x + y) / 12 % 2 == 0;
}
bool dots(int x, int y)
{
    return std::hypot(x % 16 - 7.5, y % 16 - 7.5) < 5.0;
}
bool cross(int x, int y)
{
    return std::abs(x - y) < 10 || std::abs(x + y - 127) < 10;
}
bool wedge(int x, int y)
{
    return y > x;
}

const Design designs[8] = {
    {{230, 30, 30}, {90, 10, 10}, verticalStripes},
    {{30, 200, 40}, {220, 250, 220}, horizontalStripes},
    {{40, 60, 230}, {200, 200, 40}, checkerboard},
    {{240, 220, 30}, {60, 40, 120}, rings},
    {{220, 40, 220}, {30, 30, 30}, diagonalStripes},
    {{30, 220, 230}, {20, 60, 80}, dots},
    {{250, 140, 20}, {250, 250, 250}, cross},
    {{150, 150, 150}, {110, 30, 160}, wedge},
};

Rgb mix(Rgb a, Rgb b, double t)
{
    auto channel = [t](int x, int y) { return static_cast<unsigned char>(x + (y - x) * t + 0.5); };
    return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

std::vector<unsigned char> render(const Design& design)
{
    const Rgb light = mix(design.colour, {255, 255, 255}, 0.6);
    const Rgb dark = mix(design.colour, {0, 0, 0}, 0.85);
    std::vector<unsigned char> pixels;
    pixels.reserve(size * size * 3);
    for (int y = 0; y < size; ++y)  // top row first
        for (int x = 0; x < size; ++x) {
            Rgb c = y < band               ? light
                    : y >= size - band     ? dark
                    : design.pattern(x, y) ? design.colour
                                           : design.other;
            pixels.insert(pixels.end(), {c.r, c.g, c.b});
        }
    return pixels;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::printf("usage: make_textures FOLDER\n");
        return 1;
    }
    for (int i = 0; i < 8; ++i) {
        const std::string path = std::string(argv[1]) + "/128NO" + std::to_string(i + 1) + ".jpg";
        const std::vector<unsigned char> pixels = render(designs[i]);
        if (!stbi_write_jpg(path.c_str(), size, size, 3, pixels.data(), 95)) {
            std::printf("cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
