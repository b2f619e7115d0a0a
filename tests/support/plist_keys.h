// The keys of a property-list dictionary in their stored order, for checking the order a message was built in.
#pragma once

#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace testsupport {

inline std::vector<std::string> keys(const platform::plist::Dictionary& dict) {
  std::vector<std::string> out;
  for (const auto& [key, value] : dict) out.push_back(key);
  return out;
}

}  // namespace testsupport
