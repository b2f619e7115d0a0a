// How often the real window on a virtual X screen draws while only a spinner moves.
#include <sys/resource.h>

#include <future>

// Last: it brings Xlib's macros.
#include "ui/real_window.h"

namespace uitest {
namespace {

double cpu_seconds_of_this_process() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A device waits for the user's answer to its trust dialog, and nothing else happens: the spinner keeps turning,
// at a third of the animation rate. The frames drawn and the CPU time they took go to the test's output.
TEST(RealWindowFrameRate, ASpinnerAloneDrawsAtAThirdOfTheAnimationRate) {
  auto screen = start_screen();
  if (!screen) GTEST_SKIP() << "Xvfb is not available (install xvfb): the real window cannot be shown";
  ::setenv("DISPLAY", screen->name().c_str(), 1);
  Harness h;
  const std::string key = "usb:A";
  h.deliver(FrontendEvent::Devices{{usb("A", "Test iPhone")}});
  h.app->state.device_view(key).held_file = OpState<ExportedPairingFile>::running();

  constexpr auto watched = 3s;
  std::promise<void> window_shown;
  double cpu_before = 0.0;
  double cpu_after = 0.0;
  std::thread closer([&] {
    std::optional<::Window> shown;
    if (!wait_until([&] { return (shown = screen->find_window("tallowick-rate-test")).has_value(); }, 10s)) return;
    std::this_thread::sleep_for(1s);  // the window has settled
    cpu_before = cpu_seconds_of_this_process();
    window_shown.set_value();
    std::this_thread::sleep_for(watched);
    cpu_after = cpu_seconds_of_this_process();
    screen->close(*shown);
  });
  std::vector<ProbedItem> items;
  std::shared_future<void> counting = window_shown.get_future().share();
  const auto started = std::chrono::steady_clock::now();
  auto ran = run_window(
      WindowOptions{.title = "rate test", .app_id = "tallowick-rate-test", .width = 760, .height = 620, .icons = {}},
      [&](std::function<void()>) {
        set_item_probe(&items);
        return std::move(h.app);
      });
  const std::chrono::duration<double> shown_for = std::chrono::steady_clock::now() - started;
  set_item_probe(nullptr);
  closer.join();
  ASSERT_TRUE(ran) << ran.error().debug();
  ASSERT_EQ(counting.wait_for(0s), std::future_status::ready) << "the window did not appear";

  // One spinner a frame.
  const auto frames =
      std::count_if(items.begin(), items.end(), [](const ProbedItem& item) { return item.text == spinner_probe_text; });
  std::cout << "frames drawn in " << shown_for.count() << " s: " << frames << ", CPU in the " << watched.count()
            << " s watched: " << (cpu_after - cpu_before) << " s\n";
  // 20 a second while the window was shown, and a few more while it settled at the start.
  EXPECT_LT(static_cast<double>(frames), shown_for.count() * 20.0 + 30.0) << "drawn faster than the spinner asks";
  EXPECT_GT(frames, 10) << "the spinner did not turn";
}

}  // namespace
}  // namespace uitest
