// The window's panels. Each draws from a const view of the model and returns what the user asked for in it; none
// changes the model, sends a command or touches a file.
#pragma once

#include <functional>
#include <optional>

#include "ui/log_view.h"
#include "ui/user_action.h"
#include "ui/view_state.h"

namespace tallowick::ui {

// The toolkit-side state of the layout (panel sizes and animation), not part of the model.
struct LayoutState {
  float log_panel_height = 180.0f;
  float log_panel_openness = 0.0f;  // 0 closed, 1 open; animated between
  // This frame's space between the top bar and the log panel, in screen coordinates.
  float central_top = 0.0f;
  float central_bottom = 0.0f;
  LogRows log_rows;
};

// One frame of the whole window: the top bar, the log panel, the central panel and the dialog above them. Each
// panel's actions go to `take` before the next panel draws, so a pick in the top bar shows in the same frame;
// `state` may change in `take`.
void draw_window(const ViewState& state, LayoutState& layout, const std::function<void(UserActions)>& take);

// The top bar: the device picker, "Pair over Wi-Fi" and the "Logs" toggle.
UserActions top_bar(const ViewState& state, LayoutState& layout);
// The log panel at the bottom, sliding in and out with show_logs.
void log_panel(const ViewState& state, LayoutState& layout);
// The space between the two: the selected device's panel, or the empty state.
UserActions central_panel(const ViewState& state, const LayoutState& layout);
// One device's panel.
UserActions device_panel(const DeviceEntry& entry, const DeviceView& view);
// The modal Wi-Fi pairing dialog while `dialog` holds a state; taken down when it holds none.
UserActions wireless_dialog(const std::optional<WirelessDialog>& dialog);

}  // namespace tallowick::ui
