// Where the save dialog opens, and when its toolkit is loaded. The folders are read once per process, so this file
// has a process of its own.
#include "ui/save_dialog.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/mapped_library.h"

namespace {

namespace fs = std::filesystem;

TEST(SaveDialog, OpensInTheDocumentsFolderElseTheHomeFolder) {
  const fs::path home = fs::temp_directory_path() / ("tallowick-home-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);

  // Not the working directory, wherever the program was started.
  EXPECT_EQ(tallowick::ui::save_start_folder(), home) << "the documents folder does not exist yet";
  fs::create_directories(home / "Papers");
  EXPECT_EQ(tallowick::ui::save_start_folder(), home / "Papers");
  fs::remove_all(home);
}

bool gtk_loaded() { return testsupport::library_mapped("libgtk-3.so"); }

TEST(SaveDialog, TheToolkitIsLoadedWhenTheDialogIsFirstAskedForAndNoDisplayIsACancel) {
  EXPECT_FALSE(gtk_loaded()) << "the program would start with all of GTK's libraries to relocate";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(tallowick::ui::save_dialog("Save pairing file", "pairingFile.plist"), std::nullopt);
  EXPECT_TRUE(gtk_loaded());
  EXPECT_EQ(tallowick::ui::save_dialog("Save pairing file", "pairingFile.plist"), std::nullopt);  // asked again
}

}  // namespace
