/*
 * Turns PNG bytes into RGBA pixels with stb_image, where decode_png reports bad input to its
 * caller and decode_icons treats it as fatal.
 */
#include "ui/icon.h"

#include <climits>
#include <cstring>

#include <stb_image.h>

#include "ui/fatal.h"

namespace tallowick::ui {

std::optional<RgbaImage> decode_png(std::span<const unsigned char> bytes) {
  // stb_image takes the length as an int, so a larger size would not survive the cast below.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  // The decoder also reads other formats; the icon is held as a PNG and nothing else is accepted.
  static constexpr unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The size is tested first so that memcmp never reads past the end.
  if (bytes.size() < sizeof signature || std::memcmp(bytes.data(), signature, sizeof signature) != 0) {
    return std::nullopt;
  }
  int width = 0;
  int height = 0;
  int channels = 0;
  // The final 4 forces RGBA output; `channels` receives the file's own count.
  unsigned char* pixels =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 4);
  if (pixels == nullptr) return std::nullopt;
  RgbaImage image{width, height,
                  std::vector<unsigned char>(pixels, pixels + static_cast<std::size_t>(width) * height * 4)};
  // The vector holds its own copy by now.
  stbi_image_free(pixels);
  return image;
}

std::vector<RgbaImage> decode_icons(std::span<const std::span<const unsigned char>> pngs) {
  std::vector<RgbaImage> icons;
  for (const auto png : pngs) {
    std::optional<RgbaImage> decoded = decode_png(png);
    if (!decoded) fatal_stop("bad icon data");
    icons.push_back(std::move(*decoded));
  }
  return icons;
}

}  // namespace tallowick::ui
