// The texts that AFC status codes are shown with, for the tests that read them from a packet and from the device.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace testsupport {

// Every status code with a text of its own.
inline const std::map<std::uint64_t, std::string> kAfcStatusTexts = {{2, "Operation header invalid"},
                                                                     {3, "No resources available"},
                                                                     {4, "Read error"},
                                                                     {5, "Write error"},
                                                                     {6, "Unknown packet type"},
                                                                     {7, "Invalid argument"},
                                                                     {8, "Object not found"},
                                                                     {9, "Object is a directory"},
                                                                     {10, "Permission denied"},
                                                                     {11, "Service not connected"},
                                                                     {12, "Operation timed out"},
                                                                     {13, "Too much data"},
                                                                     {14, "End of data"},
                                                                     {15, "Operation not supported"},
                                                                     {16, "Object already exists"},
                                                                     {17, "Object is busy"},
                                                                     {18, "No space left"},
                                                                     {19, "Operation would block"},
                                                                     {20, "I/O error"},
                                                                     {21, "Operation interrupted"},
                                                                     {22, "Operation in progress"},
                                                                     {23, "Internal error"},
                                                                     {30, "Multiplexer error"},
                                                                     {31, "Out of memory"},
                                                                     {32, "Not enough data"},
                                                                     {33, "Directory not empty"},
                                                                     {34, "Unknown AFC opcode"},
                                                                     {35, "Invalid AFC magic"},
                                                                     {36, "Missing file attribute"}};

// The text of a failing status code: its own, or "Unknown error" for a code without one.
inline std::string afc_status_text(std::uint64_t code) {
  // Looks the code up with find because the map is const, so operator[], which inserts missing
  // keys, cannot be used on it. The codes are not contiguous: the table starts at 2 and jumps from
  // 23 to 30, so a code inside its range can still be absent. The key is as wide as the parameter,
  // so a large code is not shortened into one that has a text.
  const auto it = kAfcStatusTexts.find(code);
  // Code 8 gives "Object not found", while 25 falls into the gap and gives "Unknown error". Codes
  // 0 and 1 have no entry either and get the same fallback, so a caller has to decide beforehand
  // whether the status is a failure; the text does not tell. The iterator may be read only after
  // the comparison with end(). Both branches become a std::string, returned by value, so the
  // caller holds a text of its own and no reference into the table. A code newly added to the
  // table gets its text here without a change to this function.
  return it != kAfcStatusTexts.end() ? it->second : "Unknown error";
}

}  // namespace testsupport
