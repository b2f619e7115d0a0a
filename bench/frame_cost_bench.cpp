// What one frame of the window costs (the time per iteration) on the CPU (layout and draw lists, nothing sent to a
// screen) when its content is as large as devices and the log can make it: a full log panel, a full device picker, a
// long app list.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "logging/log_buffer.h"
#include "ui/test_harness.h"

namespace {

using namespace tallowick::ui;
using platform::log::Level;
using tallowick::logging::LogBuffer;
using uitest::PanelsOnly;

// The tests' headless toolkit, without their record of what each frame drew.
class Headless : public uitest::Headless {
 public:
  Headless() { set_item_probe(nullptr); }
};

// Printable text of `bytes` bytes in words, as a DEBUG dump of a device's message reads.
std::string dump_text(std::size_t bytes, int seed) {
  std::string text;
  text.reserve(bytes);
  for (int word = seed; text.size() < bytes; ++word) text += "key" + std::to_string(word % 977) + "=<data 0x1f> ";
  text.resize(bytes);
  return text;
}

std::shared_ptr<LogBuffer> full_log(std::size_t message_bytes) {
  auto buffer = std::make_shared<LogBuffer>();
  for (int i = 0; i < static_cast<int>(LogBuffer::capacity); ++i) {
    buffer->push({Level::Debug, "quorlet::services::lockdown", dump_text(message_bytes, i)});
  }
  return buffer;
}

void run_frames(benchmark::State& bench, Headless& ui, PanelsOnly& window) {
  for (auto _ : bench) {
    ui.frame(window);
    window.taken();
  }
}

// The log panel open on 500 entries of `range(0)` bytes each, following the newest.
void BM_LogPanel(benchmark::State& bench) {
  Headless ui;
  PanelsOnly window;
  ViewState& state = window.state;
  state.log_buffer = full_log(static_cast<std::size_t>(bench.range(0)));
  state.show_logs = true;
  ui.frames(window, 15);  // the panel slides in and settles
  run_frames(bench, ui, window);
}
BENCHMARK(BM_LogPanel)->Arg(80)->Arg(LogBuffer::max_message_bytes)->Unit(benchmark::kMillisecond);

// The log panel open on a full buffer while a new entry comes every frame, each dropping the oldest.
void BM_LogPanelWhileLogging(benchmark::State& bench) {
  Headless ui;
  PanelsOnly window;
  ViewState& state = window.state;
  state.log_buffer = full_log(LogBuffer::max_message_bytes);
  state.show_logs = true;
  ui.frames(window, 15);
  int next = 0;
  for (auto _ : bench) {
    state.log_buffer->push({Level::Debug, "quorlet::services::lockdown", dump_text(4096, next++)});
    ui.frame(window);
  }
}
BENCHMARK(BM_LogPanelWhileLogging)->Unit(benchmark::kMillisecond);

// The log panel open on a full buffer while the window is dragged wider and narrower, its width changing each frame.
void BM_LogPanelWhileResizing(benchmark::State& bench) {
  Headless ui;
  PanelsOnly window;
  window.state.log_buffer = full_log(LogBuffer::max_message_bytes);
  window.state.show_logs = true;
  ui.frames(window, 15);
  int step = 0;
  for (auto _ : bench) {
    ImGui::GetIO().DisplaySize.x = 700.0f + static_cast<float>(step++ % 100);
    ui.frame(window);
  }
}
BENCHMARK(BM_LogPanelWhileResizing)->Unit(benchmark::kMillisecond);

// The device picker open on `range(0)` listed devices and as many found on the network.
void BM_DevicePickerOpen(benchmark::State& bench) {
  Headless ui;
  PanelsOnly window;
  ViewState& state = window.state;
  for (int i = 0; i < bench.range(0); ++i) {
    const std::string id = "00008110-" + std::to_string(100000000 + i);
    state.device_list.push_back({"usb:" + id, "iPhone of desk " + std::to_string(i), DeviceKind::Usb});
    state.discovered.push_back({"Apple TV in room " + std::to_string(i), {}});
  }
  ui.frame(window);
  ui.click_at(window, ImVec2(100.0f, 16.0f));  // on the picker, which opens
  run_frames(bench, ui, window);
}
BENCHMARK(BM_DevicePickerOpen)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond);

