// Passing a failure on with error_of.
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/core/error_of.h"

namespace {

using platform::core::error_of;

// The function the forward is written in: its value type differs from that of the result it passes on.
std::expected<std::string, std::unique_ptr<int>> forward(std::expected<void, std::unique_ptr<int>> step) {
  if (!step) return error_of(step);
  return "done";
}

TEST(ErrorOf, MovesTheErrorIntoAResultOfAnotherValueType) {
  auto passed = forward(std::unexpected(std::make_unique<int>(7)));
  ASSERT_FALSE(passed.has_value());
  ASSERT_NE(passed.error(), nullptr);
  EXPECT_EQ(*passed.error(), 7);
  EXPECT_EQ(forward({}), "done");
}

}  // namespace
