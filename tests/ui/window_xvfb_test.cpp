// The real window on a virtual X screen: the program against the device simulator, clicked like a user would,
// with screenshots saved under <build>/tests/screenshots; and the renderer drawing the Wi-Fi dialog.
#include <future>
#include <numeric>

#include <fmt/format.h>

#include "logging/log_buffer.h"
#include "platform/plist/reader.h"
#include "support/netns_fixture.h"
#include "ui/window.h"

#include <imgui_internal.h>

// Last: it brings Xlib's macros.
#include "ui/real_window.h"

#include <X11/Xatom.h>

namespace uitest {
namespace {

// A simulator with one USB phone that this computer has not paired with; its trust dialog answers "pending"
// `pending` times before it accepts.
// It has one supported app installed and a Developer Disk Image mounted.
std::unique_ptr<testsupport::DevSim> unpaired_phone(const std::string& udid, int pending) {
  return testsupport::DevSim::start({{"devices",
                                      {{{"udid", udid},
                                        {"name", "Test iPhone"},
                                        {"paired", false},
                                        {"trust", {{"pending", pending}, {"result", "accept"}}},
                                        {"apps", {{{"bundle_id", "com.fennick.app"}, {"name", "Fennick"}}}},
                                        {"images", {{{"ImageType", "Developer"}, {"IsMounted", true}}}}}}}});
}

// The window's model with the simulator's USB phone listed and described.
void list_phone(Harness& model, const std::string& udid) {
  model.deliver(FrontendEvent::DeviceInfo{"usb:" + udid, DeviceInfo{"iPhone14,2", "17.2 (21C62)", udid}});
  model.deliver(FrontendEvent::Devices{{usb(udid, "Test iPhone")}});
}

// The panel's "Lockdown" and "Create" for a listed USB device, where the same layout drawn headless from the same
// model puts them.
std::pair<ProbedItem, ProbedItem> panel_spots(const std::string& udid) {
  Harness model;
  Headless layout;
  list_phone(model, udid);
  layout.frames(*model.app);
  const ProbedItem* lockdown = layout.find("Lockdown");
  EXPECT_NE(lockdown, nullptr);
  if (lockdown == nullptr) return {};
  const ProbedItem lockdown_item = *lockdown;
  layout.click(*model.app, "Lockdown");
  layout.frames(*model.app);
  const ProbedItem* create = layout.find("Create");
  EXPECT_NE(create, nullptr);
  if (create == nullptr) return {};
  return {lockdown_item, *create};
}

// "Save to file…" and the app's button once the window holds a lockdown file and lists the app.
std::pair<ProbedItem, ProbedItem> file_spots(const std::string& udid) {
  Harness model;
  Headless layout;
  const std::string key = "usb:" + udid;
  list_phone(model, udid);
  model.app->apply(UserAction::SetMode{key, PairingMode::Lockdown});
  model.deliver(FrontendEvent::PairingFileReady{key, pairing_file(udid + ".plist")});
  model.deliver(FrontendEvent::SupportedApps{
      key, std::vector<SupportedApp>{{"Fennick", "com.fennick.app", "/Documents/pairingFile.plist"}}});
  layout.frames(*model.app);
  const ProbedItem* save = layout.find("Save to file\u2026");
  const ProbedItem* app = layout.find("Fennick");
  EXPECT_TRUE(save != nullptr && app != nullptr);
  if (save == nullptr || app == nullptr) return {};
  return {*save, *app};
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the simulated device trusts a host: it was paired.
bool trusts_a_host(testsupport::DevSim& sim, const std::string& udid) {
  const nlohmann::json reply = sim.control({{"op", "list_devices"}});
  for (const auto& device : reply["devices"]) {
    if (device["udid"] == udid && !device["trusted_hosts"].empty()) return true;
  }
  return false;
}

// The program on a virtual X screen against the device simulator, and its window once it is mapped. Members
// are destroyed in reverse: the program stops first, then the simulator, the screen and the namespaces.
class RealWindow : public ::testing::Test {
 protected:
  static constexpr const char* no_screen = "Xvfb is not available (install xvfb): the real window cannot be shown";

  // False where Xvfb is not installed or does not start: the test skips.
  bool open_screen() {
    screen = start_screen();
    return screen != nullptr;
  }

  // Starts the program against `simulator` and waits for its window; multicast DNS on `mdns_interfaces` only.
  void show(std::unique_ptr<testsupport::DevSim> simulator, const std::string& mdns_interfaces = "lo") {
    ASSERT_TRUE(simulator) << "devsim did not start";
    sim = std::move(simulator);
    ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program << " is not built";
    app.reset(new Child(start_program(*screen, *sim, mdns_interfaces)));
    std::optional<::Window> found;
    ASSERT_TRUE(wait_until([&] { return (found = screen->find_window(program_title)).has_value(); }, 20s))
        << "no window with the application id appeared";
    window = *found;
  }

  // Whether the program's window shows the item's label where the model lays it out.
  bool shows(const ProbedItem& item) const { return shows_label(screen->display(), window, item); }

  void click(const ProbedItem& item) {
    const ImVec2 at = centre(item);
    screen->click(static_cast<int>(at.x), static_cast<int>(at.y));
  }

  std::unique_ptr<testsupport::NetnsPair> net;
  std::unique_ptr<VirtualScreen> screen;
  std::unique_ptr<testsupport::DevSim> sim;
  std::unique_ptr<Child> app;
  ::Window window = 0;
};

TEST_F(RealWindow, PairsADeviceFromTheSimulatorWithClicks) {
  if (!open_screen()) GTEST_SKIP() << no_screen;
  const std::string udid = "00008110-001A2B3C4D5E6F01";
  ASSERT_NO_FATAL_FAILURE(show(unpaired_phone(udid, 4)));
  std::string title;
  screen->find_window(program_title, &title);
  EXPECT_EQ(title, program_title);

  const auto [lockdown, create] = panel_spots(udid);

  ASSERT_TRUE(wait_until([&] { return shows(lockdown); }, 20s)) << "the device was not listed and selected";
  std::this_thread::sleep_for(1s);  // a moment for its rows' answers, before the screenshot and the idle figure
  screen->screenshot(screenshots / "1-device.png");

  // Idle: the window sleeps until something happens.
  const double before = app->cpu_seconds();
  std::this_thread::sleep_for(3s);
  const double idle = (app->cpu_seconds() - before) / 3.0;
  RecordProperty("idle_cpu_percent", std::to_string(idle * 100.0));
  std::printf("idle CPU of the window: %.2f%% of one core\n", idle * 100.0);

  click(lockdown);
  std::this_thread::sleep_for(500ms);
  click(create);
  std::this_thread::sleep_for(1500ms);  // the device holds its trust prompt: the progress line shows
  screen->screenshot(screenshots / "2-trust-prompt.png");

  ASSERT_TRUE(wait_until([&] { return trusts_a_host(*sim, udid); }, 15s)) << "the device was not paired";
  // The file is shown and the apps are listed.
  const auto [save, fennick] = file_spots(udid);
  ASSERT_TRUE(wait_until([&] { return shows(fennick) && shows(save); }, 15s)) << "the file and the app were not shown";
  screen->screenshot(screenshots / "3-pairing-file.png");

  // The listed app's button sends the file the window holds into the app.
  click(fennick);
  nlohmann::json delivered;
  const auto arrived = [&] {
    const nlohmann::json reply =
        sim->control({{"op", "files"}, {"udid", udid}, {"bundle_id", "com.fennick.app"}, {"contents", true}});
    for (const auto& file : reply["files"]) {
      if (file["path"] == "/Documents/pairingFile.plist") delivered = file;
    }
    return !delivered.is_null();
  };
  ASSERT_TRUE(wait_until(arrived, 10s)) << "the app's button sent nothing";
  const std::string sent = read_file(delivered["local_path"].get<std::string>());
  // The file of this pairing: the host the device now trusts.
  const nlohmann::json hosts = [&] {
    const nlohmann::json reply = sim->control({{"op", "list_devices"}});
    for (const auto& device : reply["devices"]) {
      if (device["udid"] == udid) return device["trusted_hosts"];
    }
    return nlohmann::json::array();
  }();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_NE(sent.find("<key>HostID</key>"), std::string::npos) << sent;
  EXPECT_NE(sent.find(hosts[0].get<std::string>()), std::string::npos) << sent;
  EXPECT_NE(sent.find(udid), std::string::npos) << sent;

  // "Save to file…" opens the save dialog in the home folder with the suggested name; Return saves the same file.
  click(save);
  std::optional<::Window> dialog;
  ASSERT_TRUE(wait_until([&] { return (dialog = screen->find_titled("Save pairing file")).has_value(); }, 15s))
      << "no save dialog appeared";
  std::this_thread::sleep_for(1s);  // the dialog has read its folder
  screen->screenshot(screenshots / "4-save-dialog.png");
  screen->press_return(*dialog);
  const std::filesystem::path saved = home_of(*sim) / (udid + ".plist");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(saved); }, 10s)) << saved << " was not written";
  EXPECT_EQ(read_file(saved), sent);
  EXPECT_TRUE(wait_until([&] { return !screen->find_titled("Save pairing file"); }, 5s));
  EXPECT_TRUE(app->running());
}

