// The window icon, decoded from the PNG files built into the program.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace tallowick::ui {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // RGBA, row by row
};

// nullopt when the bytes are not a PNG image.
std::optional<RgbaImage> decode_png(std::span<const unsigned char> bytes);

// Each of the PNG files, decoded in their order; one that does not decode stops the program with "bad icon data".
std::vector<RgbaImage> decode_icons(std::span<const std::span<const unsigned char>> pngs);

}  // namespace tallowick::ui
