// Property lists as they may appear in the log: the values of keys that hold secrets (private keys, the escrow
// bag, whole pair records) are replaced, at any depth, so that no part of them reaches a log line.
#pragma once

#include "platform/plist/value.h"

namespace quorlet {

platform::plist::Value redacted_for_log(const platform::plist::Value& value);
platform::plist::Dictionary redacted_for_log(const platform::plist::Dictionary& dictionary);

}  // namespace quorlet
