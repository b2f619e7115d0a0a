// The keyed hash of the dictionaries' index against the standard library's unkeyed string hash it replaced, per
// key of the lengths dictionary keys have, and a whole dictionary of short keys built through the index for scale.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/core/siphash.h"
#include "platform/plist/value.h"

namespace {

// Keys of one length that differ in their last characters, as a device's keys do.
std::vector<std::string> keys_of_length(std::size_t length) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) {
    std::string key = std::to_string(i);
    keys.push_back(std::string(length > key.size() ? length - key.size() : 0, 'k') + key);
  }
  return keys;
}

template <class Hash>
void hash_keys(benchmark::State& state, Hash hash) {
  const auto keys = keys_of_length(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    for (const std::string& key : keys) benchmark::DoNotOptimize(hash(key));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}

void keyed_hash(benchmark::State& state) { hash_keys(state, platform::core::table_hash); }
void standard_hash(benchmark::State& state) { hash_keys(state, std::hash<std::string_view>{}); }
BENCHMARK(keyed_hash)->Arg(4)->Arg(9)->Arg(16)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK(standard_hash)->Arg(4)->Arg(9)->Arg(16)->Arg(32)->Arg(64)->Arg(256);

// A dictionary of n ten-byte keys built with room reserved, as a decoder builds one.
void dictionary_of_short_keys(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back("key" + std::to_string(10'000'000 + i));
  for (auto _ : state) {
    platform::plist::Dictionary d;
    d.reserve(n);
    for (const std::string& key : keys) *d.try_add(std::string(key)) = true;
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(dictionary_of_short_keys)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
