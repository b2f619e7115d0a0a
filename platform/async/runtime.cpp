/*
 * Starts POSIX threads with an optional stack size and builds a pool of them around one
 * io_context. Each worker enters run_despite_throws, and a work guard keeps it there while nothing
 * is queued. Teardown has to stop the context before the thread list is cleared, because
 * destroying a Thread joins it.
 */
#include "platform/async/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/async/run_despite_throws.h"
#include "platform/async/task.h"

namespace platform::async {

struct Thread::Handle {
  pthread_t id;
  // True until the thread is joined or detached; either may happen only once, so later calls
  // return early.
  bool running = true;
};

namespace {
void* thread_main(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  try {
    (*body)();
  } catch (...) {
    report_task_exception("thread", std::current_exception());
  }
  return nullptr;
}

void check(int code, const char* what) {
  if (code != 0) throw std::system_error(code, std::generic_category(), what);
}
}  // namespace

Thread Thread::spawn(std::function<void()> body, std::optional<std::size_t> stack_size) {
  pthread_attr_t attributes;
  check(pthread_attr_init(&attributes), "pthread_attr_init");
  struct AttrCleanup {
    pthread_attr_t* attributes;
    ~AttrCleanup() { pthread_attr_destroy(attributes); }
  } cleanup{&attributes};
  if (stack_size) check(pthread_attr_setstacksize(&attributes, *stack_size), "pthread_attr_setstacksize");

  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  auto handle = std::make_unique<Handle>();
  // Ownership of the body passes only on success: when creation fails, check throws and the
  // unique_ptr still frees it.
  check(pthread_create(&handle->id, &attributes, thread_main, owned.get()), "failed to spawn thread");
  owned.release();  // the thread owns its body now
  Thread thread;
  thread.handle_ = handle.release();
  return thread;
}

Thread::Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Thread::~Thread() {
  if (handle_ && handle_->running) join();
  delete handle_;
}

void Thread::join() {
  if (!handle_ || !handle_->running) return;
  pthread_join(handle_->id, nullptr);
  handle_->running = false;
}

void Thread::detach() {
  if (!handle_ || !handle_->running) return;
  pthread_detach(handle_->id);
  handle_->running = false;
}

// hardware_concurrency may give 0 when the count is unknown; that becomes 1.
unsigned Runtime::default_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

Runtime::Runtime(unsigned threads, std::size_t stack_size)
    : context_(static_cast<int>(threads)), work_(asio::make_work_guard(context_)) {
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.push_back(Thread::spawn([this] { run_despite_throws(context_, "runtime worker"); }, stack_size));
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, and the work guard holds started
    // workers in the context, so without this stop the joins below would wait forever.
    context_.stop();
    threads_.clear();  // joins the ones that started
    throw;
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  threads_.clear();
}

}  // namespace platform::async
