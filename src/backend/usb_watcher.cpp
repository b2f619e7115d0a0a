#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "backend/error_text.h"
#include "backend/usb.h"
#include "backend/worker.h"
#include "platform/async/runtime.h"
#include "platform/async/task.h"
#include "platform/log/log.h"

namespace tallowick::backend {

namespace pa = platform::async;

namespace {

std::string stop_text(const std::string& reason) { return fmt::format("usbmuxd listen stopped: {}", reason); }

void push(const pa::UnboundedSender<DeviceNotice>& notices, DeviceNotice notice) {
  if (!notices.send(std::move(notice))) throw std::runtime_error("device watcher stopped");
}

}  // namespace

namespace usb {

asio::awaitable<void> watch(quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr,
                            pa::UnboundedSender<DeviceNotice> notices) {
  std::optional<quorlet::DeviceError> failure;
  auto connection = co_await connect_multiplexer(std::move(addr));
  if (!connection) {
    failure = std::move(connection.error());
  } else if (auto stream = co_await connection->listen(); !stream) {
    failure = std::move(stream.error());
  } else {
    while (auto item = co_await stream->next_listen_event()) {
      if (!*item) {
        failure = std::move(item->error());
        break;
      }
      push(notices, DeviceNotice{});  // what changed does not matter: every refresh reads the whole list
    }
  }
  // Nothing watches the multiplexer after this, so the window is told that its list will no longer follow.
  if (failure) {
    auto reason = error_text(*failure);
    LOG_WARN(kLogTarget, "usbmuxd listen stopped: {}", reason);
    push(notices, DeviceNotice{stop_text(reason)});
  } else {
    push(notices, DeviceNotice{stop_text("the multiplexer closed the connection")});
  }
}

}  // namespace usb

namespace worker {

void usb_runtime_thread(quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr,
                        pa::UnboundedSender<DeviceNotice> notices) {
  // Built here rather than inside the watch so that a runtime that cannot be built says so. The I/O and timer
  // machinery is made on first use: a timer makes it now.
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
    asio::steady_timer{*runtime};
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("failed to build the usbmuxd runtime: {}", e.what()));
  }
  // A failure inside the watch (a push on a closed channel) leaves run() and ends this thread.
  asio::co_spawn(*runtime, usb::watch(std::move(addr), std::move(notices)), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  runtime->run();
}

void spawn_usb_watcher(std::shared_ptr<Worker> worker, asio::any_io_executor executor) {
  auto [notices, receiver] = pa::unbounded_channel<DeviceNotice>();
  pa::Thread::spawn([addr = worker->settings.usbmuxd, notices = std::move(notices)] {
    usb_runtime_thread(addr, notices);
  }).detach();
  pa::spawn_detached(executor, usb_loop(std::move(worker), std::move(receiver)), "device list refresh");
}

asio::awaitable<void> usb_loop(std::shared_ptr<Worker> worker, pa::UnboundedReceiver<DeviceNotice> notices) {
  bool list_error_shown = !co_await usb::refresh(worker);
  while (auto notice = co_await notices.receive()) {
    if (notice->stopped) {
      // Told once: not when the last refresh already showed why the list cannot be read.
      if (!list_error_shown) worker->frontend.send(FrontendEvent::DeviceListError{*notice->stopped});
      continue;
    }
    list_error_shown = !co_await usb::refresh(worker);
  }
}

}  // namespace worker

}  // namespace tallowick::backend
