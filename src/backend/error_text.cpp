#include "backend/error_text.h"

namespace tallowick::backend::error_text {

std::string of(const quorlet::DeviceError& error) {
  std::string text = error.message();
  for (const std::string& cause : error.causes()) {
    text += ": ";
    text += cause;
  }
  return text;
}

}  // namespace tallowick::backend::error_text
