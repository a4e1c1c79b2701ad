#include "ui/shell/motion_setting.hpp"

#include <gio/gio.h>

namespace tavo::ui {

bool desktopReducedMotion(void* settingsBackend) {
  // g_settings_new aborts on a schema that is not installed: look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return false;
  bool reduced = false;
  if (g_settings_schema_has_key(schema, "enable-animations")) {
    GSettings* settings = g_settings_new_full(schema, static_cast<GSettingsBackend*>(settingsBackend), nullptr);
    reduced = !g_settings_get_boolean(settings, "enable-animations");
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return reduced;
}

}  // namespace tavo::ui
