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
  // Every deadline of the device road is a device that went quiet; the user should read that, not only "Timeout".
  if (error.kind() == quorlet::DeviceErrorKind::Timeout) text += ": the device did not answer";
  return text;
}

}  // namespace tallowick::backend::error_text
