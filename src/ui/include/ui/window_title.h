// The window's title, which carries the program's version as the build states it.
#pragma once

#include <string_view>

namespace tallowick::ui {

inline constexpr std::string_view window_title = "tallowick v" TALLOWICK_VERSION;

}  // namespace tallowick::ui
