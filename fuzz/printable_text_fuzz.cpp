// Text a device sends, on each way it is made fit to show: an excerpt of any bound, a device's error words, a name
// or value for the window, a console line and a window log entry. What comes out is valid UTF-8 without the
// control characters its reader would act on, keeps within its bound, is cut between characters, and is the
// input itself when that was already fit to show.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/device_map.h"
#include "device_text.h"
#include "fit_to_show.h"
#include "logging/log_buffer.h"
#include "platform/log/bounded_text.h"
#include "platform/log/console.h"
#include "platform/text/printable.h"
#include "platform/text/utf8.h"

namespace {

constexpr std::string_view kCut = "...";

void require(bool holds) {
  if (!holds) std::abort();
}

// An excerpt of at most `max_bytes` of `input`, marked when it was cut.
void check_excerpt(std::string_view input, std::size_t max_bytes, const std::string& shown) {
  require(fit_to_show(shown));
  const bool cut = shown.size() > max_bytes || (input.size() > max_bytes && shown.ends_with(kCut));
  const std::string_view kept = cut ? std::string_view(shown).substr(0, shown.size() - kCut.size()) : shown;
  require(kept.size() <= max_bytes);
  if (!fit_to_show(input)) return;
  if (input.size() <= max_bytes) {
    require(shown == input);
  } else {
    // Only a character the bound would split is left out.
    require(cut && input.starts_with(kept) && kept.size() + 3 >= max_bytes);
  }
}

void check_console(std::string_view input) {
  const auto when = std::chrono::system_clock::time_point{};
  const std::string line = platform::log::console_line(when, platform::log::Level::Warn, "device", input, false);
  require(platform::text::is_valid_utf8(line) && !has_controls(line, "\n\t"));
  const bool whole = input.size() <= platform::log::kMaxMessageBytes;
  if (whole && platform::text::is_valid_utf8(input) && !has_controls(input, "\n\t")) require(line.ends_with(input));
  const std::string coloured = platform::log::console_line(when, platform::log::Level::Warn, "device", input, true);
  require(platform::text::is_valid_utf8(coloured));
}

void check_log_entry(std::string_view input) {
  tallowick::logging::LogBuffer buffer;
  buffer.push({platform::log::Level::Info, "device", std::string(input)});
  const std::string message = buffer.snapshot().at(0).message;
  constexpr std::size_t kMax = tallowick::logging::LogBuffer::max_message_bytes;
  if (input.size() <= kMax) {
    require(message == input);
    return;
  }
  const std::string_view kept = std::string_view(message).substr(0, message.rfind("... ("));
  const std::string note = "... (" + std::to_string(input.size() - kept.size()) + " more bytes not kept)";
  require(message.ends_with(note) && kept.size() <= kMax && kept.size() + 3 >= kMax && input.starts_with(kept));
  if (platform::text::is_valid_utf8(input)) require(platform::text::is_valid_utf8(kept));
}

}  // namespace

// Input: two bytes for the bound of an excerpt, then the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_bytes = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (size + 8);
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  check_excerpt(input, max_bytes, platform::text::printable_excerpt(input, max_bytes));
  check_excerpt(input, quorlet::kMaxDeviceErrorText, quorlet::device_text(input));
  check_excerpt(input, tallowick::backend::device_map::kMaxShownText,
                tallowick::backend::device_map::shown_text(input));
  check_console(input);
  check_log_entry(input);
  return 0;
}
