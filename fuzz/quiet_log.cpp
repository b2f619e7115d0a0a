// Every fuzz target formats each log event at every level, so the texts built from device data run too, and
// drops it: writing gigabytes of warnings out would slow a run down several times.
#include "platform/log/log.h"

namespace {

const bool installed = [] {
  platform::log::install({*platform::log::Filter::parse("trace"), /*console=*/false, /*colour=*/false, {}});
  return true;
}();

}  // namespace
