#include "platform/plist/value.h"

#include <gtest/gtest.h>

namespace {

TEST(PlistDictionary, KeepsInsertionOrderAndReplacesInPlace) {
  plist::Dictionary d{{"b", 1}, {"a", "x"}};
  d.insert("c", true);
  d.insert("b", 2);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(d.find("b")->as_i64(), 2);
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.contains("a"));
}

TEST(PlistValue, IntegerKindsConvertOnlyWhenInRange) {
  EXPECT_EQ(plist::Value(std::uint64_t{18446744073709551615ull}).as_i64(), std::nullopt);
  EXPECT_EQ(plist::Value(std::int64_t{-1}).as_u64(), std::nullopt);
  EXPECT_EQ(plist::Value(std::uint64_t{5}).as_i64(), 5);
  EXPECT_NE(plist::Value(std::int64_t{5}), plist::Value(std::uint64_t{5}));
}

}  // namespace
