// The properties of a TXT record as Avahi hands it over: "key=value" strings, a bare key without "=".
#pragma once

#include <vector>

#include <avahi-common/strlst.h>

#include "platform/mdns/mdns.h"

namespace platform::mdns {

// In the order the record carries them.
std::vector<TxtProperty> txt_properties(AvahiStringList* list);

}  // namespace platform::mdns
