#include "ui/save_dialog.h"

#include <expected>
#include <string>

#include <glib.h>
// Only the types and prototypes: GTK is loaded when the dialog is first asked for, so that the program starts
// without relocating the many libraries it brings.
#include <gtk/gtk.h>

#include "platform/loader/shared_library.h"
#include "platform/log/log.h"

namespace tallowick::ui {

namespace {

constexpr std::string_view kLogTarget = "tallowick::ui";

// The GTK functions the dialog calls, looked up in the loaded library.
struct Gtk {
  decltype(&::gtk_disable_setlocale) disable_setlocale = nullptr;
  decltype(&::gtk_init_check) init_check = nullptr;
  decltype(&::gtk_events_pending) events_pending = nullptr;
  decltype(&::gtk_main_iteration) main_iteration = nullptr;
  decltype(&::gtk_file_chooser_native_new) file_chooser_native_new = nullptr;
  decltype(&::gtk_file_chooser_set_do_overwrite_confirmation) set_do_overwrite_confirmation = nullptr;
  decltype(&::gtk_file_chooser_set_current_folder) set_current_folder = nullptr;
  decltype(&::gtk_file_chooser_set_current_name) set_current_name = nullptr;
  decltype(&::gtk_file_chooser_get_filename) get_filename = nullptr;
  decltype(&::gtk_native_dialog_run) native_dialog_run = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
};

// GTK loaded and initialised on this display, or why not.
std::expected<Gtk, std::string> load_gtk() {
  // Never unloaded: GTK cannot be initialised a second time.
  auto library = platform::loader::SharedLibrary::open("libgtk-3.so.0");
  if (!library) return std::unexpected(library.error());
  Gtk gtk;
  library->bind("gtk_disable_setlocale", gtk.disable_setlocale);
  library->bind("gtk_init_check", gtk.init_check);
  library->bind("gtk_events_pending", gtk.events_pending);
  library->bind("gtk_main_iteration", gtk.main_iteration);
  library->bind("gtk_file_chooser_native_new", gtk.file_chooser_native_new);
  library->bind("gtk_file_chooser_set_do_overwrite_confirmation", gtk.set_do_overwrite_confirmation);
  library->bind("gtk_file_chooser_set_current_folder", gtk.set_current_folder);
  library->bind("gtk_file_chooser_set_current_name", gtk.set_current_name);
  library->bind("gtk_file_chooser_get_filename", gtk.get_filename);
  library->bind("gtk_native_dialog_run", gtk.native_dialog_run);
  library->bind("g_object_unref", gtk.object_unref);
  if (auto bound = library->complete(); !bound) return std::unexpected(bound.error());
  // Other threads are running: the process locale must not change under them.
  gtk.disable_setlocale();
  if (gtk.init_check(nullptr, nullptr) == FALSE) return std::unexpected(std::string("GTK found no display"));
  return gtk;
}

const std::expected<Gtk, std::string>& gtk_ready() {
  static const std::expected<Gtk, std::string> gtk = load_gtk();
  return gtk;
}

// Lets GTK finish closing the dialog before the window draws again.
void drain_gtk_events(const Gtk& gtk) {
  while (gtk.events_pending()) gtk.main_iteration();
}

}  // namespace

std::filesystem::path save_start_folder() {
  std::error_code error;
  if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) {
    if (std::filesystem::is_directory(documents, error)) return documents;
  }
  return g_get_home_dir();
}

std::optional<std::filesystem::path> save_dialog(std::string_view title, std::string_view suggested_name) {
  const auto& loaded = gtk_ready();
  if (!loaded) {
    LOG_WARN(kLogTarget, "the save dialog cannot be shown: {}", loaded.error());
    return std::nullopt;
  }
  const Gtk& gtk = *loaded;
  const std::string title_text(title);
  const std::string name_text(suggested_name);
  GtkFileChooserNative* chooser =
      gtk.file_chooser_native_new(title_text.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  // The native chooser is a file chooser and a native dialog; GTK's checked casts would call into GTK unlooked-up.
  auto* file_chooser = reinterpret_cast<GtkFileChooser*>(chooser);
  gtk.set_do_overwrite_confirmation(file_chooser, TRUE);
  // Not the working directory, which for a program started from a menu is wherever the launcher was.
  gtk.set_current_folder(file_chooser, save_start_folder().c_str());
  gtk.set_current_name(file_chooser, name_text.c_str());

  std::optional<std::filesystem::path> chosen;
  if (gtk.native_dialog_run(reinterpret_cast<GtkNativeDialog*>(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk.get_filename(file_chooser)) {
      chosen = std::filesystem::path(path);
      g_free(path);
    }
  }
  gtk.object_unref(chooser);
  drain_gtk_events(gtk);
  return chosen;
}

}  // namespace tallowick::ui
