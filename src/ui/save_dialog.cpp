#include "ui/save_dialog.h"

#include <string>

#include <gtk/gtk.h>

#include "platform/log/log.h"

namespace tallowick::ui {

namespace {

constexpr const char* log_target = "tallowick::ui";

bool gtk_ready() {
  static const bool ready = [] {
    // Other threads are running: the process locale must not change under them.
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ready;
}

// Lets GTK finish closing the dialog before the window draws again.
void drain_gtk_events() {
  while (gtk_events_pending()) gtk_main_iteration();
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
  if (!gtk_ready()) {
    LOG_WARN(log_target, "the save dialog cannot be shown: GTK found no display");
    return std::nullopt;
  }
  const std::string title_text(title);
  const std::string name_text(suggested_name);
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title_text.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* file_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
  // Not the working directory, which for a program started from a menu is wherever the launcher was.
  gtk_file_chooser_set_current_folder(file_chooser, save_start_folder().c_str());
  gtk_file_chooser_set_current_name(file_chooser, name_text.c_str());

  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(file_chooser)) {
      chosen = std::filesystem::path(path);
      g_free(path);
    }
  }
  g_object_unref(chooser);
  drain_gtk_events();
  return chosen;
}

}  // namespace tallowick::ui
