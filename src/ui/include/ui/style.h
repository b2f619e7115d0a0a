// Spacing, colours and fonts of the window.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <imgui.h>

namespace tallowick::ui {

inline const ImVec2 item_spacing{8.0f, 6.0f};
inline const ImVec2 button_padding{10.0f, 5.0f};

// Colours the toolkit's style does not name.
struct ThemeColours {
  ImVec4 strong;
  ImVec4 warning;
  ImVec4 error;
  ImVec4 success;
};
const ThemeColours& theme_colours();

// One font face and the families built from faces in order: a glyph missing from a face is taken from the next.
struct FontFace {
  std::string name;
  std::span<const unsigned char> data;
};
struct FontDefinitions {
  std::vector<FontFace> faces;
  std::vector<std::string> proportional;
  std::vector<std::string> monospace;
};

// The default set: DejaVu Sans for text, Hack for code (DejaVu Sans filling its gaps).
FontDefinitions default_font_definitions();
// Puts "Hack" into the proportional family right after its primary face (first when the family is empty).
void insert_hack_into_proportional(FontDefinitions& fonts);

// The fonts of the window, once use_fonts has made them the context's.
struct Fonts {
  ImFont* body = nullptr;
  ImFont* heading = nullptr;
  ImFont* monospace = nullptr;
  ImFont* code = nullptr;  // the large monospace code of the Wi-Fi dialog
};
const Fonts& fonts();

// Code points the texts need beyond the first 256: Latin Extended-A, curly quotes, ellipsis and the right arrow.
const ImWchar* glyph_ranges();

// Adds the window's fonts to `atlas` and builds it. Uses no toolkit context, so it may run on another thread while
// no context exists (the toolkit counts its allocations in the current one).
Fonts build_fonts(ImFontAtlas& atlas);
// Builds the atlas again, narrower, when the graphics device holds no texture as wide; the fonts stay valid.
void fit_fonts(ImFontAtlas& atlas, int max_texture_width);
// The current context draws with `fonts` from now on; they must be in its atlas, and they go with the context.
void use_fonts(const Fonts& fonts);

// Applies spacing and colours to the current context.
void setup_style();

}  // namespace tallowick::ui
