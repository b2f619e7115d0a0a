// The display number an X server started with "-displayfd <fd>" writes to that descriptor once it accepts clients.
#pragma once

#include <optional>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace testsupport {

// Reads the server's line from the read end of its pipe and closes it: ":<number>", or nullopt when the server
// wrote nothing within ten seconds.
inline std::optional<std::string> read_display_name(int fd) {
  std::string number;
  pollfd wait{fd, POLLIN, 0};
  char c = 0;
  while (::poll(&wait, 1, 10000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fd);
  if (number.empty()) return std::nullopt;
  return ":" + number;
}

}  // namespace testsupport
