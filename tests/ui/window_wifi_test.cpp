// The Wi-Fi road in the real window on a virtual X screen: a device that is only on the network, found through
// multicast DNS on loopback, picked in the device picker and paired with the code it shows, then reached through
// its Wi-Fi tunnel; a wrong code; Cancel while the code is asked for. What the window shows is checked against the
// program's own drawing of the expected texts, made in this process before the program starts.
#include <map>
#include <random>

#include <fmt/format.h>

#include "backend/discovery.h"
#include "platform/mdns/mdns.h"
#include "ui/window.h"

#include <imgui_internal.h>

// Last: it brings Xlib's macros.
#include "ui/real_window.h"

namespace uitest {
namespace {

namespace discovery = tallowick::backend::discovery;
using tallowick::backend::DiscoveredDevice;

constexpr std::string_view kBundle = "com.hollowquay.client";
constexpr std::string_view kDeliveredName = "QRTPairingFile.mobiledevicepairing";

// What each test may take in all, well below the 300 s that ctest gives it, with time left to stop the program,
// the simulator and the screen: a wait that would end later ends when the budget does, so that a run that goes
// wrong fails with its own messages instead of being killed by ctest without them.
constexpr std::chrono::seconds kBudget{240};
std::chrono::steady_clock::time_point budget_end;
bool budget_spent = false;

// Starts the test's budget.
class RealWindowWifi : public testing::Test {
 protected:
  RealWindowWifi() {
    budget_end = std::chrono::steady_clock::now() + kBudget;
    budget_spent = false;
  }
};

// Waits as wait_until does, within what is left of the test's budget; the first wait cut short by the budget
// says so, since the failures after it come from waits that had no time.
bool wait_within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - std::chrono::steady_clock::now());
  if (limit <= left) return wait_until(done, limit);
  if (wait_until(done, std::max(left, 0ms))) return true;
  if (!budget_spent) {
    budget_spent = true;
    ADD_FAILURE() << "the test's " << kBudget.count() << " s ran out in a wait of " << limit.count() << " ms";
  }
  return false;
}

// A device of this test's own: devices of other tests and runs announce themselves on the same loopback.
struct TestDevice {
  std::string udid;
  std::string name;
  std::string address;
};

TestDevice test_device() {
  std::random_device random;
  const std::string run = fmt::format("{:08X}{:02X}", random(), random() & 0xffu);
  return TestDevice{fmt::format("00008120-00{}01", run),
                    // Sorts before the names other tests give their devices, so that theirs coming and going moves
                    // no row above it in the picker.
                    fmt::format("Alcove TV {}", run), fmt::format("127.0.0.{}", 2 + random() % 250)};
}

// A simulator with the device reached over Wi-Fi only, where it shows a code to pair with; it has the demo's apps.
std::unique_ptr<testsupport::DevSim> wifi_only(const TestDevice& device) {
  return testsupport::DevSim::start(
      {{"devices",
        {{{"udid", device.udid},
          {"name", device.name},
          {"connection", "none"},
          {"product_type", "AppleTV14,1"},
          {"product_version", "17.2"},
          {"build_version", "21K365"},
          {"apps",
           {{{"bundle_id", "com.fennick.app"}, {"name", "Fennick"}},
            {{"bundle_id", kBundle}, {"name", "Hollowquay"}, {"folders", {"Marrowby/Documents"}}},
            {{"bundle_id", "com.example.weather"}, {"name", "Weather"}}}},
          {"images", nlohmann::json::array()},
          {"wifi", {{"address", device.address}, {"manual_pairing", true}}}}}}});
}

// The devices that offer pairing on loopback as the program's picker lists them, seen the way the program sees
// them.
class Announced {
 public:
  Announced() {
    auto daemon = platform::mdns::Daemon::start({{"lo"}, std::nullopt});
    EXPECT_TRUE(daemon.has_value()) << daemon.error();
    if (!daemon) return;
    daemon_ = std::move(*daemon);
    auto events = daemon_->browse(discovery::kManualPairingService);
    EXPECT_TRUE(events.has_value()) << events.error();
    if (events) events_.emplace(std::move(*events));
  }

  // Whether the list comes to hold `name` and its rows down to that one stay the same for two seconds.
  bool settled_with(const std::string& name) {
    std::vector<DiscoveredDevice> rows;
    auto since = std::chrono::steady_clock::now();
    return wait_within(
        [&] {
          const std::vector<DiscoveredDevice> seen = devices();
          const auto mine =
              std::find_if(seen.begin(), seen.end(), [&](const DiscoveredDevice& d) { return d.name == name; });
          std::vector<DiscoveredDevice> now(seen.begin(), mine == seen.end() ? mine : mine + 1);
          if (now != rows || mine == seen.end()) {
            rows = std::move(now);
            since = std::chrono::steady_clock::now();
            return false;
          }
          return std::chrono::steady_clock::now() - since >= 2s;
        },
        40s);
  }