// Lists one device and selects it; its view is the panel's.
DeviceView& select_device(ViewState& state) {
  const std::string key = "usb:00008110-001A2B3C4D5E6F01";
  state.device_list.push_back({key, "Desk iPhone", DeviceKind::Usb});
  state.selected = key;
  return state.device_view(key);
}

// The selected device's panel with a pairing file held and `range(0)` apps listed.
void BM_AppList(benchmark::State& bench) {
  Headless ui;
  PanelsOnly window;
  DeviceView& view = select_device(window.state);
  view.held_file = OpState<ExportedPairingFile>::done(uitest::pairing_file());
  std::vector<SupportedApp> apps;
  for (int i = 0; i < bench.range(0); ++i) {
    apps.push_back({"Brackwater", "com.example.brackwater" + std::to_string(i), "pairingFile.plist"});
  }
  view.apps = OpState<std::vector<SupportedApp>>::done(std::move(apps));
  ui.frames(window);
  run_frames(bench, ui, window);
}
// A device's answer is kept to 16 installs under each of the 11 names an app table holds.
BENCHMARK(BM_AppList)->Arg(4)->Arg(176)->Unit(benchmark::kMillisecond);

// The selected device's panel with its pairing file's text open, the text `range(0)` bytes in lines of 64.
// The multiplexer hands a pair record of up to 16 MiB.
void BM_PairingFileContents(benchmark::State& bench) {
  Headless ui;
  PanelsOnly window;
  DeviceView& view = select_device(window.state);
  std::string text;
  for (int line = 0; text.size() < static_cast<std::size_t>(bench.range(0)); ++line) {
    text += "\t\t" + dump_text(61, line) + "\n";
  }
  view.held_file = OpState<ExportedPairingFile>::done(
      ExportedPairingFile{std::vector<std::uint8_t>(text.begin(), text.end()), text, "pairingFile.plist"});
  view.apps = OpState<std::vector<SupportedApp>>::done(std::vector<SupportedApp>{});
  // The tree node opens on a click where the frame drew it.
  set_item_probe(&ui.items);
  ui.frames(window);
  ui.click(window, "Contents");
  set_item_probe(nullptr);
  ui.frames(window);
  run_frames(bench, ui, window);
}
BENCHMARK(BM_PairingFileContents)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// The selected device's panel when every text a device or the multiplexer hands the window is `range(0)` bytes
// long: its name, model and OS version, the status rows' errors (the mouse on one, so its hover text shows too), the
// progress line, the validation and install errors and the device list's error above the panel.
void BM_LongDeviceTexts(benchmark::State& bench) {
  Headless ui;
  PanelsOnly window;
  ViewState& state = window.state;
  const std::string long_text = dump_text(static_cast<std::size_t>(bench.range(0)), 7);
  DeviceView& view = select_device(state);
  state.device_list.back().name = long_text;
  view.info = OpState<tallowick::backend::DeviceInfo>::done(
      tallowick::backend::DeviceInfo{long_text, long_text, "00008110-001A2B3C4D5E6F01"});
  for (auto& row : view.rows) row = OpState<bool>::done(std::unexpected(long_text));
  view.progress = long_text;
  view.held_file = OpState<ExportedPairingFile>::done(uitest::pairing_file());
  view.validation = OpState<void>::done(std::unexpected(long_text));
  const SupportedApp app{"Brackwater", "com.example.brackwater", "pairingFile.plist"};
  view.apps = OpState<std::vector<SupportedApp>>::done(std::vector<SupportedApp>{app});
  view.installs[app.bundle_id] = OpState<void>::done(std::unexpected(long_text));
  state.device_list_error = long_text;
  set_item_probe(&ui.items);
  ui.frames(window);
  // The row's error is the item after its label.
  const ProbedItem& error = ui.items[static_cast<std::size_t>(ui.index_of("Developer mode") + 1)];
  ImGui::GetIO().MousePos = ImVec2((error.min.x + error.max.x) * 0.5f, (error.min.y + error.max.y) * 0.5f);
  ui.frames(window);
  set_item_probe(nullptr);
  run_frames(bench, ui, window);
}
BENCHMARK(BM_LongDeviceTexts)->Arg(64)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
