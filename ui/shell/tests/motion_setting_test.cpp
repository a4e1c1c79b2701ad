#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <unistd.h>

#include "ui/shell/motion_setting.hpp"

namespace tavo::ui {
namespace {

// The setting read through a key file standing for the desktop's settings database.
struct KeyFileCase {
  const char* name;
  const char* contents;  // empty: no file at all
  bool reduced;
};

void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.name; }

class MotionSettingTest : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(MotionSettingTest, FollowsTheDesktopsAnimationSwitch) {
  const auto& c = GetParam();
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(g_settings_schema_source_get_default(), "org.gnome.desktop.interface", TRUE);
  if (!schema) GTEST_SKIP() << "the desktop's interface schema (gsettings-desktop-schemas) is not installed";
  g_settings_schema_unref(schema);
  const auto dir = std::filesystem::temp_directory_path() / ("tavo-motion-" + std::to_string(::getpid()) + c.name);
  std::filesystem::create_directories(dir);
  const auto file = dir / "keyfile";
  if (*c.contents) std::ofstream(file) << c.contents;
  GSettingsBackend* backend = g_keyfile_settings_backend_new(file.c_str(), "/", nullptr);
  EXPECT_EQ(desktopReducedMotion(backend), c.reduced);
  g_object_unref(backend);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MotionSettingTest,
    ::testing::Values(KeyFileCase{"Off", "[org/gnome/desktop/interface]\nenable-animations=false\n", true},
                      KeyFileCase{"On", "[org/gnome/desktop/interface]\nenable-animations=true\n", false},
                      KeyFileCase{"Unset", "[org/gnome/desktop/interface]\nclock-format='24h'\n", false},
                      KeyFileCase{"NoFile", "", false},
                      KeyFileCase{"NotABoolean", "[org/gnome/desktop/interface]\nenable-animations='no'\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavo::ui
