// TLV8 records as a peer sends them: whatever decodes must encode back to the same bytes (a trailing odd byte
// excepted), and the pair-setup checks must run on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quorlet/remote_pairing/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlet::remote_pairing;
  const std::span<const std::uint8_t> input(data, size);
  const auto entries = deserialize_tlv8(input);
  if (!entries) return 0;
  const auto bytes = serialize_tlv8(*entries);
  if (bytes.size() != size && bytes.size() + 1 != size) std::abort();
  if (!std::equal(bytes.begin(), bytes.end(), input.begin())) std::abort();
  (void)debug(*entries);
  (void)check_pair_setup_state(*entries, 1);
  (void)check_pairing_error(*entries);
  (void)parse_pair_record_response(*entries);
  return 0;
}
