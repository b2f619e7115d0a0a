// Peak memory of reading the worst documents each property-list reader gets: many one-byte values, references shared
// many times over, long runs of tiny elements. Each case runs in a child process of its own, whose peak resident
// size is reset once the document is built, so the figure is what reading alone added. Reports, never fails.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/byte_writer.h"
#include "platform/plist/reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A binary document whose top object is an array of `count` references of `ref_size` bytes, each to object 1
// (`true`): every element a value of its own, from one or a few bytes of the document.
Bytes binary_shared_array(std::size_t count, std::size_t ref_size) {
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  const std::uint64_t array_at = out.size();
  out.push_back(0xAF);
  out.push_back(0x13);
  platform::bytes::append_be_width(out, count, 8);
  for (std::size_t i = 0; i < count; ++i) platform::bytes::append_be_width(out, 1, ref_size);
  const std::uint64_t true_at = out.size();
  out.push_back(0x09);
  const std::uint64_t table = out.size();
  platform::bytes::append_be_width(out, array_at, 8);
  platform::bytes::append_be_width(out, true_at, 8);
  out.insert(out.end(), 6, 0);
  out.push_back(8);
  out.push_back(static_cast<std::uint8_t>(ref_size));
  platform::bytes::append_be_width(out, 2, 8);
  platform::bytes::append_be_width(out, 0, 8);
  platform::bytes::append_be_width(out, table, 8);
  return out;
}

// An XML array of `element` repeated until the document has about `size` bytes.
Bytes xml_array(std::size_t size, const std::string& element) {
  std::string text = "<plist><array>";
  while (text.size() + element.size() + 16 < size) text += element;
  text += "</array></plist>";
  return Bytes(text.begin(), text.end());
}

// An XML dictionary of distinct short keys, each to <true/>, of about `size` bytes.
Bytes xml_dictionary(std::size_t size) {
  std::string text = "<plist><dict>";
  for (std::size_t i = 0; text.size() + 40 < size; ++i) text += "<key>k" + std::to_string(i) + "</key><true/>";
  text += "</dict></plist>";
  return Bytes(text.begin(), text.end());
}

// The most reading `document` may add: an XML document has more per byte than a binary one.
double budget(const Bytes& document) {
  using namespace platform::plist;
  const std::string_view magic = "bplist";
  const bool binary = document.size() >= magic.size() && std::equal(magic.begin(), magic.end(), document.begin());
  const std::size_t per_byte = binary ? kDecodedBytesPerByte : kXmlDecodedBytesPerByte;
  const double limit = static_cast<double>(kDecodedBytesFloor) + static_cast<double>(per_byte * document.size());
  return std::min(limit, static_cast<double>(kMaxDecodedBytes));
}

// Resident and peak resident size of this process, in bytes.
std::size_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}

struct Case {
  const char* name;
  std::function<Bytes()> build;
};

// In a child: builds the document, resets the peak, reads, and prints what reading added.
void measure(const Case& c) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const Bytes document = c.build();
    std::ofstream("/proc/self/clear_refs") << "5";  // peak resident size := current
    const std::size_t before = status_bytes("VmRSS:");
    auto value = platform::plist::read(document);
    const std::size_t peak = status_bytes("VmHWM:");
    const double added = peak > before ? static_cast<double>(peak - before) : 0.0;
    const double limit = budget(document);
    std::printf("%-44s %8.1f MB  peak +%8.1f MB  %5.2fx  budget %6.1f MB %-6s  %s\n", c.name,
                static_cast<double>(document.size()) / 1e6, added / 1e6, added / static_cast<double>(document.size()),
                limit / 1e6, added <= limit ? "within" : "OVER", value ? "read" : value.error().message.c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%-44s did not finish (status %d)\n", c.name, status);
}

}  // namespace

int main() {
  constexpr std::size_t MB = 1000 * 1000;
  const std::vector<Case> cases = {
      {"binary: 16 MB array of one-byte references", [] { return binary_shared_array(16 * MB, 1); }},
      {"binary: 60 MB array of one-byte references", [] { return binary_shared_array(60 * MB, 1); }},
      {"binary: 2 MB array of one-byte references", [] { return binary_shared_array(2 * MB, 1); }},
      {"binary: 60 MB array of eight-byte references", [] { return binary_shared_array(60 * MB / 8, 8); }},
      {"XML: 63 MB array of <true/>", [] { return xml_array(63 * MB, "<true/>"); }},
      {"XML: 63 MB array of <integer>1</integer>", [] { return xml_array(63 * MB, "<integer>1</integer>"); }},
      {"XML: 63 MB array of short strings",
       [] { return xml_array(63 * MB, "\n\t\t<string>com.example.application</string>"); }},
      {"XML: 4 MB array of <true/>", [] { return xml_array(4 * MB, "<true/>"); }},
      {"XML: 100 MB array of <true/>", [] { return xml_array(100 * MB, "<true/>"); }},
      {"XML: 4 MB dictionary of short keys", [] { return xml_dictionary(4 * MB); }},
      {"XML: 100 MB dictionary of short keys", [] { return xml_dictionary(100 * MB); }},
      {"XML: 100 MB array of small dictionaries",
       [] { return xml_array(100 * MB, "<dict><key>a</key><true/><key>b</key><false/></dict>"); }},
  };
  std::printf("%-44s %11s  %16s  %6s  %22s  %s\n", "document", "size", "reading added", "ratio", "budget", "outcome");
  for (const Case& c : cases) measure(c);
  return 0;
}
