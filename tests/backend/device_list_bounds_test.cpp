// The device list against a multiplexer that lists more devices than any computer has: what the backend takes of
// the list, how many connections it holds at once, and what it tells the log.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/usb.h"
#include "quorlet/usbmuxd/usbmuxd.h"
#include "support/backend_harness.h"
#include "support/devsim.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using platform::plist::Dictionary;
using testsupport::BackendHarness;
using Devices = FrontendEvent::Devices;

std::string udid_of(std::size_t i) { return fmt::format("00008110-{:012}", i); }

// Answers at a Unix socket of its own as a multiplexer that lists `count` USB devices: a Connect to any of them is
// refused and no pair record is kept, each answer `delay` after its request. Counts the connections open at once.
class CrowdedMultiplexer {
 public:
  CrowdedMultiplexer(std::size_t count, std::chrono::milliseconds delay) : count_(count), delay_(delay) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tallowick-crowd-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    const auto path = (dir_ / "usbmuxd").string();
    std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener_, 4096) != 0)
      throw std::runtime_error("cannot listen at " + path);
    thread_ = std::thread([this] { serve(); });
  }
  ~CrowdedMultiplexer() {
    stop_ = true;
    thread_.join();
    for (const auto& [fd, peer] : peers_) ::close(fd);
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  CrowdedMultiplexer(const CrowdedMultiplexer&) = delete;
  CrowdedMultiplexer& operator=(const CrowdedMultiplexer&) = delete;

  std::string address() const { return "UNIX:" + (dir_ / "usbmuxd").string(); }
  std::size_t most_open() const { return most_open_; }
  // Sends an attach notice to every Listen connection.
  void notify() { notify_ = true; }
  // The highest device id that a Connect named.
  std::int64_t highest_connected() const { return highest_connected_; }

 private:
  struct Peer {
    std::vector<std::uint8_t> input;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<std::uint8_t>>> due;  // answers
    bool listening = false;
  };

  Dictionary device_list() const {
    platform::plist::Array list;
    for (std::size_t i = 0; i < count_; ++i) {
      Dictionary properties;
      properties.insert("ConnectionType", "USB");
      properties.insert("SerialNumber", udid_of(i));
      properties.insert("DeviceID", static_cast<std::int64_t>(i + 1));
      Dictionary entry;
      entry.insert("DeviceID", static_cast<std::int64_t>(i + 1));
      entry.insert("MessageType", "Attached");
      entry.insert("Properties", std::move(properties));
      list.emplace_back(std::move(entry));
    }
    Dictionary reply;
    reply.insert("DeviceList", std::move(list));
    return reply;
  }

  static std::vector<std::uint8_t> packet(const Dictionary& payload, std::uint32_t tag) {
    auto made = quorlet::usbmuxd::UsbmuxdPacket::create(payload, 1, 8, tag);
    if (!made) throw std::runtime_error("cannot make a packet");
    return quorlet::usbmuxd::usbmuxd_packet_to_bytes(*made);
  }

  static void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, 100);
        continue;
      }
      if (n <= 0) return;  // the peer went
      at += static_cast<std::size_t>(n);
    }
  }

  // The answers to the whole requests the peer has sent so far.
  void take_requests(int fd, Peer& peer) {
    constexpr std::size_t kHeader = quorlet::usbmuxd::kPacketHeaderSize;
    while (peer.input.size() >= kHeader) {
      std::uint32_t length = 0, tag = 0;
      std::memcpy(&length, peer.input.data(), 4);
      std::memcpy(&tag, peer.input.data() + 12, 4);
      if (peer.input.size() < length) return;
      auto request = quorlet::usbmuxd::decode_packet_payload(
          std::span(peer.input.data() + kHeader, static_cast<std::size_t>(length) - kHeader));
      peer.input.erase(peer.input.begin(), peer.input.begin() + length);
      if (!request) continue;
      const auto* type = request->find("MessageType");
      const std::string kind = type && type->as_string() ? *type->as_string() : "";
      Dictionary answer;
      if (kind == "ListDevices") {
        write_all(fd, packet(device_list(), tag));
        continue;
      }
      if (kind == "Listen") {
        peer.listening = true;
        answer.insert("Number", 0);
        write_all(fd, packet(answer, tag));
        continue;
      }
      if (kind == "Connect") {
        const auto* id = request->find("DeviceID");
        if (id && id->as_i64()) highest_connected_ = std::max(highest_connected_.load(), *id->as_i64());
      }
      answer.insert("Number", kind == "Connect" ? 3 : 2);
      peer.due.emplace_back(std::chrono::steady_clock::now() + delay_, packet(answer, tag));
    }
  }

  // Reads what the peer sent; false once it has gone.
  bool read_from(int fd, Peer& peer) {
    std::uint8_t buffer[4096];
    for (;;) {
      const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return false;
      peer.input.insert(peer.input.end(), buffer, buffer + n);
    }
    take_requests(fd, peer);
    return true;
  }

  void serve() {
    while (!stop_) {
      std::vector<pollfd> watched{{listener_, POLLIN, 0}};
      for (const auto& [fd, peer] : peers_) watched.push_back({fd, POLLIN, 0});
      ::poll(watched.data(), watched.size(), 2);
      // All that wait: a connection in the backlog is open for the one who made it.
      for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
        peers_.emplace(fd, Peer{});
      // Every peer is read, not only those the poll saw: one that closed before it connected again is counted gone.
      for (auto peer = peers_.begin(); peer != peers_.end();) {
        if (read_from(peer->first, peer->second)) {
          ++peer;
        } else {
          ::close(peer->first);
          peer = peers_.erase(peer);
        }
      }
      most_open_ = std::max<std::size_t>(most_open_, peers_.size());
      if (notify_.exchange(false)) {
        Dictionary notice;
        notice.insert("MessageType", "Attached");
        notice.insert("DeviceID", 1);
        Dictionary properties;
        properties.insert("ConnectionType", "USB");
        properties.insert("SerialNumber", udid_of(0));
        properties.insert("DeviceID", 1);
        notice.insert("Properties", std::move(properties));
        for (const auto& [fd, peer] : peers_)
          if (peer.listening) write_all(fd, packet(notice, 0));
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto& [fd, peer] : peers_) {
        std::erase_if(peer.due, [&](const auto& item) {
          if (item.first > now) return false;
          write_all(fd, item.second);
          return true;
        });
      }
    }
  }

  const std::size_t count_;
  const std::chrono::milliseconds delay_;
  std::filesystem::path dir_;
  int listener_ = -1;
  std::map<int, Peer> peers_;  // the serving thread's alone
  std::atomic<std::size_t> most_open_{0};
  std::atomic<std::int64_t> highest_connected_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> notify_{false};
  std::thread thread_;
};

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// However many devices the multiplexer lists, the backend describes the first kMaxListedDevices, kDevicesAtOnce at a
// time (each description and pair-record read on a connection of its own), and tells the log once.
TEST(DeviceListBounds, AListLongerThanTheCapIsCutAndDescribedAFewDevicesAtATime) {
  testsupport::captured_log_lines();  // installs the log capture
  const std::size_t listed = usb::kMaxListedDevices + 200;
  CrowdedMultiplexer mux(listed, 20ms);
  BackendHarness backend(mux.address());

  // No device can be described: each is named in the list error, the last of them the cap's.
  auto error = backend.wait_for<FrontendEvent::DeviceListError>({}, 60s);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->text.find(udid_of(usb::kMaxListedDevices - 1) + " is not listed"), std::string::npos);
  EXPECT_EQ(error->text.find(udid_of(usb::kMaxListedDevices) + " is not listed"), std::string::npos);
  EXPECT_EQ(mux.highest_connected(), static_cast<std::int64_t>(usb::kMaxListedDevices));
  // Descriptions and pair-record reads side by side, the Listen connection and the list's.
  EXPECT_LE(mux.most_open(), 2 * usb::kDevicesAtOnce + 2);

  const auto warning =
      fmt::format("WARN tallowick::backend::usb: the multiplexer lists more than {} devices: the others are not listed",
                  usb::kMaxListedDevices);
  EXPECT_EQ(count_of(testsupport::captured_log_lines(), warning), 1u);

  // The same list again after a notice: cut as before, and not told again.
  mux.notify();
  EXPECT_TRUE(backend.wait_for<FrontendEvent::DeviceListError>({}, 60s).has_value());
  EXPECT_EQ(count_of(testsupport::captured_log_lines(), warning), 1u);
}

