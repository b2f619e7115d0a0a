// Every packet parser of the TCP/IP stack on any bytes, and parse and emit as inverses: what a parser made of
// the input, emitted and parsed again, gives the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "velmoor/packets/ipv4.h"
#include "velmoor/packets/ipv6.h"
#include "velmoor/packets/tcp.h"
#include "velmoor/packets/udp.h"

using namespace velmoor::packets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  if (const auto packet = ipv4_parse(bytes)) {
    if (ipv4_parse(ipv4_emit(*packet)) != packet) std::abort();
  }
  if (const auto packet = ipv6_parse(bytes)) {
    if (ipv6_parse(ipv6_emit(*packet)) != packet) std::abort();
  }
  if (const auto segment = tcp_parse(bytes)) {
    if (tcp_parse(tcp_emit(*segment)) != segment) std::abort();
  }
  if (const auto datagram = udp_parse(bytes)) {
    if (udp_parse(udp_emit(*datagram)) != datagram) std::abort();
  }
  // Options as read, once written, read back the same, unless they are more than a header holds.
  const auto options = tcp_options_parse(bytes);
  try {
    if (tcp_options_parse(tcp_options_emit(options)) != options) std::abort();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
