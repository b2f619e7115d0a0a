// The settings the program reads from its environment at start: each variable, unset, empty and set.
#include "backend/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorlet/tss.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using quorlet::DeviceErrorKind;
using quorlet::usbmuxd::UsbmuxdAddr;
using tallowick::backend::settings::from_environment;
using testsupport::ScopedEnv;

// The cases compare debug text, so the kind of socket is checked along with its address. An unset
// and an empty variable must give the same default, and text that cannot be parsed must come back
// as an error in the settings, not as the default.
TEST(Settings, TheMultiplexerAddressOverridesThePlatformDefault) {
  struct Case {
    const char* value;                // nullptr: unset
    std::optional<std::string> addr;  // debug form; none: the setting cannot be read
  };
  for (const auto& c : {Case{nullptr, "UnixSocket(\"/var/run/usbmuxd\")"}, Case{"", "UnixSocket(\"/var/run/usbmuxd\")"},
                        Case{"127.0.0.1:1234", "TcpSocket(127.0.0.1:1234)"},
                        Case{"UNIX:/tmp/mux.sock", "UnixSocket(\"/tmp/mux.sock\")"}, Case{"nonsense", std::nullopt}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("USBMUXD_SOCKET_ADDRESS", c.value);
    const auto read = from_environment().usbmuxd;
    if (c.addr) {
      ASSERT_TRUE(read.has_value()) << read.error().debug();
      EXPECT_EQ(read->debug(), *c.addr);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), DeviceErrorKind::AddrParseError);
    }
  }
  // Compares the whole value with the platform's default, where the first case above pins its
  // text. An error in the result would compare unequal.
  ScopedEnv unset("USBMUXD_SOCKET_ADDRESS", nullptr);
  EXPECT_EQ(from_environment().usbmuxd, UsbmuxdAddr::platform_default());
}

// An empty variable counts as unset here too, so the signing origin falls back to the built-in
// default and does not become an empty string.
TEST(Settings, TheSigningServiceIsTheVendorsUnlessSet) {
  {
    ScopedEnv unset("TALLOWICK_TSS_URL", nullptr);
    EXPECT_EQ(from_environment().tss_origin, quorlet::kDefaultTssOrigin);
  }
  {
    ScopedEnv empty("TALLOWICK_TSS_URL", "");
    EXPECT_EQ(from_environment().tss_origin, quorlet::kDefaultTssOrigin);
  }
  // Taken as written: the signing request checks it.
  ScopedEnv set("TALLOWICK_TSS_URL", "ftp://127.0.0.1");
  EXPECT_EQ(from_environment().tss_origin, "ftp://127.0.0.1");
}

TEST(Settings, DiskImageFoldersBesideTheProgramThenInTheUsersData) {
  // The test binary is itself the running program, so its own folder, read through Linux's /proc,
  // is the one expected in front.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "DeveloperDiskImage";
  struct Case {
    const char* data_home;
    const char* home;
    std::vector<fs::path> folders;
  };
  // Vector equality checks the order as well. A relative XDG_DATA_HOME is passed over for HOME's
  // .local/share, and a relative or unset HOME adds no folder, which leaves just the one beside
  // the program.
  const std::vector<Case> cases = {
      {"/data/home", "/home/someone", {beside, "/data/home/tallowick/DeveloperDiskImage"}},
      {nullptr, "/home/someone", {beside, "/home/someone/.local/share/tallowick/DeveloperDiskImage"}},
      {"relative", "/home/someone", {beside, "/home/someone/.local/share/tallowick/DeveloperDiskImage"}},
      {nullptr, "relative", {beside}},
      {nullptr, nullptr, {beside}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data_home ? c.data_home : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(from_environment().disk_image_folders, c.folders);
  }
}

}  // namespace
