#include "ui/style.h"

#include <algorithm>

#include <imgui_internal.h>

#include "ui/embedded.h"

namespace tallowick::ui {

namespace {

ImVec4 rgb(int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }

constexpr float body_size = 14.0f;
constexpr float heading_size = 20.0f;
constexpr float monospace_size = 13.0f;
constexpr float code_size = 30.0f;
// The atlas is built this wide unless the graphics device holds less.
constexpr int widest_font_atlas = 2048;

Fonts built_fonts;

ImFont* add_family(ImFontAtlas& atlas, const FontDefinitions& definitions, const std::vector<std::string>& family,
                   float size, const ImWchar* ranges) {
  ImFont* font = nullptr;
  for (const std::string& name : family) {
    const auto face = std::find_if(definitions.faces.begin(), definitions.faces.end(),
                                   [&](const FontFace& f) { return f.name == name; });
    if (face == definitions.faces.end()) continue;
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the data lives in the program image
    config.MergeMode = font != nullptr;
    config.OversampleH = 2;
    config.OversampleV = 1;
    // The atlas never writes to the data it does not own.
    void* data = const_cast<unsigned char*>(face->data.data());
    ImFont* added = atlas.AddFontFromMemoryTTF(data, static_cast<int>(face->data.size()), size, &config, ranges);
    if (font == nullptr) font = added;
  }
  return font;
}

// The fonts live in the atlas of the context they were built in and go with it; a later context has none until it
// builds its own.
void forget_fonts_with_context() {
  ImGuiContextHook hook;
  hook.Type = ImGuiContextHookType_Shutdown;
  hook.Callback = [](ImGuiContext*, ImGuiContextHook*) { built_fonts = Fonts{}; };
  ImGui::AddContextHook(ImGui::GetCurrentContext(), &hook);
}

}  // namespace

const ThemeColours& theme_colours() {
  static const ThemeColours colours{
      .strong = rgb(255, 255, 255),
      .warning = rgb(255, 143, 0),
      .error = rgb(255, 92, 92),
      .success = rgb(76, 175, 80),
  };
  return colours;
}

FontDefinitions default_font_definitions() {
  return FontDefinitions{
      .faces = {{"DejaVu Sans", embedded::dejavu_sans()}, {"Hack", embedded::hack_regular()}},
      .proportional = {"DejaVu Sans"},
      .monospace = {"Hack", "DejaVu Sans"},
  };
}

void insert_hack_into_proportional(FontDefinitions& fonts) {
  auto& family = fonts.proportional;
  family.insert(family.begin() + (family.empty() ? 0 : 1), "Hack");
}

const Fonts& fonts() { return built_fonts; }

const ImWchar* glyph_ranges() {
  static const ImWchar ranges[] = {
      0x0020, 0x00FF,  // Basic Latin and Latin-1 (the middle dot among them)
      0x0100, 0x017F,  // Latin Extended-A, common in device names
      0x2000, 0x206F,  // General Punctuation: curly quotes, ellipsis, dashes
      0x2192, 0x2192,  // the right arrow of the texts (every arrow would cost start-up time for nothing)
      0xFFFD, 0xFFFD,  // the replacement character for anything else
      0,
  };
  return ranges;
}

Fonts build_fonts(ImFontAtlas& atlas) {
  FontDefinitions definitions = default_font_definitions();
  insert_hack_into_proportional(definitions);

  Fonts built;
  built.body = add_family(atlas, definitions, definitions.proportional, body_size, glyph_ranges());
  built.heading = add_family(atlas, definitions, definitions.proportional, heading_size, glyph_ranges());
  built.monospace = add_family(atlas, definitions, definitions.monospace, monospace_size, glyph_ranges());
  // The large code shows six digits only; its glyphs are the biggest in the atlas, so only those are made.
  static const ImWchar digits[] = {'0', '9', 0};
  built.code = add_family(atlas, definitions, definitions.monospace, code_size, digits);
  atlas.TexDesiredWidth = widest_font_atlas;
  atlas.Build();
  return built;
}

void fit_fonts(ImFontAtlas& atlas, int max_texture_width) {
  const int width = std::clamp(max_texture_width, 64, widest_font_atlas);
  if (width >= atlas.TexDesiredWidth) return;
  atlas.TexDesiredWidth = width;
  atlas.Build();
}

void use_fonts(const Fonts& fonts) {
  built_fonts = fonts;
  forget_fonts_with_context();
  ImGui::GetIO().FontDefault = fonts.body;
}

void setup_style() {
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.ItemSpacing = item_spacing;
  style.WindowBorderSize = 0.0f;
  style.WindowRounding = 0.0f;
  style.FrameRounding = 3.0f;
  style.PopupRounding = 4.0f;
  // The Wi-Fi dialog sits over the device panel; the dark theme's slightly see-through popups let its texts show.
  style.Colors[ImGuiCol_PopupBg].w = 1.0f;
}

}  // namespace tallowick::ui
