/*
 * Drains the calling thread's OpenSSL error queue, oldest first, into one text, so these errors
 * cannot leak into a later report.
 */
#include "quorlet/openssl_handles.h"

#include <openssl/err.h>

namespace quorlet::openssl {

std::string take_error_text() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("unknown OpenSSL error") : text;
}

}  // namespace quorlet::openssl
