#include "backend/host_label.h"

#include <uuid/uuid.h>

namespace tallowick::backend {

const std::string& host_label() {
  // A function-local static is initialised exactly once, concurrent first callers waiting for it.
  static const std::string label = [] {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_lower(uuid, text);
    return "tallowick-" + std::string(text, 6);
  }();
  return label;
}

}  // namespace tallowick::backend
