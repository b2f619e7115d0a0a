/*
 * Keeps the calling thread inside the context until it stops or runs out of work, resuming after
 * each reported exception.
 */
#include "platform/async/run_despite_throws.h"

#include <exception>

#include "platform/async/task.h"

namespace platform::async {

void run_despite_throws(asio::io_context& context, std::string_view name) noexcept {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      report_task_exception(name, std::current_exception());
    }
  }
}

}  // namespace platform::async
