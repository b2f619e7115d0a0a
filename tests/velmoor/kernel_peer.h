// The Linux kernel's TCP as the stack's peer: a network namespace made for the test, a TUN device in it with the
// peer's address, echo, sink and source servers on kernel sockets there, and a relay between the stack's
// transport and the TUN device that drops, duplicates and reorders packets at seeded rates and keeps a capture.
// Needs root; available() says why not.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "velmoor/packet_faults.h"

namespace velmoor_test {

inline constexpr std::uint16_t kEchoPort = 7;
inline constexpr std::uint16_t kSinkPort = 9;     // reads an 8-byte count, then that many bytes; answers "done"
inline constexpr std::uint16_t kSourcePort = 19;  // reads an 8-byte count, then sends that many pattern bytes
inline constexpr std::uint16_t kClosedPort = 4444;

// Byte i of every test stream.
inline std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7 + (i >> 13)) & 0xFF); }

inline std::optional<std::string> root_unavailable() {
  if (auto reason = testsupport::netns_unavailable_reason(); !reason.empty()) return reason;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return std::nullopt;
}

namespace detail {

inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Runs `body` on a thread that has entered the namespace, so the sockets and devices it makes live there.
template <class F>
auto in_namespace(const std::string& name, F body) {
  std::optional<decltype(body())> result;
  std::exception_ptr failure;
  std::thread([&] {
    try {
      const int ns = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter namespace " + name);
      ::close(ns);
      result.emplace(body());
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return *result;
}

inline bool read_exact(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    const auto got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

inline bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const auto put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The 8-byte big-endian count that opens a sink or source session.
inline std::vector<std::uint8_t> count_bytes(std::uint64_t n) {
  std::vector<std::uint8_t> bytes;
  platform::bytes::append_be<std::uint64_t>(bytes, n);
  return bytes;
}

inline std::uint64_t read_count(int fd) {
  std::uint8_t bytes[8];
  if (!read_exact(fd, bytes, 8)) return 0;
  return platform::bytes::load_be<std::uint64_t>(bytes, 0).value();
}

// Raw-IP capture (link type 101) of what the relay passed on, for tshark -r.
class Capture {
 public:
  explicit Capture(const std::filesystem::path& path) : out_(path, std::ios::binary) {
    const std::uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
    out_.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  void write(const std::uint8_t* packet, std::size_t length) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    const std::uint32_t record[] = {static_cast<std::uint32_t>(micros / 1000000),
                                    static_cast<std::uint32_t>(micros % 1000000), static_cast<std::uint32_t>(length),
                                    static_cast<std::uint32_t>(length)};
    std::lock_guard guard(mutex_);
    out_.write(reinterpret_cast<const char*>(record), sizeof record);
    out_.write(reinterpret_cast<const char*>(packet), static_cast<std::streamsize>(length));
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

}  // namespace detail

// The namespace, its TUN device (address 10.7.0.2/24, the stack being 10.7.0.1) and its servers. Everything is
// removed by the destructor, whatever the outcome.
class KernelPeer {
 public:
  // `address` is the TUN device's address in the namespace.
  explicit KernelPeer(int mtu, const std::string& address = "10.7.0.2/24")
      : name_(testsupport::owned_netns_name("velmoor", std::to_string(counter()++))) {
    testsupport::remove_orphaned_netns("velmoor");
    detail::run("ip netns add " + name_);
    try {
      tun_ = detail::in_namespace(name_, [] {
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open /dev/net/tun");
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "vtun0", IFNAMSIZ - 1);
        if (::ioctl(fd, TUNSETIFF, &request) != 0) throw std::runtime_error("TUNSETIFF failed");
        return fd;
      });
      const std::string in = "ip -n " + name_ + " ";
      detail::run(in + "link set lo up");
      detail::run(in + "link set vtun0 mtu " + std::to_string(mtu));
      detail::run(in + "addr add " + address + " dev vtun0");
      detail::run(in + "link set vtun0 up");
      // The device's default queues (500 packets, and fq_codel dropping what waits a few milliseconds) lose packets
      // while the relay is busy; the stack keeps no out-of-order data, so each such loss would cost a
      // retransmission timeout. Losses come from the relay only.
      detail::run(in + "link set vtun0 txqueuelen 20000");
      detail::run("tc -n " + name_ + " qdisc replace dev vtun0 root pfifo limit 20000");
      echo_ = listen(kEchoPort);
      sink_ = listen(kSinkPort);
      source_ = listen(kSourcePort);
    } catch (...) {
      teardown();
      throw;
    }
    serve(echo_, [](int fd) {
      std::vector<std::uint8_t> buffer(1 << 16);
      for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0 || !detail::write_all(fd, buffer.data(), static_cast<std::size_t>(n))) return;
      }
    });
    serve(sink_, [](int fd) {
      std::uint64_t left = detail::read_count(fd);
      std::vector<std::uint8_t> buffer(1 << 16);
      while (left > 0) {
        const auto n = ::read(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
        if (n <= 0) return;
        left -= static_cast<std::uint64_t>(n);
      }
      detail::write_all(fd, "done", 4);
    });
    serve(source_, [](int fd) {
      const std::uint64_t total = detail::read_count(fd);
      std::vector<std::uint8_t> buffer(1 << 16);
      for (std::uint64_t sent = 0; sent < total;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(total - sent, buffer.size()));
        for (std::size_t i = 0; i < n; ++i) buffer[i] = pattern(sent + i);
        if (!detail::write_all(fd, buffer.data(), n)) return;
        sent += n;
      }
      std::uint8_t byte;
      (void)::read(fd, &byte, 1);  // the stack closes first
    });
  }
  KernelPeer(const KernelPeer&) = delete;
  KernelPeer& operator=(const KernelPeer&) = delete;
  ~KernelPeer() { teardown(); }

  int tun() const { return tun_; }
  const std::string& name() const { return name_; }

  // Runs `body` inside the namespace on a thread of its own and returns what it returns.
  template <class F>
  auto inside(F body) {
    return detail::in_namespace(name_, std::move(body));
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }

  int listen(std::uint16_t port) {
    return detail::in_namespace(name_, [port] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
      return fd;
    });
  }

  void serve(int listener, std::function<void(int)> session) {
    threads_.emplace_back([this, listener, session] {
      while (!stopping_) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard guard(mutex_);
        sessions_.push_back(fd);
        threads_.emplace_back([fd, session] { session(fd); });
      }
    });
  }

  void teardown() {
    stopping_ = true;
    {
      std::lock_guard guard(mutex_);
      for (int fd : sessions_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::size_t i = 0;; ++i) {
      std::thread thread;
      {
        std::lock_guard guard(mutex_);
        if (i >= threads_.size()) break;
        thread = std::move(threads_[i]);
      }
      if (thread.joinable()) thread.join();
    }
    for (int fd : sessions_) ::close(fd);
    for (int fd : {echo_, sink_, source_, tun_})
      if (fd >= 0) ::close(fd);
    std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
  }

  std::string name_;
  int tun_ = -1;
  int echo_ = -1;
  int sink_ = -1;
  int source_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<int> sessions_;
};

// Moves packets between a byte stream of packets back to back (the stack's transport) and a TUN device (one packet
// per read and write), through the faults. With `stream_is_tun` the first side is a TUN device as well, which
// joins two kernels' stacks by the same path.
class Relay {
 public:
  Relay(int stream, int tun, Faults faults, std::optional<std::filesystem::path> capture = std::nullopt,
        bool stream_is_tun = false)
      : stream_(stream), tun_(tun), faults_(faults), stream_is_tun_(stream_is_tun) {
    if (capture) capture_.emplace(*capture);
    threads_.emplace_back([this] { stream_to_tun(); });
    threads_.emplace_back([this] { tun_to_stream(); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() { stop(); }

  void stop() {
    stopping_ = true;
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    if (stream_ >= 0 && !stream_is_tun_) ::close(stream_);
    stream_ = -1;
  }

  std::uint64_t dropped() const { return dropped_; }

 private:
  void stream_to_tun() {
    Shaper shaper(faults_, 0);
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> chunk(1 << 17);
    while (!stopping_) {
      pollfd p{stream_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto n = ::read(stream_, chunk.data(), chunk.size());
      if (n <= 0) return;
      if (stream_is_tun_ && chunk[0] >> 4 != 4) continue;
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
      std::size_t at = 0;
      while (buffer.size() - at >= 20) {
        const std::size_t length =
            velmoor::packets::load_be<std::uint16_t>(buffer, at + velmoor::packets::ipv4_field::kTotalLength).value();
        if (length < 20) return;  // the stack sent something that is not IPv4
        if (buffer.size() - at < length) break;
        std::vector<std::uint8_t> packet(buffer.begin() + static_cast<long>(at),
                                         buffer.begin() + static_cast<long>(at + length));
        at += length;
        shaper.pass(std::move(packet), dropped_, [this](const std::vector<std::uint8_t>& out) {
          if (capture_) capture_->write(out.data(), out.size());
          (void)::write(tun_, out.data(), out.size());
        });
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
    }
  }

  void tun_to_stream() {
    Shaper shaper(faults_, 1);
    std::vector<std::uint8_t> packet(1 << 16);
    // Packets already waiting on the TUN device go to the stream in one write, as a tunnel's stream carries them.
    std::vector<std::uint8_t> batch;
    while (!stopping_) {
      pollfd p{tun_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      batch.clear();
      do {
        const auto n = ::read(tun_, packet.data(), packet.size());
        if (n <= 0) break;
        if (packet[0] >> 4 != 4) continue;  // the kernel's IPv6 router solicitations and the like
        shaper.pass(std::vector<std::uint8_t>(packet.begin(), packet.begin() + n), dropped_,
                    [this, &batch](const std::vector<std::uint8_t>& out) {
                      if (capture_) capture_->write(out.data(), out.size());
                      if (stream_is_tun_) {
                        (void)::write(stream_, out.data(), out.size());
                      } else {
                        batch.insert(batch.end(), out.begin(), out.end());
                      }
                    });
      } while (batch.size() < (1 << 18) && ::poll(&p, 1, 0) > 0);
      if (!batch.empty()) detail::write_all(stream_, batch.data(), batch.size());
    }
  }

  int stream_;
  int tun_;
  Faults faults_;
  bool stream_is_tun_;
  std::optional<detail::Capture> capture_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::vector<std::thread> threads_;
};

}  // namespace velmoor_test
