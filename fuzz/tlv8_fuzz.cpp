// TLV8 records as a peer sends them: whatever decodes must encode back to the same bytes (a trailing odd byte
// excepted), entries added to a record keep their items whole, and the pair-setup checks must run on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quorlet/remote_pairing/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlet::remote_pairing;
  const std::span<const std::uint8_t> input(data, size);
  const auto entries = deserialize_tlv8(std::vector<std::uint8_t>(input.begin(), input.end()));
  if (!entries) return 0;
  const auto bytes = serialize_tlv8(*entries);
  if (bytes.size() != size && bytes.size() + 1 != size) std::abort();
  if (!std::equal(bytes.begin(), bytes.end(), input.begin())) std::abort();
  // Every entry added to a copy gives the items twice over; an entry added to the record it views, which then
  // grows, is copied whole.
  TLV8Entries doubled = *entries;
  std::size_t count = 0;
  for (const TLV8Entry entry : *entries) {
    doubled.push_back(entry);
    ++count;
  }
  if (count != entries->size() || doubled.size() != 2 * count) std::abort();
  auto twice = bytes;
  twice.insert(twice.end(), bytes.begin(), bytes.end());
  if (serialize_tlv8(doubled) != twice) std::abort();
  if (!entries->empty()) {
    TLV8Entries grown = *entries;
    grown.push_back(*grown.begin());
    const TLV8Entry first = *entries->begin();
    auto expected = bytes;
    expected.push_back(static_cast<std::uint8_t>(first.tlv_type));
    expected.push_back(static_cast<std::uint8_t>(first.data.size()));
    expected.insert(expected.end(), first.data.begin(), first.data.end());
    if (serialize_tlv8(grown) != expected) std::abort();
  }
  (void)debug(*entries);
  (void)check_pair_setup_state(*entries, 1);
  (void)check_pairing_error(*entries);
  (void)parse_pair_record_response(*entries);
  return 0;
}
