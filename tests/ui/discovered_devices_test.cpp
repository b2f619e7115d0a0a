// The window on the real backend, drawn headless, while devsim announces a device that offers pairing with a code
// from a network namespace of its own: the device picker lists it by its TXT name until devsim withdraws it.
#include <chrono>
#include <thread>

#include "support/backend_harness.h"
#include "support/devsim.h"
#include "support/netns_fixture.h"
#include "ui/test_harness.h"

namespace uitest {
namespace {

using namespace std::chrono_literals;

// An App whose commands reach the backend and which receives what the backend sends, unchanged; Headless draws it.
class WindowOnBackend {
 public:
  explicit WindowOnBackend(tallowick::backend::settings::Settings settings) : backend_(std::move(settings)) {
    auto [command_tx, command_rx] = platform::async::unbounded_channel<BackendCommand>();
    auto [event_tx, event_rx] = platform::async::unbounded_channel<FrontendEvent>();
    commands_.emplace(std::move(command_rx));
    events_.emplace(std::move(event_tx));
    app = std::make_unique<App>(nullptr, std::move(command_tx), std::move(event_rx),
                                [](std::string_view, std::string_view) { return std::nullopt; });
  }

  void apply_events() {
    while (auto command = commands_->try_receive()) backend_.send(std::move(*command));
    const auto& received = backend_.collect_for(0ms);
    for (; passed_ < received.size(); ++passed_) events_->send(received[passed_]);
    app->apply_events();
  }
  void draw() { app->draw(); }

  std::unique_ptr<App> app;

 private:
  testsupport::BackendHarness backend_;
  std::optional<platform::async::UnboundedReceiver<BackendCommand>> commands_;
  std::optional<platform::async::UnboundedSender<FrontendEvent>> events_;
  std::size_t passed_ = 0;
};

class DiscoveredDevicesWindow : public testsupport::BackendNetnsTest {
 protected:
  // Draws frames until the last one shows `text` (or no longer does), within `limit`.
  bool frames_until(WindowOnBackend& window, std::string_view text, bool shown, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      ui.frame(window);
      if (ui.shows(text) == shown) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Headless ui;
};

TEST_F(DiscoveredDevicesWindow, TheDevicePickerListsAnAnnouncedDeviceByItsTxtNameUntilItIsWithdrawn) {
  auto sim = testsupport::DevSim::start();
  WindowOnBackend window(backend_settings(sim->usbmuxd_address()));
  ui.frames(window);
  ui.click(window, "No device");  // opens the picker; it stays open while frames are drawn
  ui.frames(window, 2);
  const std::string listed = "Apple TV \u00b7 available to pair";
  EXPECT_FALSE(ui.shows(listed));

  auto device = advertise(nlohmann::json::array({{{"kind", "manual-pairing"},
                                                  {"name", "Living Room"},
                                                  {"port", 49152},
                                                  {"txt", nlohmann::json::array({{"name", "Apple TV"}})}}}));
  ASSERT_TRUE(frames_until(window, listed, true, 15s)) << ::testing::PrintToString(ui.texts());
  EXPECT_FALSE(ui.shows_containing("Living Room"));
  ASSERT_EQ(window.app->state.discovered.size(), 1u);
  EXPECT_EQ(window.app->state.discovered[0].addr,
            asio::ip::tcp::endpoint(asio::ip::make_address(net_->device_ip), 49152));

  device.reset();  // withdrawn with goodbye records
  EXPECT_TRUE(frames_until(window, listed, false, 15s));
  EXPECT_TRUE(window.app->state.discovered.empty());
  EXPECT_TRUE(ui.shows("Pair over Wi-Fi"));  // the picker's row is still there, only the device has gone
}

}  // namespace
}  // namespace uitest
