// The window icon, decoded from the PNG built into the program.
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

}  // namespace tallowick::ui
