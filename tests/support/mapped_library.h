// Whether a shared library is mapped into this process, for tests of what the program loads only when needed.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace testsupport {

inline bool library_mapped(std::string_view file_name) {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), {});
  return text.find(file_name) != std::string::npos;
}

}  // namespace testsupport
