#include "backend/error_text.h"

namespace tallowick::backend::error_text {

std::string of(const quorlet::DeviceError& error) {
  std::string text = error.message();
  for (const std::string& cause : error.causes()) {
    // Some errors already show their cause in their own text; it is said once.
    if (text.ends_with(": " + cause)) continue;
    text += ": ";
    text += cause;
  }
  return text;
}

}  // namespace tallowick::backend::error_text
