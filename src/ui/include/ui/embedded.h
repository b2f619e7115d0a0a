// Files built into the program at build time (fonts from the installed packages, the window icon).
#pragma once

#include <span>

namespace tallowick::ui::embedded {

std::span<const unsigned char> dejavu_sans();
std::span<const unsigned char> hack_regular();
std::span<const unsigned char> icon_png();

}  // namespace tallowick::ui::embedded
