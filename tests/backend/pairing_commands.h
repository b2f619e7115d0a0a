// The window's pairing-file commands for a USB device, sent to a backend under test: each answer with the progress
// lines the backend showed for the device on the way.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "backend/events.h"
#include "support/backend_harness.h"

namespace backendtest {

// The progress lines for `key` from the backend's event `from` on.
inline std::vector<std::string> progress_since(const testsupport::BackendHarness& backend, std::size_t from,
                                               const std::string& key) {
  std::vector<std::string> progress;
  const auto& events = backend.events();
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto* p = std::get_if<tallowick::backend::FrontendEvent::PairingProgress>(&events[i].value);
    if (p && p->key == key) progress.push_back(p->text);
  }
  return progress;
}

// A command's answer, "no answer" when none came within a minute, and the progress lines shown while it ran.
template <class T>
struct Answered {
  std::vector<std::string> progress;
  tallowick::backend::TextResult<T> result;
};

// ObtainPairingFile for the device `udid` in `mode`.
inline Answered<tallowick::backend::ExportedPairingFile> obtain(testsupport::BackendHarness& backend,
                                                                const std::string& udid,
                                                                tallowick::backend::PairingMode mode) {
  using Ready = tallowick::backend::FrontendEvent::PairingFileReady;
  const std::string key = "usb:" + udid;
  const std::size_t from = backend.events().size();
  auto ready = backend.ask<Ready>(tallowick::backend::BackendCommand::ObtainPairingFile{key, mode}, key,
                                  std::chrono::seconds(60));
  if (!ready) return {progress_since(backend, from, key), std::unexpected("no answer")};
  return {progress_since(backend, from, key), ready->file};
}

// ValidatePairingFile for the device `udid`, over its own route.
inline Answered<void> validate(testsupport::BackendHarness& backend, const std::string& udid) {
  using Validation = tallowick::backend::FrontendEvent::ValidationResult;
  const std::string key = "usb:" + udid;
  const std::size_t from = backend.events().size();
  auto answer = backend.ask<Validation>(tallowick::backend::BackendCommand::ValidatePairingFile{key, std::nullopt}, key,
                                        std::chrono::seconds(60));
  if (!answer) return {progress_since(backend, from, key), std::unexpected("no answer")};
  return {progress_since(backend, from, key), answer->result};
}

}  // namespace backendtest
