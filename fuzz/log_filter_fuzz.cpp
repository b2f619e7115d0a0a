// Log directives come from the user's environment: any text must parse or be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/log/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto filter = platform::log::Filter::parse(text)) {
    for (auto level : {platform::log::Level::Error, platform::log::Level::Trace}) {
      (void)filter->enabled(level, "quorlet::services::lockdown");
      (void)filter->enabled(level, text);
    }
  }
  return 0;
}