// Devices that never answer, nor the multiplexer when asked for their pair records: the refresh ends by the
// deadlines, which count from its start for every device, and a turn that comes after them has kLateTurn; not 4
// and 10 seconds more for each batch of kDevicesAtOnce.
TEST(DeviceListBounds, DevicesThatNeverAnswerHoldTheListOnlyUntilTheDeadlines) {
  CrowdedMultiplexer mux(usb::kMaxListedDevices, 1h);
  BackendHarness backend(mux.address());

  // 10 s for the pair-record reads, then 15 later turns of 1 s; sixteen batches of 10 s would take minutes.
  auto error = backend.wait_for<FrontendEvent::DeviceListError>({}, 60s);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->text.find(udid_of(0) + " is not listed"), std::string::npos);
  EXPECT_NE(error->text.find(udid_of(usb::kMaxListedDevices - 1) + " is not listed"), std::string::npos);
  EXPECT_LE(mux.most_open(), 2 * usb::kDevicesAtOnce + 2);
}

// Devices that answer are described however many silent ones come before them in the list: their turns come once
// the silent ones have used up the deadline, and still have kLateTurn.
TEST(DeviceListBounds, DevicesThatAnswerAreDescribedBehindAsManySilentOnesAsRunAtOnce) {
  nlohmann::json devices = nlohmann::json::array();
  nlohmann::json faults = nlohmann::json::array();
  std::vector<std::string> answering;
  for (std::size_t i = 0; i < usb::kDevicesAtOnce + 4; ++i) {
    devices.push_back({{"udid", udid_of(i)}, {"paired", false}});
    if (i < usb::kDevicesAtOnce) {
      faults.push_back({{"request", "GetValue"}, {"udid", udid_of(i)}, {"action", "silence"}});
    } else {
      answering.push_back("usb:" + udid_of(i));
    }
  }
  auto sim = testsupport::DevSim::start({{"devices", devices}, {"faults", faults}});
  BackendHarness backend(sim->usbmuxd_address());

  // Every refresh and every attempt to describe the left-out devices again takes them in list order.
  auto list = backend.wait_for<Devices>([&](const Devices& d) {
    std::vector<std::string> keys;
    for (const auto& entry : d.devices) keys.push_back(entry.key);
    std::ranges::sort(keys);
    return keys == answering;
  });
  EXPECT_TRUE(list.has_value());
}

}  // namespace
