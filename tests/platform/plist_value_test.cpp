#include "platform/plist/value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PlistDictionary, KeepsInsertionOrderAndReplacesInPlace) {
  platform::plist::Dictionary d{{"b", 1}, {"a", "x"}};
  d.insert("c", true);
  d.insert("b", 2);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(d.find("b")->as_i64(), 2);
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.contains("a"));
}

// Large dictionaries look keys up through an index; it must follow replacements and removals.
TEST(PlistDictionary, LargeDictionariesFindReplaceAndEraseLikeSmallOnes) {
  platform::plist::Dictionary d;
  for (int i = 0; i < 100; ++i) d.insert("k" + std::to_string(i), i);
  d.insert("k50", "replaced");
  EXPECT_EQ(d.size(), 100u);
  EXPECT_EQ(*d.find("k50")->as_string(), "replaced");
  EXPECT_EQ(std::next(d.begin(), 50)->first, "k50");
  for (int i = 0; i < 90; ++i) EXPECT_TRUE(d.erase("k" + std::to_string(i)));
  EXPECT_FALSE(d.erase("k5"));
  EXPECT_EQ(d.size(), 10u);
  for (int i = 90; i < 100; ++i) EXPECT_EQ(d.find("k" + std::to_string(i))->as_i64(), i);
  EXPECT_EQ(d.find("k50"), nullptr);
  d.insert("k95", -1);
  d.insert("new", true);
  platform::plist::Dictionary small;
  for (int i = 90; i < 100; ++i) small.insert("k" + std::to_string(i), i == 95 ? -1 : i);
  small.insert("new", true);
  EXPECT_EQ(d, small);
}

// A copy gets an index of its own, and room reserved before a map is large enough for one is indexed at once.
TEST(PlistDictionary, CopiesAndReservedDictionariesFindEveryKey) {
  platform::plist::Dictionary original;
  for (int i = 0; i < 40; ++i) original.insert("k" + std::to_string(i), i);
  platform::plist::Dictionary copy = original;
  original.insert("k3", "changed");
  EXPECT_EQ(copy.find("k3")->as_i64(), 3);
  copy = original;
  EXPECT_EQ(*copy.find("k3")->as_string(), "changed");
  platform::plist::Dictionary reserved;
  reserved.reserve(1000);
  for (int i = 0; i < 5; ++i) reserved.insert("r" + std::to_string(i), i);
  reserved.insert("r2", -2);
  EXPECT_EQ(reserved.size(), 5u);
  EXPECT_EQ(reserved.find("r2")->as_i64(), -2);
  EXPECT_EQ(std::next(reserved.begin(), 2)->first, "r2");
}

// The index grows many times over while keys arrive, with and without room reserved for some of them first, and
// still finds every key, replaces in place and tells an absent key (which may share a hash slot) from a present one.
TEST(PlistDictionary, AnIndexThatGrewFindsEveryKey) {
  for (std::size_t reserved : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE(reserved);
    platform::plist::Dictionary d;
    d.reserve(reserved);
    constexpr int kKeys = 200'000;
    for (int i = 0; i < kKeys; ++i) d.insert("key" + std::to_string(i), i);
    d.insert("key77", "replaced");
    ASSERT_EQ(d.size(), std::size_t{kKeys});
    for (int i = 0; i < kKeys; ++i) {
      const auto* value = d.find("key" + std::to_string(i));
      ASSERT_NE(value, nullptr) << i;
      if (i != 77) {
        ASSERT_EQ(value->as_i64(), i);
      }
    }
    EXPECT_EQ(*d.find("key77")->as_string(), "replaced");
    EXPECT_EQ(std::next(d.begin(), 77)->first, "key77");
    for (int i = kKeys; i < 2 * kKeys; ++i) ASSERT_FALSE(d.contains("key" + std::to_string(i))) << i;
    EXPECT_FALSE(d.contains(""));
  }
}

// try_add adds a key once, with or without its hash computed ahead, and leaves the map and the key as they were
// when the key is present, below and above the size from which the index is used.
TEST(PlistDictionary, TryAddAddsOnlyAbsentKeys) {
  using platform::plist::Dictionary;
  for (int size : {4, 100}) {
    SCOPED_TRACE(size);
    Dictionary d;
    for (int i = 0; i < size; ++i) {
      std::string key = "k" + std::to_string(i);
      const Dictionary::KeyHash hash(key);
      d.prefetch(hash);
      platform::plist::Value* added = i % 2 ? d.try_add(std::move(key), hash) : d.try_add(std::move(key));
      ASSERT_NE(added, nullptr);
      *added = i;
    }
    std::string again = "k3";
    EXPECT_EQ(d.try_add(std::move(again), Dictionary::KeyHash("k3")), nullptr);
    EXPECT_EQ(again, "k3");
    std::string other = "k1";
    EXPECT_EQ(d.try_add(std::move(other)), nullptr);
    EXPECT_EQ(other, "k1");
    ASSERT_EQ(d.size(), static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) EXPECT_EQ(d.find("k" + std::to_string(i))->as_i64(), i);
  }
}

TEST(PlistValue, IntegerKindsConvertOnlyWhenInRange) {
  EXPECT_EQ(platform::plist::Value(std::uint64_t{18446744073709551615ull}).as_i64(), std::nullopt);
  EXPECT_EQ(platform::plist::Value(std::int64_t{-1}).as_u64(), std::nullopt);
  EXPECT_EQ(platform::plist::Value(std::uint64_t{5}).as_i64(), 5);
  EXPECT_NE(platform::plist::Value(std::int64_t{5}), platform::plist::Value(std::uint64_t{5}));
}

}  // namespace
