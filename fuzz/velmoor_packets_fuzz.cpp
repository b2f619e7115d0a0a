// Every packet parser of the TCP/IP stack on any bytes, and parse and emit as inverses: what a parser made of
// the input, emitted and parsed again, gives the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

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
  const auto outcome = ipv6_parse(bytes);
  if (const auto* packet = std::get_if<Ipv6Packet>(&outcome)) {
    if (ipv6_parse(ipv6_emit(*packet)) != outcome) std::abort();
  }
  if (const auto segment = tcp_parse(bytes)) {
    if (tcp_parse(tcp_emit(*segment)) != segment) std::abort();
    (void)window_scale_option(segment->options);
  }
  if (const auto datagram = udp_parse(bytes)) {
    if (udp_parse(udp_emit(*datagram)) != datagram) std::abort();
  }
  (void)window_scale_option(bytes);
  return 0;
}
