// The one name under which this computer presents itself to devices during this run.
#pragma once

#include <string>

namespace tallowick::backend {

// "tallowick-" and six lower-case hexadecimal digits, drawn once per run.
const std::string& host_label();

}  // namespace tallowick::backend