 private:
  std::vector<DiscoveredDevice> devices() {
    while (events_) {
      auto event = events_->try_receive();
      if (!event) break;
      discovery::apply_browse_event(map_, *event);
    }
    return discovery::sorted_discovered_devices(map_);
  }

  std::unique_ptr<platform::mdns::Daemon> daemon_;
  std::optional<platform::async::UnboundedReceiver<platform::mdns::BrowseEvent>> events_;
  discovery::DiscoveryMap map_;
};

// A rectangle of the window's pixels, and where it was taken.
struct Block {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::vector<unsigned long> pixels;
};

Block take_block(Display* display, ::Window window, ImVec2 min, ImVec2 max) {
  Block block{static_cast<int>(min.x),
              static_cast<int>(min.y),
              static_cast<int>(max.x) - static_cast<int>(min.x),
              static_cast<int>(max.y) - static_cast<int>(min.y),
              {}};
  block.pixels = window_pixels(display, window, min, max);
  return block;
}

// A probed item's pixels without its outermost pixel on each side, whose antialiasing depends on what is around.
Block take_item(Display* display, ::Window window, const ProbedItem& item) {
  return take_block(display, window, ImVec2(item.min.x + 1.0f, item.min.y + 1.0f),
                    ImVec2(item.max.x - 1.0f, item.max.y - 1.0f));
}

// Out of the way of everything the tests look at, so that nothing is drawn hovered.
void park_mouse(VirtualScreen& screen) { screen.move(750, 610); }

// An empty spot of the central panel, which the Wi-Fi dialog's backdrop dims while the dialog is up.
constexpr struct {
  int x;
  int y;
} dimmed_spot{700, 560};

// A model to draw, the items whose drawing is kept ("wireless": the whole Wi-Fi dialog), and an item clicked
// before they are taken (to open the picker), if any.
struct Scene {
  Harness* model = nullptr;
  std::vector<std::string> texts;
  std::string click_first = {};
};

// Draws each scene with the program's drawing code in a window of this process and keeps the pixels of its
// items. The window is gone when this returns: drawn while the program's window is up, it would cover the pixels
// the test reads.
std::map<std::string, Block> draw_expected(VirtualScreen& screen, std::vector<Scene> scenes) {
  std::map<std::string, Block> out;
  ::setenv("DISPLAY", screen.name().c_str(), 1);
  auto window = tallowick::ui::Window::open(
      WindowOptions{.title = "expected", .app_id = "tallowick-expected", .width = 760, .height = 620, .icons = {}});
  EXPECT_TRUE(window) << window.error().debug();
  if (!window) return out;
  setup_style();
  std::optional<::Window> shown;
  std::vector<ProbedItem> items;
  const auto find = [&](const std::string& text) {
    return std::find_if(items.begin(), items.end(), [&](const ProbedItem& i) { return i.text == text; });
  };
  for (Scene& scene : scenes) {
    // Enough frames for windows and popups to size themselves and the backdrop to settle; input that came is
    // taken in.
    const auto frames = [&] {
      set_item_probe(&items);
      for (int i = 0; i < 40; ++i) {
        items.clear();
        (*window)->poll();
        (*window)->frame(*scene.model->app);
      }
      set_item_probe(nullptr);
    };
    frames();
    if (!shown) {
      EXPECT_TRUE(wait_within([&] { return (shown = screen.find_window("tallowick-expected")).has_value(); }, 10s));
      if (!shown) return out;
      std::this_thread::sleep_for(500ms);  // mapped
      frames();
    }
    if (!scene.click_first.empty()) {
      const auto item = find(scene.click_first);
      EXPECT_NE(item, items.end()) << scene.click_first << " was not drawn";
      if (item == items.end()) continue;
      const ImVec2 at = centre(*item);
      screen.click(static_cast<int>(at.x), static_cast<int>(at.y));
      frames();
      park_mouse(screen);
      frames();
    }
    for (const std::string& text : scene.texts) {
      if (text == "wireless") {
        const ImGuiWindow* dialog = ImGui::FindWindowByName("wireless");
        EXPECT_NE(dialog, nullptr);
        if (dialog == nullptr) continue;
        out[text] = take_block(screen.display(), *shown, dialog->Pos,
                               ImVec2(dialog->Pos.x + dialog->Size.x, dialog->Pos.y + dialog->Size.y));
        continue;
      }
      const auto item = find(text);
      EXPECT_NE(item, items.end()) << text << " was not drawn";
      if (item != items.end()) out[text] = take_item(screen.display(), *shown, *item);
    }
  }
  park_mouse(screen);
  return out;
}

