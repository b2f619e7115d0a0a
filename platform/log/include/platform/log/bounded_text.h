// The bound on a log message that shows what a device or peer sent, and the builder that keeps to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::log {

// The most of a message the console writes, and the most a debug form of device data holds. Devices may send
// messages of tens of megabytes, which would otherwise become console lines of that size; ordinary property lists,
// XPC messages and records are far smaller and come out whole.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// Text built piece by piece that keeps at most `max_bytes` bytes, cut between characters. Once a piece did not fit,
// later pieces are dropped and `full` holds, so that a caller walking a large value can stop there: building the
// text then costs time and memory for the bound, not for the value.
class BoundedText {
 public:
  explicit BoundedText(std::size_t max_bytes = kMaxMessageBytes) : max_bytes_(max_bytes) {}

  BoundedText& operator+=(std::string_view piece);
  BoundedText& operator+=(char c) { return *this += std::string_view(&c, 1); }

  // Whether something was left out.
  bool full() const noexcept { return cut_; }
  // Bytes that still fit.
  std::size_t room() const noexcept { return max_bytes_ - text_.size(); }

  // The text; when something was left out it ends in "... (cut at N bytes)".
  std::string take() &&;

 private:
  std::string text_;
  std::size_t max_bytes_;
  bool cut_ = false;
};

}  // namespace platform::log
