/*
 * Builds multicast-DNS responses byte by byte and sends them from a socket that lives in the
 * network namespace of the pair's device end. The put functions append to one growing vector,
 * numbers high byte first, and flood_announcement strings them together into a packet. Building
 * needs no socket: a caller can pass the address of an MdnsFlood into flood_announcement and give
 * the result to send as often as it likes.
 */
#include "support/mdns_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace testsupport {

namespace {

// Writes each label as a length byte and its text, then a zero: "flood.local" becomes 5 "flood" 5
// "local" 0, 13 bytes. Labels must stay within 63 bytes, since the length byte's top two bits have
// another meaning in DNS.
void put_name(std::vector<std::uint8_t>& out, const std::string& dotted) {
  std::size_t start = 0;
  while (start < dotted.size()) {
    auto end = dotted.find('.', start);
    if (end == std::string::npos) end = dotted.size();
    out.push_back(static_cast<std::uint8_t>(end - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(end));
    start = end + 1;
  }
  out.push_back(0);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

// One resource record of class IN, with the cache-flush bit when `flush`; `rdata` writes its data.
template <class F>
void put_record(std::vector<std::uint8_t>& out, const std::string& name, std::uint16_t type, bool flush,
                std::uint32_t ttl, F rdata) {
  put_name(out, name);
  put16(out, type);
  put16(out, flush ? 0x8001 : 0x0001);
  put32(out, ttl);
  // The length is known only after `rdata` has run, so two zero bytes hold its place and are
  // overwritten afterwards. An index is kept because appending may move the buffer; `rdata` must
  // only append.
  const auto length_at = out.size();
  put16(out, 0);
  rdata(out);
  const auto length = out.size() - length_at - 2;
  out[length_at] = static_cast<std::uint8_t>(length >> 8);
  out[length_at + 1] = static_cast<std::uint8_t>(length);
}

constexpr std::uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33;

}  // namespace

std::vector<std::uint8_t> flood_announcement(std::uint32_t first, std::uint32_t count, std::uint32_t ttl,
                                             std::uint32_t address, std::uint32_t serial) {
  const std::string type = "_remotepairing-manual-pairing._tcp.local";
  std::vector<std::uint8_t> out;
  put16(out, 0);       // id
  put16(out, 0x8400);  // an authoritative response
  put16(out, 0);
  // Three records an instance plus the one address record: 100 instances make 301 answers. The
  // field has 16 bits, so `count` can be 21844 at most.
  put16(out, static_cast<std::uint16_t>(count * 3 + 1));
  put16(out, 0);
  put16(out, 0);
  // Names are written in full each time, so an instance takes at least 271 bytes (PTR 107, SRV 84,
  // TXT 80 or more). The size of a UDP datagram thus limits `count` well before the answer field
  // does.
  for (std::uint32_t i = first; i < first + count; ++i) {
    const auto instance = fmt::format("flood{:07}.{}", i, type);
    // No cache-flush bit here: all instances share this record name, and the bit would tell
    // receivers to drop the others.
    put_record(out, type, kTypePtr, false, ttl, [&](auto& o) { put_name(o, instance); });
    put_record(out, instance, kTypeSrv, true, ttl, [&](auto& o) {
      // Priority, weight and port come before the target host.
      put16(o, 0);
      put16(o, 0);
      put16(o, 49152);
      put_name(o, "flood.local");
    });
    put_record(out, instance, kTypeTxt, true, ttl, [&](auto& o) {
      // A new `serial` changes the text, so a repeated announcement carries different data for the
      // same instance.
      const auto text = fmt::format("name=Flood {} {}", i, serial);
      o.push_back(static_cast<std::uint8_t>(text.size()));
      o.insert(o.end(), text.begin(), text.end());
    });
  }
  // A goodbye withdraws the instances but not their host, whose address then keeps 120 seconds.
  put_record(out, "flood.local", kTypeA, true, ttl == 0 ? 120 : ttl, [&](auto& o) { put32(o, address); });
  return out;
}

MdnsFlood::MdnsFlood(const NetnsPair& net) {
  // Made from a thread of its own that moves into the namespace: the socket stays there, the caller stays here.
  std::string failure;
  std::thread([&] {
    const int target = ::open(("/run/netns/" + net.device_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      if (target >= 0) ::close(target);
      // An exception must not leave the thread's function, so the message is carried out and
      // thrown after the join.
      failure = "cannot enter " + net.device_name;
      return;
    }
    ::close(target);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }).join();
  if (!failure.empty()) throw std::runtime_error(failure);
  if (fd_ < 0) throw std::runtime_error("no socket");
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(5353);  // responses from another port are not taken as multicast DNS
  ::inet_pton(AF_INET, net.device_ip.c_str(), &local.sin_addr);
  // The destructor does not run when the constructor throws, so the socket is closed by hand here.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind port 5353 at " + net.device_ip);
  }
  address_ = ntohl(local.sin_addr.s_addr);
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr);
  const unsigned char ttl = 255;
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
}

MdnsFlood::~MdnsFlood() { ::close(fd_); }

void MdnsFlood::send(const std::vector<std::uint8_t>& packet) const {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  while (::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) < 0) {
    // Only a full queue of the link's is waited out: any other failure would come back on every try.
    if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "cannot send to the multicast-DNS group");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace testsupport