// Whether the window shows the block where it was drawn.
bool shows_in_place(const VirtualScreen& screen, ::Window window, const Block& expected) {
  return window_pixels(screen.display(), window, ImVec2(expected.x, expected.y),
                       ImVec2(expected.x + expected.width, expected.y + expected.height)) == expected.pixels;
}

// The same text drawn at another height is not always the same to the last level: the virtual screen's software
// renderer samples the glyphs' edges a little differently depending on where on the screen they fall, and a few
// of their pixels come out a level lighter or darker (one level at most was seen, in rows drawn 40 to 140 pixels
// lower, for about one name in twenty). Any other difference (another text, even by one character, a highlight, a
// dimmed or disabled drawing) is tens of levels or more.
constexpr int glyph_sampling_levels = 2;

bool alike(unsigned long a, unsigned long b) { return colour_distance(a, b) <= glyph_sampling_levels; }

constexpr int window_height = 620;

// The window's pixels under the block, over the window's whole height, or nothing when they cannot be read.
std::optional<std::vector<unsigned long>> column_of(const VirtualScreen& screen, ::Window window,
                                                    const Block& expected) {
  std::vector<unsigned long> column = window_pixels(screen.display(), window, ImVec2(expected.x, 0),
                                                    ImVec2(expected.x + expected.width, window_height));
  if (column.size() != static_cast<std::size_t>(expected.width) * window_height) return std::nullopt;
  return column;
}

// Where the window shows the block at its own left edge but at any height (rows above it may differ in
// height), alike within the glyphs' sampling: the block's centre, or nothing.
std::optional<ImVec2> find_in_column(const VirtualScreen& screen, ::Window window, const Block& expected) {
  const auto column = column_of(screen, window, expected);
  if (!column) return std::nullopt;
  for (int y = 0; y + expected.height <= window_height; ++y) {
    if (std::equal(expected.pixels.begin(), expected.pixels.end(),
                   column->begin() + static_cast<std::ptrdiff_t>(y) * expected.width, alike)) {
      return ImVec2(expected.x + expected.width * 0.5f, y + expected.height * 0.5f);
    }
  }
  return std::nullopt;
}

// For a failure's message: the height where the window came nearest to showing the block, how many of the block's
// pixels differ there by more than the glyphs' sampling, and by how much at most.
std::string nearest_in_column(const VirtualScreen& screen, ::Window window, const Block& expected) {
  const auto column = column_of(screen, window, expected);
  if (!column) return "the window's pixels could not be read";
  int nearest = -1;
  std::size_t fewest = expected.pixels.size() + 1;
  int largest = 0;
  for (int y = 0; y + expected.height <= window_height; ++y) {
    std::size_t differing = 0;
    int largest_here = 0;
    for (std::size_t i = 0; i < expected.pixels.size(); ++i) {
      const int distance = colour_distance(expected.pixels[i], (*column)[y * expected.width + i]);
      differing += distance > glyph_sampling_levels ? 1 : 0;
      largest_here = std::max(largest_here, distance);
    }
    if (differing < fewest) {
      nearest = y;
      fewest = differing;
      largest = largest_here;
    }
  }
  return fmt::format("nearest at height {}: {} of {} pixels differ, by up to {} levels", nearest, fewest,
                     expected.pixels.size(), largest);
}

