/*
 * Collects pieces until one overflows, keeps that one's fitting prefix and ignores the rest.
 */
#include "platform/log/bounded_text.h"

#include <fmt/format.h>

#include "platform/text/printable.h"

namespace platform::log {

BoundedText& BoundedText::operator+=(std::string_view piece) {
  if (cut_) return *this;
  if (piece.size() <= room()) {
    text_ += piece;
    return *this;
  }
  text_ += platform::text::whole_characters_prefix(piece, room());
  cut_ = true;
  return *this;
}

std::string BoundedText::take() && {
  // The marker is added beyond max_bytes_, so the result can exceed the bound.
  if (cut_) text_ += fmt::format("... (cut at {} bytes)", max_bytes_);
  return std::move(text_);
}

}  // namespace platform::log
