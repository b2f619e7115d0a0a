/*
 * Turns GLib's structured log records into TLOG events. Once route_glib_log has registered the
 * writer, GLib hands it each message as an array of fields. The writer picks out domain and text;
 * the domain gives the target and can lower a warning's level.
 */
#include "logging/glib_log.h"

#include <cstring>
#include <mutex>

#include <glib.h>

#include "platform/log/log.h"

namespace tallowick::logging {

namespace {

std::string_view field_text(const GLogField& field) {
  const char* text = static_cast<const char*>(field.value);
  if (text == nullptr) return {};
  // A negative length means the value is NUL-terminated; otherwise exactly that many bytes count,
  // and no terminator may be relied on.
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_glib_message(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
  }
  const std::string target = glib_target(domain);
  TLOG(glib_level(flags, domain), target, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string glib_target(std::string_view domain) {
  std::string target = "glib";
  if (domain.empty()) return target;
  target += "::";
  for (char c : domain) {
    // Works byte by byte: "GLib-GIO" gives "glib::GLib_GIO", and a two-byte UTF-8 character gives
    // two underscores.
    const bool named = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    target += named ? c : '_';
  }
  return target;
}

platform::log::Level glib_level(int glib_flags, std::string_view domain) {
  using platform::log::Level;
  // Masks rather than equality, because GLib may set the fatal or recursion bit beside the level.
  if (glib_flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (glib_flags & G_LOG_LEVEL_WARNING) return domain == "dconf" ? Level::Info : Level::Warn;
  if (glib_flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

void route_glib_log() {
  // GLib accepts its writer once per process.
  static std::once_flag routed;
  std::call_once(routed, [] { g_log_set_writer_func(write_glib_message, nullptr, nullptr); });
}

}  // namespace tallowick::logging