TEST_F(RealWindow, MakesARemotePairingFileAndSendsItToAnAppWithClicks) {
  if (!open_screen()) GTEST_SKIP() << no_screen;
  const std::string udid = "00008110-001A2B3C4D5E6F03";
  const std::string alt_irk = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
  auto simulator = testsupport::DevSim::start(
      {{"devices",
        {{{"udid", udid},
          {"name", "Test iPhone"},
          {"trust", {{"pending", 1}, {"result", "accept"}}},
          {"remote_pairing", {{"alt_irk", alt_irk}}},
          // Already mounted, so the Developer image row is one line in the window as in the model.
          {"images", nlohmann::json::array({{{"ImageType", "Developer"}}})},
          {"apps",
           {{{"bundle_id", "com.example.lumefold"}, {"name", "Lumefold"}},
            {{"bundle_id", "com.example.fennick"}, {"name", "Fennick"}}}}}}}});
  if (!simulator->ready().value("tunnels", false))
    GTEST_SKIP() << "tunnels are unavailable: " << simulator->ready()["tunnels_unavailable"].dump();
  ASSERT_NO_FATAL_FAILURE(show(std::move(simulator)));

  // Where "Create" is in remote mode (the panel's first mode), and where the app list puts the one remote app
  // once the file is there: the same layout drawn headless from the same model.
  Harness model;
  Headless layout;
  const std::string key = "usb:" + udid;
  list_phone(model, udid);
  layout.frames(*model.app);
  const ProbedItem* create = layout.find("Create");
  ASSERT_NE(create, nullptr);
  const ProbedItem create_item = *create;
  model.deliver(FrontendEvent::PairingFileReady{key, pairing_file()});
  model.deliver(FrontendEvent::SupportedApps{
      key, std::vector<SupportedApp>{{"Lumefold", "com.example.lumefold", "rpPairingFile.plist"}}});
  layout.frames(*model.app);
  const ProbedItem* lumefold = layout.find("Lumefold");
  ASSERT_NE(lumefold, nullptr);
  const ProbedItem lumefold_item = *lumefold;

  ASSERT_TRUE(wait_until([&] { return shows(create_item); }, 20s)) << "the device was not listed and selected";
  click(create_item);
  std::this_thread::sleep_for(2s);  // the tunnel opens and the device holds its trust prompt
  EXPECT_GT(screen->screenshot(screenshots / "7-remote-trust-prompt.png"), 8u);
  const auto paired_events = [&] {
    std::vector<std::string> kinds;
    const nlohmann::json reply = sim->control({{"op", "requests"}, {"udid", udid}, {"service", "remote_pairing"}});
    for (const auto& r : reply["requests"]) kinds.push_back(r["request"]);
    return kinds;
  };
  ASSERT_TRUE(wait_until([&] { return paired_events().size() >= 2; }, 40s)) << "the device was not paired";
  EXPECT_EQ(paired_events(), (std::vector<std::string>{"paired", "verified"}));  // pair-setup once
  ASSERT_TRUE(wait_until([&] { return shows(lumefold_item); }, 15s)) << "the file and the app list were not shown";
  EXPECT_GT(screen->screenshot(screenshots / "8-remote-file.png"), 8u);

  // The window lists the remote app where the model puts it; sending the file there writes the window's file.
  click(lumefold_item);
  const auto delivered_path =
      sim->state_dir() / "containers" / udid / "com.example.lumefold" / "Documents" / "rpPairingFile.plist";
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(delivered_path); }, 30s))
      << "nothing was delivered into the app";
  std::this_thread::sleep_for(1s);
  std::ifstream in(delivered_path, std::ios::binary);
  const std::vector<std::uint8_t> delivered((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto read = platform::plist::read(delivered);
  ASSERT_TRUE(read.has_value());
  const auto* file = read->as_dict();
  ASSERT_NE(file, nullptr);
  ASSERT_NE(file->find("alt_irk"), nullptr);
  std::string irk_hex;
  for (std::uint8_t b : *file->find("alt_irk")->as_data()) irk_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(irk_hex, alt_irk);
  EXPECT_NE(file->find("private_key"), nullptr);
  EXPECT_NE(file->find("identifier"), nullptr);
  std::this_thread::sleep_for(1s);
  EXPECT_GT(screen->screenshot(screenshots / "9-remote-sent.png"), 8u);
  EXPECT_TRUE(app->running());
}

// The window in the client end of a namespace pair of its own, devsim's Wi-Fi device at the other end: the device
// is listed as available to pair, picking it asks for the code the device shows, and the typed code pairs it.
TEST_F(RealWindow, PairsADeviceOnTheNetworkWithTheCodeItShows) {
  if (auto reason = testsupport::NetnsPair::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  net = std::make_unique<testsupport::NetnsPair>();
  net->enter_client();
  if (!open_screen()) GTEST_SKIP() << no_screen;
  const std::string udid = "00008120-0000000000D0D0D0";
  const nlohmann::json device{{"udid", udid},
                              {"name", "Den Apple TV"},
                              {"connection", "none"},
                              {"product_type", "AppleTV14,1"},
                              {"images", nlohmann::json::array({{{"ImageType", "Developer"}}})},
                              {"wifi", {{"address", net->device_ip}, {"manual_pairing", true}}}};
  ASSERT_NO_FATAL_FAILURE(
      show(testsupport::start_devsim_in_device(*net, {{"devices", {device}}}), net->client_interface));

  // Where the listed device, the code field, "Pair" and "Cancel" are: the same layout drawn headless from the same
  // model. The dialog that connects ends above the place of the code dialog's "Cancel", so a "Cancel" drawn there
  // is the code dialog's.
  Harness model;
  Headless layout;
  model.deliver(FrontendEvent::DiscoveredDevices{{DiscoveredDevice{"Den Apple TV", {}}}});
  layout.frames(*model.app);
  const ImVec2 picker = centre(*layout.find("No device"));
  layout.click(*model.app, "No device");
  layout.frames(*model.app);
  const ProbedItem* found = layout.find("Den Apple TV \u00b7 available to pair");
  ASSERT_NE(found, nullptr);
  const ProbedItem listed = *found;
  model.app->state.dialog = WirelessDialog::Connecting{"Den Apple TV"};
  layout.frames(*model.app);
  ASSERT_TRUE(layout.shows("Cancel"));
  const float connecting_bottom = layout.find("Cancel")->max.y;
  model.app->state.dialog = WirelessDialog::EnterCode{"tallowick-000000", ""};
  layout.frames(*model.app);
  ASSERT_TRUE(layout.shows("##code") && layout.shows("Pair") && layout.shows("Cancel"));
  const ImVec2 field = centre(*layout.find("##code"));
  const ProbedItem pair = *layout.find("Pair");
  const ProbedItem cancel = *layout.find("Cancel");
  ASSERT_FALSE(pair.enabled);
  ASSERT_GT(cancel.min.y, connecting_bottom);

  // The device is listed in the open picker once the network has announced it; a user waits for it too.
  screen->click(static_cast<int>(picker.x), static_cast<int>(picker.y));
  ASSERT_TRUE(wait_until([&] { return shows(listed); }, 20s)) << "the device was not listed";
  EXPECT_GT(screen->screenshot(screenshots / "10-wifi-available.png"), 8u);
  click(listed);
  std::string code;
  ASSERT_TRUE(wait_until(
      [&] {
        auto shown = sim->control({{"op", "wifi_code"}, {"udid", udid}})["code"];
        if (shown.is_string()) code = shown.get<std::string>();
        return !code.empty();
      },
      15s))
      << "the device was not asked to pair";
  ASSERT_TRUE(wait_until([&] { return shows(cancel); }, 15s)) << "the dialog did not ask for the code";
  EXPECT_FALSE(shows(pair)) << "\"Pair\" was clickable without a code";
  screen->click(static_cast<int>(field.x), static_cast<int>(field.y));
  screen->type_digits(window, code);
  // Six digits make "Pair" clickable.
  EXPECT_TRUE(wait_until([&] { return shows(pair); }, 10s)) << "the typed code was not taken";
  EXPECT_GT(screen->screenshot(screenshots / "11-wifi-code.png"), 8u);
  click(pair);

  const auto paired = [&] {
    const auto reply =
        sim->control({{"op", "requests"}, {"udid", udid}, {"service", "remote_pairing"}, {"request", "paired"}});
    return !reply["requests"].empty();
  };
  ASSERT_TRUE(wait_until(paired, 15s)) << "the typed code did not pair the device";
  // The dialog closes and the new device is selected: its name heads the panel.
  Harness selected;
  Headless selected_layout;
  selected.deliver(FrontendEvent::Devices{{uitest::paired(udid, "Den Apple TV")}});
  selected_layout.frames(*selected.app);
  const ProbedItem* heading = selected_layout.find("Den Apple TV");
  ASSERT_NE(heading, nullptr);
  EXPECT_TRUE(wait_until([&] { return shows(*heading); }, 10s)) << "the paired device was not selected";
  EXPECT_GT(screen->screenshot(screenshots / "12-wifi-paired.png"), 8u);
  if (sim->ready().value("tunnels", false)) {
    // Selecting it reached the device through its Wi-Fi tunnel.
    EXPECT_TRUE(wait_until(
        [&] {
          return !sim->control({{"op", "requests"}, {"udid", udid}, {"service", "wifi_tunnel"}})["requests"].empty();
        },
        20s));
  }
  EXPECT_TRUE(app->running());
}

// The sizes of the icon images the window carries for the window manager, in their order.
std::vector<long> icon_sizes(Display* display, ::Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
  std::vector<long> sizes;
  if (XGetWindowProperty(display, window, icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success) {
    return sizes;
  }
  // Each image: width, height, then its pixels; format-32 items arrive as longs.
  const long* items = reinterpret_cast<const long*>(data);
  for (unsigned long at = 0; format == 32 && at + 2 <= count;) {
    const long width = items[at];
    const long height = items[at + 1];
    if (width != height || width <= 0) break;
    sizes.push_back(width);
    at += 2 + static_cast<unsigned long>(width * height);
  }
  if (data != nullptr) XFree(data);
  return sizes;
}

TEST_F(RealWindow, TheWindowCarriesItsIconAtEverySize) {
  if (!open_screen()) GTEST_SKIP() << no_screen;
  ASSERT_NO_FATAL_FAILURE(show(testsupport::DevSim::start({{"devices", nlohmann::json::array()}})));
  // Handed over after the first frame.
  std::vector<long> sizes;
  EXPECT_TRUE(wait_until([&] { return !(sizes = icon_sizes(screen->display(), window)).empty(); }, 10s));
  EXPECT_EQ(sizes, (std::vector<long>{16, 32, 48, 64, 128, 256}));
}

TEST_F(RealWindow, ClosingWhileTheDeviceWaitsForTrustEndsTheProgramAtOnce) {
  if (!open_screen()) GTEST_SKIP() << no_screen;
  const std::string udid = "00008110-001A2B3C4D5E6F02";
  // The trust dialog stays pending for as long as the test runs: the pairing command never finishes on its own.
  ASSERT_NO_FATAL_FAILURE(show(unpaired_phone(udid, 1000000)));
  const auto [lockdown, create] = panel_spots(udid);
  ASSERT_TRUE(wait_until([&] { return shows(lockdown); }, 20s)) << "the device was not listed and selected";
  click(lockdown);
  std::this_thread::sleep_for(500ms);
  click(create);
  const auto asked = [&] {
    const nlohmann::json reply = sim->control({{"op", "requests"}, {"udid", udid}, {"request", "Pair"}});
    return !reply["requests"].empty();
  };
  ASSERT_TRUE(wait_until(asked, 10s)) << "the window never asked the device to pair";

  screen->close(window);
  // The busy backend is not waited for; the limit only catches a process that waits for it.
  const std::optional<int> status = app->wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "the program kept running after its window closed";
  EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Where "Cancel" is while a lockdown file is being made for the listed USB device.
ImVec2 cancel_spot(const std::string& udid) {
  Harness model;
  Headless layout;
  const std::string key = "usb:" + udid;
  list_phone(model, udid);
  model.app->apply(UserAction::SetMode{key, PairingMode::Lockdown});
  model.app->apply(UserAction::ObtainPairingFile{key});
  layout.frames(*model.app);
  const ProbedItem* cancel = layout.find("Cancel");
  EXPECT_NE(cancel, nullptr);
  return cancel != nullptr ? centre(*cancel) : ImVec2{};
}

TEST_F(RealWindow, CancelWhileTheDeviceWaitsForTrustLetsItGoAndTheNextCreatePairs) {
  if (!open_screen()) GTEST_SKIP() << no_screen;
  const std::string udid = "00008110-001A2B3C4D5E6F03";
  ASSERT_NO_FATAL_FAILURE(show(unpaired_phone(udid, 1000000)));  // the user does not answer the first prompt
  const auto [lockdown, create] = panel_spots(udid);
  const ImVec2 cancel = cancel_spot(udid);
  ASSERT_TRUE(wait_until([&] { return shows(lockdown); }, 20s)) << "the device was not listed and selected";
  click(lockdown);
  std::this_thread::sleep_for(500ms);
  click(create);
  const auto pair_requests = [&] {
    return sim->control({{"op", "requests"}, {"udid", udid}, {"request", "Pair"}})["requests"].size();
  };
  // Asked again every second while the prompt is up.
  ASSERT_TRUE(wait_until([&] { return pair_requests() >= 2; }, 15s)) << "the window never asked the device to pair";
  screen->screenshot(screenshots / "cancel-1-trust-prompt.png");

  screen->click(static_cast<int>(cancel.x), static_cast<int>(cancel.y));
  // Let go of: the device is asked nothing more.
  std::size_t asked = pair_requests();
  const auto settled = [&] {
    std::this_thread::sleep_for(2500ms);
    const std::size_t before = std::exchange(asked, pair_requests());
    return asked == before;
  };
  ASSERT_TRUE(wait_until(settled, 15s)) << "Cancel left the device being asked";
  screen->screenshot(screenshots / "cancel-2-cancelled.png");

  // The next try, answered on the device, pairs.
  sim->control({{"op", "set_trust"}, {"udid", udid}, {"trust", {{"pending", 1}, {"result", "accept"}}}});
  click(create);
  EXPECT_TRUE(wait_until([&] { return trusts_a_host(*sim, udid); }, 15s)) << "the next Create did not pair";
  EXPECT_FALSE(app->wait_exit(0ms).has_value()) << "the program ended";
}

TEST_F(RealWindow, AnAnswerThatOpensTheDialogIsDrawnWithoutFurtherInput) {
  if (!open_screen()) GTEST_SKIP() << no_screen;
  ASSERT_NO_FATAL_FAILURE(show(testsupport::DevSim::start({{"devices", nlohmann::json::array()}})));
  Harness model;
  Headless layout;
  layout.frames(*model.app);
  ASSERT_TRUE(layout.shows("Pair over Wi-Fi"));
  const ImVec2 pair = centre(*layout.find("Pair over Wi-Fi"));
  // An empty spot of the central panel, which the dialog's backdrop dims once the dialog is up.
  const int x = 700;
  const int y = 560;
  std::this_thread::sleep_for(2s);
  const unsigned long plain = screen->pixel(x, y);

  // The backend answers at once (it is offering this computer), often while the window is still drawing the
  // frames that follow the click; the mouse stays still afterwards.
  screen->click(static_cast<int>(pair.x), static_cast<int>(pair.y));
  EXPECT_TRUE(wait_until([&] { return screen->pixel(x, y) != plain; }, 3s)) << "the dialog was not drawn";
  std::this_thread::sleep_for(1s);
  const unsigned long dimmed = screen->pixel(x, y);
  // Frames forced by the mouse change nothing: the backdrop had already reached its full dimming.
  for (int i = 0; i < 10; ++i) {
    screen->move(300 + i * 10, 500);
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(screen->pixel(x, y), dimmed) << "the backdrop was still fading in";
  EXPECT_GT(screen->screenshot(screenshots / "5-wifi-offering.png"), 8u);

  // "Cancel" takes the dialog and its backdrop away at once, again without further input. The host label's
  // length is fixed, so the dialog has the same layout as the program's.
  model.app->state.dialog = WirelessDialog::Offering{"tallowick-000000"};
  layout.frames(*model.app);
  ASSERT_TRUE(layout.shows("Cancel"));
  const ImVec2 close = centre(*layout.find("Cancel"));
  screen->click(static_cast<int>(close.x), static_cast<int>(close.y));
  // A loaded machine may take a while for the click's frames; the window needs no further input for them.
  wait_until([&] { return screen->pixel(x, y) == plain; }, 5s);
  EXPECT_GT(screen->screenshot(screenshots / "6-wifi-closed.png"), 2u);
  EXPECT_EQ(screen->pixel(x, y), plain) << "the backdrop stayed";
  EXPECT_EQ(screen->pixel(static_cast<int>(close.x), static_cast<int>(close.y) - 30), plain) << "the dialog stayed";
}

TEST_F(RealWindow, AClickWhosePressAndReleaseComeTogetherIsDrawnWithoutFurtherInput) {
  // As a synthetic click does with the pointer already in place: the window takes both in one batch and sees the
  // release a frame later; nothing else wakes it for the frame that shows what the click did. The mode labels
  // change nothing but the window when clicked, and nothing on the panel is animated.
  if (!open_screen()) GTEST_SKIP() << no_screen;
  const std::string udid = "00008110-001A2B3C4D5E6F07";
  ASSERT_NO_FATAL_FAILURE(show(unpaired_phone(udid, 0)));
  Harness model;
  Headless layout;
  list_phone(model, udid);
  layout.frames(*model.app);
  const ProbedItem* remote = layout.find("Remote pairing");
  const ProbedItem* lockdown = layout.find("Lockdown");
  ASSERT_TRUE(remote != nullptr && lockdown != nullptr);
  const auto looks = [&](const ProbedItem& item) {
    return window_pixels(screen->display(), window, item.min, item.max);
  };
  const auto click_in_place = [&] {
    XTestFakeButtonEvent(screen->display(), 1, True, 0);
    XTestFakeButtonEvent(screen->display(), 1, False, 0);
    XFlush(screen->display());
  };
  ASSERT_TRUE(wait_until([&] { return shows(*lockdown); }, 20s)) << "the device was not listed and selected";
  std::this_thread::sleep_for(2s);  // its status rows are answered
  const auto remote_chosen = looks(*remote);
  const auto lockdown_aside = looks(*lockdown);  // neither chosen nor under the pointer

  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    screen->move(static_cast<int>(centre(*lockdown).x), static_cast<int>(centre(*lockdown).y));
    std::this_thread::sleep_for(1s);  // the hover is drawn and the window sleeps
    click_in_place();
    wait_until([&] { return looks(*remote) != remote_chosen; }, 5s);
    if (looks(*remote) == remote_chosen) screen->screenshot(screenshots / "click-in-place.png");
    ASSERT_NE(looks(*remote), remote_chosen) << "the click on Lockdown showed only with the next input";

    screen->move(static_cast<int>(centre(*remote).x), static_cast<int>(centre(*remote).y));
    std::this_thread::sleep_for(1s);
    click_in_place();
    wait_until([&] { return looks(*lockdown) == lockdown_aside; }, 5s);
    ASSERT_EQ(looks(*lockdown), lockdown_aside) << "the click on Remote pairing showed only with the next input";
  }
  EXPECT_FALSE(app->wait_exit(0ms).has_value()) << "the program ended";
}

TEST_F(RealWindow, APickerOpenedByAPointerMoveAndClickInOneBatchIsDrawnWithoutFurtherInput) {
  // As a tap on a touchpad or a synthetic click can come: the box opens its list in the frame that takes the batch
  // in, and a list lays itself out unseen in its first frame, so it shows only in the frame after that one.
  if (!open_screen()) GTEST_SKIP() << no_screen;
  const std::string udid = "00008110-001A2B3C4D5E6F08";
  ASSERT_NO_FATAL_FAILURE(show(unpaired_phone(udid, 0)));
  Harness model;
  Headless layout;
  list_phone(model, udid);
  layout.frames(*model.app);
  const ProbedItem* box = layout.find("Test iPhone \u00b7 USB");
  const ProbedItem* lockdown = layout.find("Lockdown");
  ASSERT_TRUE(box != nullptr && lockdown != nullptr);
  // The list opens over the panel, just below the box.
  const ImVec2 list_min{box->min.x + 4, box->max.y + 4};
  const ImVec2 list_max{box->max.x - 4, box->max.y + 30};
  const auto below = [&] { return window_pixels(screen->display(), window, list_min, list_max); };
  ASSERT_TRUE(wait_until([&] { return shows(*lockdown); }, 20s)) << "the device was not listed and selected";
  std::this_thread::sleep_for(2s);  // its status rows are answered
  const auto closed = below();
  const int aside_x = static_cast<int>(box->max.x) + 200;  // empty panel, right of the top bar's buttons
  const int aside_y = static_cast<int>(box->max.y) + 300;

  // Whether press and release reach the window in one poll is up to the X server: a few tries.
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    screen->move(aside_x, aside_y);
    std::this_thread::sleep_for(1s);  // the window sleeps
    XTestFakeMotionEvent(screen->display(), 0, static_cast<int>(centre(*box).x), static_cast<int>(centre(*box).y), 0);
    XTestFakeButtonEvent(screen->display(), 1, True, 0);
    XTestFakeButtonEvent(screen->display(), 1, False, 0);
    XFlush(screen->display());
    wait_until([&] { return below() != closed; }, 5s);
    if (below() == closed) screen->screenshot(screenshots / "picker-in-one-batch.png");
    ASSERT_NE(below(), closed) << "the picker's list showed only with the next input";

    screen->click(aside_x, aside_y);  // closes the list
    screen->move(aside_x + 1, aside_y);
    ASSERT_TRUE(wait_until([&] { return below() == closed; }, 5s)) << "the picker's list did not close";
  }
  EXPECT_FALSE(app->wait_exit(0ms).has_value()) << "the program ended";
}

TEST_F(RealWindow, WithoutADisplayTheProgramReportsTheWindowErrorAndExitsWithOne) {
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program << " is not built";
  // Standard error only; the multiplexer address leads nowhere, so nothing outside the test is reached.
  const std::string command =
      "env -u DISPLAY -u WAYLAND_DISPLAY ASAN_OPTIONS=detect_leaks=0 "
      "USBMUXD_SOCKET_ADDRESS=UNIX:/nonexistent/usbmuxd '" +
      program + "' 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // "Error: ", the failure's kind and its cause, one line.
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.rfind("Error: InitFailed(\"", 0), 0u) << output;
  EXPECT_EQ(output.back(), '\n');
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

TEST_F(RealWindow, TheDialogsTextsAreDrawnAndNothingBehindShowsThrough) {
  if (!open_screen()) GTEST_SKIP() << no_screen;
  auto opened = open_test_window(*screen);
  ASSERT_TRUE(opened) << opened.error().debug();
  std::optional<::Window> shown;
  const auto draw = [&](Harness& h) {
    std::vector<ProbedItem> items;
    set_item_probe(&items);
    // Enough frames for the dialog to size itself and its backdrop to settle.
    for (int i = 0; i < 40; ++i) {
      items.clear();
      (*opened)->frame(*h.app);
    }
    set_item_probe(nullptr);
    return items;
  };

  // Behind the dialog: a device panel full of texts.
  Harness busy;
  const std::string key = "usb:A";
  busy.deliver(FrontendEvent::Devices{{usb("A", "Ana\u2019s iPhone")}});
  busy.deliver(FrontendEvent::DeviceInfo{key, DeviceInfo{"iPhone14,2", "17.2 (21C62)", "00008110-001A2B3C4D5E6F01"}});
  busy.deliver(FrontendEvent::PairingProgress{key, "Tap \u201cTrust\u201d on your device if it asks"});
  for (const auto row : {StatusRow::DeveloperMode, StatusRow::DeveloperImage, StatusRow::WirelessDebugging}) {
    busy.deliver(FrontendEvent::DeviceStatus{key, row, std::unexpected(std::string(200, 'W'))});
  }
  busy.app->state.dialog = WirelessDialog::ShowCode{"482913"};
  const std::vector<ProbedItem> items = draw(busy);
  ASSERT_TRUE(wait_until([&] { return (shown = screen->find_window(program_title)).has_value(); }, 10s));
  screen->screenshot(screenshots / "7-wifi-dialog.png");

  const ImGuiWindow* dialog = ImGui::FindWindowByName("wireless");
  ASSERT_NE(dialog, nullptr);
  const ImVec2 min = dialog->Pos;
  const ImVec2 max(dialog->Pos.x + dialog->Size.x, dialog->Pos.y + dialog->Size.y);
  const std::vector<unsigned long> over_panel = window_pixels(screen->display(), *shown, min, max);

  // Each of the dialog's texts has glyphs drawn in its place: pixels other than the dialog's background.
  const ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_PopupBg);
  const unsigned long background = (static_cast<unsigned long>(bg.x * 255.0f + 0.5f) << 16) |
                                   (static_cast<unsigned long>(bg.y * 255.0f + 0.5f) << 8) |
                                   static_cast<unsigned long>(bg.z * 255.0f + 0.5f);
  for (const char* text : {"Pair over Wi-Fi", "Enter this code on your device:", "482913", "Cancel"}) {
    SCOPED_TRACE(text);
    const auto item = std::find_if(items.begin(), items.end(), [&](const ProbedItem& i) {
      return i.text == text && i.min.x >= min.x && i.max.y <= max.y;
    });
    ASSERT_NE(item, items.end()) << "not drawn in the dialog";
    const auto inside = window_pixels(screen->display(), *shown, item->min, item->max);
    const auto ink = std::count_if(inside.begin(), inside.end(), [&](unsigned long p) { return p != background; });
    EXPECT_GT(ink, 20) << "no glyphs where the text is";
  }

  // The same dialog over an empty window looks the same, pixel for pixel: nothing behind it shows through.
  Harness empty;
  empty.app->state.dialog = WirelessDialog::ShowCode{"482913"};
  draw(empty);
  const ImGuiWindow* again = ImGui::FindWindowByName("wireless");
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->Pos.x, min.x);
  ASSERT_EQ(again->Pos.y, min.y);
  const std::vector<unsigned long> over_nothing = window_pixels(screen->display(), *shown, min, max);
  ASSERT_EQ(over_nothing.size(), over_panel.size());
  const auto differing = std::inner_product(over_panel.begin(), over_panel.end(), over_nothing.begin(), std::size_t{0},
                                            std::plus<>(), [](unsigned long a, unsigned long b) { return a != b; });
  EXPECT_EQ(differing, 0u) << "pixels of the dialog change with what is behind it";
}

// On a screen smaller than the window the program asks for, the window fits the screen, down to its smallest size,
// and the top bar and the open log panel are drawn inside it; on a large screen it keeps its size.
TEST(RealWindowSize, FitsASmallScreenAndKeepsItsSizeOnALargeOne) {
  const struct {
    const char* screen;
    int width;
    int height;
  } cases[] = {{"640x480", 640, 480}, {"800x600", 760, 600}, {"3840x2160", 760, 620}, {"500x400", 560, 420}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    auto screen = start_screen(c.screen);
    if (!screen) GTEST_SKIP() << "Xvfb is not available (install xvfb): the real window cannot be shown";
    ::setenv("DISPLAY", screen->name().c_str(), 1);
    auto window = tallowick::ui::Window::open(WindowOptions{.title = program_title,
                                                            .app_id = program_title,
                                                            .width = 760,
                                                            .height = 620,
                                                            .min_width = min_window_width,
                                                            .min_height = min_window_height,
                                                            .icons = {}});
    ASSERT_TRUE(window) << window.error().debug();
    setup_style();
    Harness h;
    h.deliver(FrontendEvent::Devices{{usb("A", "Phone")}});
    h.app->state.show_logs = true;
    std::vector<ProbedItem> items;
    set_item_probe(&items);
    // Long enough for the log panel to have slid open.
    for (const auto until = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < until;) {
      items.clear();
      (*window)->frame(*h.app);
    }
    set_item_probe(nullptr);
    std::optional<::Window> shown;
    ASSERT_TRUE(wait_until([&] { return (shown = screen->find_window(program_title)).has_value(); }, 10s));
    screen->screenshot(screenshots / fmt::format("size-{}.png", c.screen));
    XWindowAttributes attributes{};
    XGetWindowAttributes(screen->display(), *shown, &attributes);
    EXPECT_EQ(attributes.width, c.width);
    EXPECT_EQ(attributes.height, c.height);
    EXPECT_EQ(ImGui::GetIO().DisplaySize.x, static_cast<float>(c.width));
    EXPECT_EQ(ImGui::GetIO().DisplaySize.y, static_cast<float>(c.height));
    for (const char* text : {"Phone \u00b7 USB", "Pair over Wi-Fi", "Logs"}) {
      const auto item = std::find_if(items.begin(), items.end(), [&](const ProbedItem& i) { return i.text == text; });
      ASSERT_NE(item, items.end()) << text;
      EXPECT_LE(item->max.x, static_cast<float>(c.width)) << text;
    }
    const ImGuiWindow* logs = ImGui::FindWindowByName("logs");
    ASSERT_NE(logs, nullptr);
    EXPECT_FLOAT_EQ(logs->Pos.y + logs->Size.y, static_cast<float>(c.height));
    EXPECT_FLOAT_EQ(logs->Size.y, 180.0f);
  }
}

TEST_F(RealWindow, ARepaintRequestDrawsOneFrameAndAnEventTwo) {
  if (!open_screen()) GTEST_SKIP() << no_screen;
  ::setenv("DISPLAY", screen->name().c_str(), 1);
  Harness h;
  std::promise<std::function<void()>> repaint_handle;
  std::thread backend([&, repaint = repaint_handle.get_future()]() mutable {
    const std::function<void()> wake = repaint.get();
    std::optional<::Window> shown;
    if (!wait_until([&] { return (shown = screen->find_window("tallowick-frame-test")).has_value(); }, 10s)) return;
    std::this_thread::sleep_for(1s);  // the window has settled and sleeps
    h.queue(FrontendEvent::DeviceListError{"first error"});
    wake();
    std::this_thread::sleep_for(700ms);
    wake();  // nothing new: one frame, drawn as the last
    std::this_thread::sleep_for(700ms);
    h.queue(FrontendEvent::DeviceListError{"second error"});
    wake();
    std::this_thread::sleep_for(700ms);
    screen->close(*shown);
  });
  // Drawn on the window's thread; read once the window is gone. Each text appears once in each frame drawn.
  std::vector<ProbedItem> items;
  auto ran = run_window(
      WindowOptions{.title = "frame test", .app_id = "tallowick-frame-test", .width = 760, .height = 620, .icons = {}},
      [&](std::function<void()> repaint) {
        set_item_probe(&items);
        repaint_handle.set_value(std::move(repaint));
        return std::move(h.app);
      });
  set_item_probe(nullptr);
  backend.join();
  ASSERT_TRUE(ran) << ran.error().debug();
  const auto frames_showing = [&](const std::string& text) {
    return std::count_if(items.begin(), items.end(), [&](const ProbedItem& item) { return item.text == text; });
  };
  // The frame that takes an event in and one more for what it changed; a bare repaint request only its own.
  EXPECT_EQ(frames_showing("first error"), 3);
  EXPECT_EQ(frames_showing("second error"), 2);
}

TEST_F(RealWindow, NewLogLinesShowInTheOpenLogPanelWithoutInput) {
  if (!open_screen()) GTEST_SKIP() << no_screen;
  ::setenv("DISPLAY", screen->name().c_str(), 1);
  auto buffer = std::make_shared<tallowick::logging::LogBuffer>();
  Harness h;
  h.app->state.log_buffer = buffer;
  h.app->state.show_logs = true;

  // Another thread logs while the window sleeps, and looks at the log panel (the window's lower part).
  std::optional<::Window> shown;
  std::vector<unsigned long> before, first, settled, later;
  std::thread logger([&] {
    const auto panel = [&] {
      return window_pixels(screen->display(), *shown, ImVec2(0.0f, 460.0f), ImVec2(760.0f, 620.0f));
    };
    if (wait_until([&] { return (shown = screen->find_window("tallowick-log-test")).has_value(); }, 10s)) {
      std::this_thread::sleep_for(1s);  // the panel has slid in and the window sleeps
      before = panel();
      buffer->push({platform::log::Level::Warn, "tallowick::test", "a line while nothing else happens"});
      wait_until([&] { return panel() != before; }, 2s);
      first = panel();
      // A burst: the lines that come too soon to wake the window are drawn a moment later all the same.
      for (int i = 0; i < 30; ++i) {
        buffer->push({platform::log::Level::Info, "tallowick::test", "burst line " + std::to_string(i)});
      }
      std::this_thread::sleep_for(700ms);
      settled = panel();
      std::this_thread::sleep_for(700ms);
      later = panel();
      screen->close(*shown);
    }
  });
  auto ran = run_window(
      WindowOptions{.title = "log test", .app_id = "tallowick-log-test", .width = 760, .height = 620, .icons = {}},
      [&](std::function<void()> repaint) {
        // Longer than the test takes to send its burst after the first line, so the burst is owed a look.
        buffer->set_wake(std::move(repaint), std::chrono::milliseconds(300));
        return std::move(h.app);
      });
  logger.join();
  ASSERT_TRUE(ran) << ran.error().debug();
  ASSERT_TRUE(shown) << "the window did not appear";
  EXPECT_NE(first, before) << "the new line was not drawn";
  EXPECT_NE(settled, first) << "the burst was not drawn";
  EXPECT_EQ(later, settled) << "the window kept drawing after the burst";
}

}  // namespace
}  // namespace uitest