// Waits until the window has drawn nothing new for a while: whatever was loading has arrived and no spinner turns,
// so that nothing moves under the pointer.
bool settles(const VirtualScreen& screen, ::Window window) {
  std::vector<unsigned long> last;
  auto since = std::chrono::steady_clock::now();
  return wait_within(
      [&] {
        auto now = window_pixels(screen.display(), window, ImVec2(0.0f, 0.0f), ImVec2(760.0f, 620.0f));
        if (now != last) {
          last = std::move(now);
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= 1500ms;
      },
      60s);
}

// Where the picker's box is: the same layout drawn headless.
ImVec2 picker_box() {
  Harness model;
  Headless layout;
  layout.frames(*model.app);
  const ProbedItem* box = layout.find("No device");  // the top bar's, drawn before the central panel's
  EXPECT_NE(box, nullptr);
  return box != nullptr ? centre(*box) : ImVec2();
}

// Where `text` is in the Wi-Fi dialog showing `dialog`, drawn headless.
ImVec2 dialog_spot(WirelessDialog dialog, std::string_view text) {
  Harness model;
  Headless layout;
  model.app->state.dialog = std::move(dialog);
  layout.frames(*model.app, 5);
  const ProbedItem* item = layout.find(text);
  EXPECT_NE(item, nullptr) << text << " is not in the dialog";
  return item != nullptr ? centre(*item) : ImVec2();
}

// The few pixels around a spot of the window, which change when the window draws the item there anew.
std::vector<unsigned long> around(const VirtualScreen& screen, ::Window window, ImVec2 at) {
  return window_pixels(screen.display(), window, ImVec2(at.x - 6.0f, at.y - 3.0f), ImVec2(at.x + 6.0f, at.y + 3.0f));
}

// What the window draws around the spot once it draws something else than `before` there, or after two seconds.
std::vector<unsigned long> drawn_after(const VirtualScreen& screen, ::Window window, ImVec2 at,
                                       const std::vector<unsigned long>& before) {
  wait_within([&] { return around(screen, window, at) != before; }, 2s);
  return around(screen, window, at);
}

// Rests the pointer on the spot until the window draws it hovered; returns what is drawn around it then.
std::vector<unsigned long> rest_on(VirtualScreen& screen, ::Window window, ImVec2 at) {
  const auto resting = around(screen, window, at);
  screen.move(static_cast<int>(at.x), static_cast<int>(at.y));
  return drawn_after(screen, window, at, resting);
}

// Clicks the item as a person does, each step once the window has drawn the one before: the pointer rests on
// the item until it is drawn hovered, the button is held until it is drawn pressed, and the pointer stays until
// the release has been drawn (a pointer that leaves before the window has seen the release clicks nothing).
// Items drawn alike in two of these states make that step wait for its deadline.
void click(VirtualScreen& screen, ::Window window, ImVec2 at) {
  const auto hovered = rest_on(screen, window, at);
  screen.press_button(true);
  const auto pressed = drawn_after(screen, window, at, hovered);
  screen.press_button(false);
  drawn_after(screen, window, at, pressed);
}

// Turns the wheel a notch over the spot the same way: the pointer rests there until it is drawn hovered and stays
// until the turn has been drawn (the window scrolls what is under the pointer when it takes the turn in). Returns
// what is drawn around the spot then; a wheel turned where nothing scrolls waits for its deadline.
std::vector<unsigned long> turn_wheel(VirtualScreen& screen, ::Window window, ImVec2 at, bool down) {
  const auto hovered = rest_on(screen, window, at);
  screen.turn_wheel(down);
  return drawn_after(screen, window, at, hovered);
}

// The program and its simulated device on the virtual screen, and what the tests do in its window.
class WifiWindow {
 public:
  // The models whose drawings the test compares the window with, drawn before the program starts.
  WifiWindow(std::unique_ptr<VirtualScreen> screen, TestDevice device, std::vector<Scene> scenes)
      : screen_(std::move(screen)), device_(std::move(device)) {
    // The dialog asking for the code, recognised by its Pair button (its first line names this program's host).
    Harness asking;
    asking.app->state.dialog = WirelessDialog::EnterCode{"tallowick-000000", ""};
    scenes.push_back({&asking, {"Pair"}});
    // A dialog that shows a failure, recognised by its Close button (below the failure's text, at its height).
    Harness failing;
    failing.app->state.dialog = WirelessDialog::Failed{"connection refused"};
    scenes.push_back({&failing, {"Close"}});
    // The device's row in the open picker, which the program lists among the rows of other tests' devices.
    Harness picking;
    picking.deliver(FrontendEvent::DiscoveredDevices{{DiscoveredDevice{device_.name, {}}}});
    scenes.push_back({&picking, {row_text()}, "No device"});
    for (const Scene& scene : scenes) wanted_ += scene.texts.size();
    expected_ = draw_expected(*screen_, std::move(scenes));
    sim_ = wifi_only(device_);
    app_.reset(new Child(start_program(*screen_, *sim_)));
  }

  VirtualScreen& screen() { return *screen_; }
  testsupport::DevSim& sim() { return *sim_; }
  Child& app() { return *app_; }
  const Block& expected(const std::string& text) { return expected_.at(text); }
  ::Window window() const { return *window_; }
  std::string row_text() const { return device_.name + " \u00b7 available to pair"; }

  void wait_for_window() {
    ASSERT_EQ(expected_.size(), wanted_) << "the expected drawings were not made";
    ASSERT_TRUE(wait_within([&] { return (window_ = screen_->find_window(program_title)).has_value(); }, 20s))
        << "the program's window did not appear";
  }

  // The code the device shows while a pair-setup is under way, once it shows one.
  std::optional<std::string> device_code(std::chrono::milliseconds limit = 60s) {
    std::optional<std::string> code;
    wait_within(
        [&] {
          const nlohmann::json shown = sim_->control({{"op", "wifi_code"}, {"udid", device_.udid}})["code"];
          if (shown.is_string()) code = shown.get<std::string>();
          return code.has_value();
        },
        limit);
    return code;
  }
  nlohmann::json device_events(const char* kind) {
    return sim_->control(
        {{"op", "requests"}, {"udid", device_.udid}, {"service", "remote_pairing"}, {"request", kind}})["requests"];
  }

  // Opens the picker and picks the device among the devices it lists as available to pair. Other tests' devices
  // come and go and move the rows: the rows down to the device's have to have stayed put for a while, and a pick
  // that opened no dialog, or opened another device's (the list changed under the pointer), is tried again, up to
  // five times: with rows coming and going every few seconds, three tries in a row were seen to be spoilt. A
  // failure says what each spoilt try saw, with a screenshot of it.
  void pick_device(const std::string& screenshot) {
    park_mouse(*screen_);
    // Drawn and still: a window mapped but not drawn yet shows another colour here than its panel's, which the
    // dialog's backdrop would then seem to have changed.
    ASSERT_TRUE(settles(*screen_, *window_)) << "the window kept changing";
    const unsigned long closed = screen_->pixel(dimmed_spot.x, dimmed_spot.y);
    std::string tries;
    constexpr int kTries = 5;
    for (int attempt = 1; attempt <= kTries && !budget_spent; ++attempt) {
      // Named after the device too: the same test of a parallel run would take the name of this one's.
      const auto spoilt = [&](std::string_view what) {
        const std::string shot = fmt::format("spoilt-{}-{}-{}", device_.udid, attempt, screenshot);
        screen_->screenshot(screenshots / shot);
        tries += fmt::format("\n  try {}: {} (screenshot {})", attempt, what, shot);
      };
      ASSERT_TRUE(announced_.settled_with(device_.name)) << device_.name << " was not announced" << tries;
      click(*screen_, *window_, picker_box());
      const std::optional<ImVec2> row = find_in_open_picker();
      if (!row) screen_->screenshot(screenshots / ("unlisted-" + device_.udid + "-" + screenshot));
      ASSERT_TRUE(row.has_value()) << "the open picker does not list " << device_.name << " ("
                                   << nearest_in_column(*screen_, *window_, expected(row_text())) << ")" << tries;
      if (attempt == 1) {
        EXPECT_GT(screen_->screenshot(screenshots / screenshot), 8u);
      }
      click(*screen_, *window_, *row);
      park_mouse(*screen_);
      // The dialog's backdrop shows that the pick was taken.
      if (!wait_within([&] { return screen_->pixel(dimmed_spot.x, dimmed_spot.y) != closed; }, 10s)) {
        spoilt("the click on the row opened no dialog");
        // Rows that came or went under the pointer between the press and the release, or between finding the row
        // and the click, can leave the picker open without a pick, and a click on its box would then close it. A
        // click away from it closes it first.
        screen_->click(dimmed_spot.x, dimmed_spot.y);
        park_mouse(*screen_);
        continue;
      }
      // A row that came or went between finding the row and the click gives the pick to another test's device.
      // That one asks for its own code, or, gone already, ends in a failure; its dialog is closed and the pick
      // tried again. This device shows its code before the dialog asks for it.
      std::optional<ImVec2> close;
      ASSERT_TRUE(wait_within(
          [&] {
            return shows_in_place(*screen_, *window_, expected("Pair")) ||
                   (close = find_in_column(*screen_, *window_, expected("Close"))).has_value();
          },
          60s))
          << "the dialog neither asked for a code nor showed a failure" << tries;
      if (!close && device_code(5s)) return;
      spoilt(close ? "the dialog showed a failure" : "the dialog asked for a code that the device does not show");
      click(*screen_, *window_,
            close ? *close : dialog_spot(WirelessDialog::EnterCode{"tallowick-000000", ""}, "Cancel"));
      park_mouse(*screen_);
      ASSERT_TRUE(wait_within([&] { return screen_->pixel(dimmed_spot.x, dimmed_spot.y) == closed; }, 10s))
          << "the dialog of the device picked by mistake stayed" << tries;
    }
    FAIL() << "the device's row could not be picked"
           << (budget_spent ? " within the test's budget" : fmt::format(" in {} tries", kTries)) << ":" << tries;
  }

  // Where the open picker shows the device's row, once it does. The picker shows eight rows at a time: when more
  // devices are listed above this one (other tests' devices), the list is scrolled to bring the row into view. The
  // row is looked for a second before each notch of the wheel (the list is drawn a frame or more after the click),
  // and the notches go down and up in growing sweeps, one down, two up, three down and so on: the row comes into
  // view wherever the list was scrolled to, even while other rows keep coming and going.
  std::optional<ImVec2> find_in_open_picker() {
    const Block& row = expected(row_text());
    // Drawn as the only row in the picker: where the list's first row is.
    const ImVec2 list(row.x + row.width * 0.5f, row.y + row.height * 0.5f);
    bool down = true;
    int sweep = 1;
    int notches_left = sweep;
    auto looked_since = std::chrono::steady_clock::now();
    std::optional<ImVec2> found;
    wait_within(
        [&] {
          if ((found = find_in_column(*screen_, *window_, row))) return true;
          if (std::chrono::steady_clock::now() - looked_since < 1s) return false;
          const auto turned = turn_wheel(*screen_, *window_, list, down);
          park_mouse(*screen_);
          drawn_after(*screen_, *window_, list, turned);  // the row under the pointer no longer drawn hovered
          if (--notches_left == 0) {
            down = !down;
            notches_left = ++sweep;
          }
          looked_since = std::chrono::steady_clock::now();
          return false;
        },
        45s);
    return found;
  }

  // Waits until the dialog asks for the code.
  void wait_for_code_entry() {
    park_mouse(*screen_);
    ASSERT_TRUE(wait_within([&] { return shows_in_place(*screen_, *window_, expected("Pair")); }, 60s))
        << "the dialog did not ask for the code";
  }

  // Types the code into the dialog's field and waits until Pair takes it (the button no longer drawn disabled).
  void enter_code(const std::string& code) {
    click(*screen_, *window_, dialog_spot(WirelessDialog::EnterCode{"tallowick-000000", ""}, "##code"));
    screen_->type_digits(*window_, code);
    EXPECT_TRUE(wait_within([&] { return !shows_in_place(*screen_, *window_, expected("Pair")); }, 10s))
        << "Pair stayed disabled after typing the code";
  }

 private:
  std::unique_ptr<VirtualScreen> screen_;
  TestDevice device_;
  std::size_t wanted_ = 0;
  std::map<std::string, Block> expected_;
  std::unique_ptr<testsupport::DevSim> sim_;
  std::unique_ptr<Child> app_;
  std::optional<::Window> window_;
  Announced announced_;
};

TEST_F(RealWindowWifi, PairsTheDeviceWithTheCodeItShowsAndReachesItOverWifi) {
  auto screen = start_screen();
  if (!screen) GTEST_SKIP() << "Xvfb is not available (install xvfb): the real window cannot be shown";
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program << " is not built";
  const TestDevice device = test_device();
  const std::string key = "rp:" + device.udid;
  const std::string os = "17.2 (21K365)";

  // After pairing: the picker names the device as paired over Wi-Fi, its panel shows its information, and later
  // the validation and the delivery into the app.
  Harness paired_model;
  paired_model.deliver(FrontendEvent::Devices{{paired(device.udid, device.name)}});
  paired_model.deliver(FrontendEvent::PairingFileReady{key, pairing_file()});
  paired_model.deliver(FrontendEvent::DeviceInfo{key, DeviceInfo{"AppleTV14,1", os, device.udid}});
  const SupportedApp hollowquay{"Hollowquay", std::string(kBundle),
                                "Marrowby/Documents/" + std::string(kDeliveredName)};
  paired_model.deliver(FrontendEvent::SupportedApps{key, std::vector<SupportedApp>{hollowquay}});
  Harness done_model;
  done_model.deliver(FrontendEvent::Devices{{paired(device.udid, device.name)}});
  done_model.deliver(FrontendEvent::PairingFileReady{key, pairing_file()});
  done_model.deliver(FrontendEvent::DeviceInfo{key, DeviceInfo{"AppleTV14,1", os, device.udid}});
  done_model.deliver(FrontendEvent::SupportedApps{key, std::vector<SupportedApp>{hollowquay}});
  done_model.deliver(FrontendEvent::ValidationResult{key, {}});
  done_model.deliver(FrontendEvent::InstallResult{key, hollowquay, {}});
  const std::string picked = device.name + " \u00b7 paired over Wi-Fi";
  WifiWindow w(std::move(screen), device,
               {{&paired_model, {picked, "AppleTV14,1", os, device.udid, "Validate", "Hollowquay"}},
                {&done_model, {"Works", "Sent"}}});
  ASSERT_NO_FATAL_FAILURE(w.wait_for_window());

  ASSERT_NO_FATAL_FAILURE(w.pick_device("wifi-1-picker.png"));
  const auto code = w.device_code();
  ASSERT_TRUE(code.has_value()) << "the device was not asked to pair";
  ASSERT_NO_FATAL_FAILURE(w.wait_for_code_entry());
  EXPECT_GT(w.screen().screenshot(screenshots / "wifi-2-code-asked.png"), 8u);
  w.enter_code(*code);
  EXPECT_GT(w.screen().screenshot(screenshots / "wifi-3-code-typed.png"), 8u);
  click(w.screen(), w.window(), dialog_spot(WirelessDialog::EnterCode{"tallowick-000000", *code}, "Pair"));

  ASSERT_TRUE(wait_within([&] { return !w.device_events("paired").empty(); }, 60s)) << "the device was not paired";
  park_mouse(w.screen());
  EXPECT_TRUE(wait_within([&] { return shows_in_place(w.screen(), w.window(), w.expected(picked)); }, 30s))
      << "the picker does not name the device as paired over Wi-Fi";
  EXPECT_GT(w.screen().screenshot(screenshots / "wifi-4-paired.png"), 8u);
  EXPECT_TRUE(w.device_events("setup_failed").empty());

  if (!w.sim().ready().value("tunnels", false)) {
    GTEST_SKIP() << "tunnels are unavailable (" << w.sim().ready()["tunnels_unavailable"].dump()
                 << "): the device's information, Validate and sending to an app are not tried";
  }
  // The selection reaches the device through its Wi-Fi tunnel and shows its information.
  for (const std::string& text : {std::string("AppleTV14,1"), os, device.udid}) {
    EXPECT_TRUE(wait_within([&] { return find_in_column(w.screen(), w.window(), w.expected(text)).has_value(); }, 45s))
        << text << " is not shown";
  }
  EXPECT_GT(w.screen().screenshot(screenshots / "wifi-5-information.png"), 8u);

  ASSERT_TRUE(settles(w.screen(), w.window())) << "the window kept changing";
  std::optional<ImVec2> validate;
  ASSERT_TRUE(wait_within(
      [&] { return (validate = find_in_column(w.screen(), w.window(), w.expected("Validate"))).has_value(); }, 30s))
      << "no Validate button";
  click(w.screen(), w.window(), *validate);
  park_mouse(w.screen());
  EXPECT_TRUE(wait_within([&] { return find_in_column(w.screen(), w.window(), w.expected("Works")).has_value(); }, 45s))
      << "Validate did not show Works";

  ASSERT_TRUE(settles(w.screen(), w.window())) << "the window kept changing";
  std::optional<ImVec2> app_button;
  ASSERT_TRUE(wait_within(
      [&] { return (app_button = find_in_column(w.screen(), w.window(), w.expected("Hollowquay"))).has_value(); }, 30s))
      << "the app is not listed";
  click(w.screen(), w.window(), *app_button);
  park_mouse(w.screen());
  const auto delivered = [&] {
    const nlohmann::json reply =
        w.sim().control({{"op", "files"}, {"udid", device.udid}, {"bundle_id", kBundle}, {"contents", true}});
    return std::any_of(reply["files"].begin(), reply["files"].end(), [](const nlohmann::json& file) {
      return file["path"].get<std::string>().ends_with(kDeliveredName);
    });
  };
  EXPECT_TRUE(wait_within(delivered, 45s)) << "nothing was delivered into the app";
  EXPECT_TRUE(wait_within([&] { return find_in_column(w.screen(), w.window(), w.expected("Sent")).has_value(); }, 45s))
      << "sending to the app did not show Sent";
  EXPECT_GT(w.screen().screenshot(screenshots / "wifi-6-validated-and-sent.png"), 8u);
  EXPECT_TRUE(w.app().running());
}

TEST_F(RealWindowWifi, AWrongCodeEndsWithThePairSetupFailureInTheDialog) {
  auto screen = start_screen();
  if (!screen) GTEST_SKIP() << "Xvfb is not available (install xvfb): the real window cannot be shown";
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program << " is not built";
  // The text of a pair-setup the device refused for the code: what the device library reports for it.
  const std::string failure = "SRP auth failed";
  Harness failed;
  failed.app->state.dialog = WirelessDialog::Failed{failure};
  WifiWindow w(std::move(screen), test_device(), {{&failed, {"wireless"}}});
  ASSERT_NO_FATAL_FAILURE(w.wait_for_window());

  ASSERT_NO_FATAL_FAILURE(w.pick_device("wifi-wrong-1-picker.png"));
  const auto code = w.device_code();
  ASSERT_TRUE(code.has_value()) << "the device was not asked to pair";
  ASSERT_NO_FATAL_FAILURE(w.wait_for_code_entry());
  const std::string wrong = *code == "000000" ? "111111" : "000000";
  w.enter_code(wrong);
  click(w.screen(), w.window(), dialog_spot(WirelessDialog::EnterCode{"tallowick-000000", wrong}, "Pair"));

  park_mouse(w.screen());
  EXPECT_TRUE(wait_within([&] { return shows_in_place(w.screen(), w.window(), w.expected("wireless")); }, 30s))
      << "the dialog does not show \"" << failure << "\"";
  EXPECT_GT(w.screen().screenshot(screenshots / "wifi-wrong-2-failed.png"), 8u);
  EXPECT_EQ(w.device_events("setup_failed").size(), 1u);
  EXPECT_TRUE(w.device_events("paired").empty());

  // Close takes the dialog and its backdrop away.
  const unsigned long dimmed = w.screen().pixel(dimmed_spot.x, dimmed_spot.y);
  click(w.screen(), w.window(), dialog_spot(WirelessDialog::Failed{failure}, "Close"));
  park_mouse(w.screen());
  EXPECT_TRUE(wait_within([&] { return !shows_in_place(w.screen(), w.window(), w.expected("wireless")); }, 10s))
      << "Close left the dialog";
  EXPECT_TRUE(wait_within([&] { return w.screen().pixel(dimmed_spot.x, dimmed_spot.y) != dimmed; }, 10s))
      << "the backdrop stayed";
  EXPECT_GT(w.screen().screenshot(screenshots / "wifi-wrong-3-closed.png"), 2u);
  EXPECT_TRUE(w.app().running());
}

TEST_F(RealWindowWifi, CancelWhileTheCodeIsAskedForClosesTheDialogWithoutAFailure) {
  auto screen = start_screen();
  if (!screen) GTEST_SKIP() << "Xvfb is not available (install xvfb): the real window cannot be shown";
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program << " is not built";
  WifiWindow w(std::move(screen), test_device(), {});
  ASSERT_NO_FATAL_FAILURE(w.wait_for_window());
  park_mouse(w.screen());
  ASSERT_TRUE(settles(w.screen(), w.window()));
  const unsigned long plain = w.screen().pixel(dimmed_spot.x, dimmed_spot.y);

  ASSERT_NO_FATAL_FAILURE(w.pick_device("wifi-cancel-1-picker.png"));
  const auto first = w.device_code();
  ASSERT_TRUE(first.has_value()) << "the device was not asked to pair";
  ASSERT_NO_FATAL_FAILURE(w.wait_for_code_entry());
  EXPECT_GT(w.screen().screenshot(screenshots / "wifi-cancel-2-code-asked.png"), 8u);
  click(w.screen(), w.window(), dialog_spot(WirelessDialog::EnterCode{"tallowick-000000", ""}, "Cancel"));
  park_mouse(w.screen());
  EXPECT_TRUE(wait_within([&] { return w.screen().pixel(dimmed_spot.x, dimmed_spot.y) == plain; }, 10s))
      << "Cancel left the dialog";
  // The device's pair-setup ends with the connection; no failure reaches the window.
  EXPECT_TRUE(wait_within([&] { return !w.device_code(100ms).has_value(); }, 20s))
      << "the device still waits for the code";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(w.screen().pixel(dimmed_spot.x, dimmed_spot.y), plain) << "a dialog came back after Cancel";
  EXPECT_FALSE(shows_in_place(w.screen(), w.window(), w.expected("Pair")));
  EXPECT_GT(w.screen().screenshot(screenshots / "wifi-cancel-3-closed.png"), 2u);
  EXPECT_TRUE(w.device_events("paired").empty());

  // Picking the device again starts a new attempt.
  ASSERT_NO_FATAL_FAILURE(w.pick_device("wifi-cancel-4-picker-again.png"));
  const auto second = w.device_code();
  ASSERT_TRUE(second.has_value()) << "picking the device again did not start a new pair-setup";
  ASSERT_NO_FATAL_FAILURE(w.wait_for_code_entry());
  EXPECT_GT(w.screen().screenshot(screenshots / "wifi-cancel-5-code-asked-again.png"), 8u);
  EXPECT_TRUE(w.app().running());
}

}  // namespace
}  // namespace uitest
