/*
 * Opens a library with dlopen and remembers the first symbol lookup that fails, so a caller can
 * bind a whole set and check it once.
 */
#include "platform/loader/shared_library.h"

#include <dlfcn.h>

namespace platform::loader {

std::expected<SharedLibrary, std::string> SharedLibrary::open(std::string name) {
  // RTLD_NOW makes unresolved functions fail here, where the error can be returned, not at a later
  // call.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : name + " cannot be loaded");
  }
  return SharedLibrary(handle, std::move(name));
}

void* SharedLibrary::address_of(const char* symbol) {
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr && missing_.empty()) missing_ = symbol;
  return address;
}

std::expected<void, std::string> SharedLibrary::complete() const {
  if (missing_.empty()) return {};
  return std::unexpected(name_ + " has no " + missing_);
}

}  // namespace platform::loader
