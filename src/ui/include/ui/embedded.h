// Files built into the program at build time (fonts from the installed packages, the window icon).
#pragma once

#include <span>

namespace tallowick::ui::embedded {

std::span<const unsigned char> dejavu_sans();
std::span<const unsigned char> hack_regular();
// The window icon as PNG files, one for each size window managers show, smallest first.
std::span<const std::span<const unsigned char>> icon_pngs();

}  // namespace tallowick::ui::embedded
