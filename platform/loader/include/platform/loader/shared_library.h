// A system library opened while the program runs, for a part used rarely enough that the program should not load
// the library (and the many it brings) at start. Once open it stays loaded: such libraries keep process-wide state
// that cannot be set up a second time.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform::loader {

class SharedLibrary {
 public:
  // The library the dynamic loader finds under `name` (a soname such as "libcurl.so.4"), or why it cannot be loaded.
  static std::expected<SharedLibrary, std::string> open(std::string name);

  // Points `function` at the library's `symbol`; one that is missing is reported by `complete`.
  template <class Function>
  void bind(const char* symbol, Function& function) {
    function = reinterpret_cast<Function>(address_of(symbol));
  }

  // Whether every symbol bound so far was found, else which one was not.
  std::expected<void, std::string> complete() const;

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* address_of(const char* symbol);

  void* handle_;
  std::string name_;
  std::string missing_;
};

}  // namespace platform::loader
