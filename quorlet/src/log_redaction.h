// Property lists as they may appear in the log: the values of keys that hold secrets (private keys, the escrow
// bag, whole pair records) are replaced, at any depth, so that no part of them reaches a log line.
#pragma once

#include "platform/plist/value.h"

namespace quorlet {

plist::Value redacted_for_log(const plist::Value& value);
plist::Dictionary redacted_for_log(const plist::Dictionary& dictionary);

}  // namespace quorlet
