// What the program takes from its environment. Read once by the program at start and handed to the backend, which
// hands it down from there, so that no part of the backend, and nothing in the device library, reads an
// environment variable.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "quorlet/error.h"
#include "quorlet/usbmuxd/usbmuxd.h"

namespace tallowick::backend::settings {

struct Settings {
  // USBMUXD_SOCKET_ADDRESS ("host:port" or "UNIX:/path"), else the platform's socket. A value that cannot be read
  // is kept as its error, which every request to the multiplexer then reports.
  quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> usbmuxd;
  // The signing service's origin: TALLOWICK_TSS_URL, else the vendor's.
  std::string tss_origin;
  // Where the Developer Disk Image files are looked for, in order: "DeveloperDiskImage" beside the executable,
  // then $XDG_DATA_HOME/tallowick/DeveloperDiskImage (~/.local/share/tallowick/DeveloperDiskImage without it).
  std::vector<std::filesystem::path> disk_image_folders;
  // The network interfaces multicast DNS may use: TALLOWICK_MDNS_INTERFACES, names separated by commas; every
  // interface without it. Tests keep multicast inside their own namespaces with it.
  std::vector<std::string> mdns_interfaces;
};

// The settings as this process's environment gives them.
Settings from_environment();

}  // namespace tallowick::backend::settings
