// Running an io_context on a thread of its own, past handlers that throw.
#pragma once

#include <string_view>

#include <asio/io_context.hpp>

namespace platform::async {

// Runs `context` on the calling thread until it runs out of work or is stopped. A handler that throws ends only
// itself: what escaped it is logged as report_task_exception does under `name`, and the thread goes back to serving
// the others.
void run_despite_throws(asio::io_context& context, std::string_view name) noexcept;

}  // namespace platform::async
