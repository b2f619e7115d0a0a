// What the window is set up with: fonts and the glyphs the texts need, the icon, and the graphics-device request.
#include <array>
#include <thread>

#include "ui/device_request.h"
#include "ui/embedded.h"
#include "ui/icon.h"
#include "ui/test_harness.h"

namespace uitest {
namespace {

TEST(Fonts, HackGoesSecondIntoTheProportionalFamily) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{"DejaVu Sans"}, {"DejaVu Sans", "Hack"}},
      {{"Primary", "Emoji", "Icons"}, {"Primary", "Hack", "Emoji", "Icons"}},
      {{}, {"Hack"}},
  };
  for (const Case& c : cases) {
    FontDefinitions fonts = default_font_definitions();
    const auto monospace = fonts.monospace;
    fonts.proportional = c.before;
    insert_hack_into_proportional(fonts);
    EXPECT_EQ(fonts.proportional, c.after);
    EXPECT_EQ(fonts.monospace, monospace);  // left as it was
  }
  const FontDefinitions defaults = default_font_definitions();
  EXPECT_EQ(defaults.proportional, std::vector<std::string>{"DejaVu Sans"});
  EXPECT_EQ(defaults.monospace.front(), "Hack");
}

TEST(Fonts, EveryFontHasTheGlyphsOfTheTexts) {
  Headless ui;
  // Curly quotes, ellipsis, middle dot, arrow, and a right single quote as in "Ana’s iPhone".
  constexpr std::array<ImWchar, 6> needed = {0x201C, 0x201D, 0x2026, 0x00B7, 0x2192, 0x2019};
  for (ImFont* font : {fonts().body, fonts().heading, fonts().monospace}) {
    ASSERT_NE(font, nullptr);
    for (ImWchar c : needed) {
      const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
      ASSERT_NE(glyph, nullptr) << std::hex << c;
      EXPECT_TRUE(glyph->Visible) << std::hex << c;
    }
  }
  // The large code font shows the six digits of a pairing code and nothing else.
  ASSERT_NE(fonts().code, nullptr);
  for (ImWchar c = '0'; c <= '9'; ++c) {
    const ImFontGlyph* glyph = fonts().code->FindGlyphNoFallback(c);
    ASSERT_NE(glyph, nullptr) << static_cast<char>(c);
    EXPECT_TRUE(glyph->Visible) << static_cast<char>(c);
  }
  EXPECT_FLOAT_EQ(ImGui::GetStyle().ItemSpacing.x, 8.0f);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().ItemSpacing.y, 6.0f);
}

TEST(Fonts, GoWithTheContextTheyWereBuiltIn) {
  { Headless built; }
  // A context that has not built its own fonts draws with the toolkit's default one, not with the fonts of an
  // atlas that is gone.
  ImGuiContext* later = ImGui::CreateContext();
  EXPECT_EQ(fonts().body, nullptr);
  EXPECT_EQ(fonts().heading, nullptr);
  EXPECT_EQ(fonts().monospace, nullptr);
  EXPECT_EQ(fonts().code, nullptr);
  ImGui::DestroyContext(later);
}

TEST(Fonts, AreBuiltWithoutAContextAndNarrowedForASmallDevice) {
  // As the window builds them: on another thread, before any context exists.
  ImFontAtlas atlas;
  Fonts built;
  std::thread([&] { built = build_fonts(atlas); }).join();
  EXPECT_EQ(atlas.TexWidth, 2048);
  fit_fonts(atlas, 8192);
  EXPECT_EQ(atlas.TexWidth, 2048);  // a device holding more changes nothing
  fit_fonts(atlas, 512);
  EXPECT_EQ(atlas.TexWidth, 512);
  EXPECT_LE(atlas.TexHeight, 512);

  ImGuiContext* context = ImGui::CreateContext(&atlas);
  use_fonts(built);
  EXPECT_EQ(ImGui::GetIO().FontDefault, fonts().body);
  for (ImFont* font : {fonts().body, fonts().heading, fonts().monospace, fonts().code}) {
    ASSERT_NE(font, nullptr);
    EXPECT_NE(font->FindGlyphNoFallback('7'), nullptr);
  }
  ImGui::DestroyContext(context);
  EXPECT_EQ(fonts().body, nullptr);
}

TEST(Icon, TheBuiltInIconComesAtTheSizesWindowManagersShow) {
  std::vector<int> sizes;
  for (const auto png : embedded::icon_pngs()) {
    const auto icon = decode_png(png);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, icon->height);
    EXPECT_EQ(icon->pixels.size(), static_cast<std::size_t>(icon->width) * icon->height * 4u);
    sizes.push_back(icon->width);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128, 256}));
  EXPECT_EQ(decode_icons(embedded::icon_pngs()).size(), sizes.size());
}

TEST(IconDeathTest, AnIconThatDoesNotDecodeStopsTheProgram) {
  const std::vector<unsigned char> garbage(64, 0x5a);
  const std::span<const unsigned char> pngs[] = {embedded::icon_pngs().front(), garbage};
  EXPECT_DEATH(decode_icons(pngs), "bad icon data");
}

TEST(Icon, BytesThatAreNotAPngAreRefused) {
  const auto png = embedded::icon_pngs().back();
  const std::vector<unsigned char> truncated(png.begin(), png.begin() + 100);
  const std::vector<unsigned char> garbage(4096, 0x5a);
  // A valid image of another format is no icon either.
  const std::vector<unsigned char> bitmap = {
      'B', 'M', 0x3a, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 0x28, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0,    0x18,
      0,   0,   0,    0, 0, 4, 0, 0, 0, 0, 0,    0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0};
  for (const auto& bytes : {truncated, garbage, bitmap, std::vector<unsigned char>{}}) {
    EXPECT_FALSE(decode_png(bytes));
  }
}

TEST(DeviceRequest, NeverAsksMoreThanTheAdapterOffers) {
  const DeviceLimits defaults = default_device_request().required_limits;
  // A small adapter: every maximum below the default, a coarser alignment.
  const DeviceLimits small{
      .max_texture_dimension_2d = 2048,
      .max_texture_image_units = 8,
      .max_vertex_attributes = 8,
      .max_uniform_block_size = 16384,
      .max_viewport_width = 4096,
      .max_viewport_height = 2048,
      .min_uniform_buffer_offset_alignment = 1024,
  };
  const DeviceRequest limited = limit_device_request(small);
  EXPECT_EQ(limited.required_limits, small);
  // A large adapter: the default request stays.
  DeviceLimits large = defaults;
  large.max_texture_dimension_2d *= 2;
  large.max_uniform_block_size *= 4;
  large.min_uniform_buffer_offset_alignment = 4;
  EXPECT_EQ(limit_device_request(large), default_device_request());
  // Mixed: each limit on its own.
  DeviceLimits mixed = large;
  mixed.max_viewport_height = 1000;
  const DeviceRequest request = limit_device_request(mixed);
  EXPECT_EQ(request.required_limits.max_viewport_height, 1000);
  EXPECT_EQ(request.required_limits.max_viewport_width, defaults.max_viewport_width);
  EXPECT_EQ(request.gl_major, 3);
  EXPECT_EQ(request.gl_minor, 3);
  EXPECT_TRUE(request.core_profile);
}

}  // namespace
}  // namespace uitest
