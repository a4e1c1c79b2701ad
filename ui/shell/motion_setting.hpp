#pragma once
// Whether the desktop asks applications to do without animations: the desktop's interface
// setting "enable-animations" (schema "org.gnome.desktop.interface") switched off. Desktops
// without that schema never ask.

namespace tavo::ui {

// Reads the setting through the given GSettings backend (a `GSettingsBackend*`), or the
// session's default backend when it is null.
bool desktopReducedMotion(void* settingsBackend = nullptr);

}  // namespace tavo::ui
