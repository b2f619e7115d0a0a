/*
 * Keeps view state per device key, apart from the device list, which is searched by the same kind
 * of key.
 */
#include "ui/view_state.h"

namespace tallowick::ui {

void DeviceView::reset_pairing() {
  held_file = OpState<ExportedPairingFile>::idle();
  pairing_request = 0;
  validation = OpState<void>::idle();
  progress.reset();
  save_error.reset();
  installs.clear();
}

// An unknown key gets a default view inserted.
DeviceView& ViewState::device_view(const std::string& key) { return views[key]; }

const DeviceView& ViewState::device_view(const std::string& key) const {
  // Static, so the reference returned for an unknown key outlives the call.
  static const DeviceView fresh;
  const auto found = views.find(key);
  return found != views.end() ? found->second : fresh;
}

// Null when unlisted; the pointer leads into device_list, so don't hold it across changes to the
// list.
const DeviceEntry* ViewState::listed(const std::string& key) const {
  for (const auto& entry : device_list) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

}  // namespace tallowick::ui
