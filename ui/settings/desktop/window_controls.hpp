#pragma once
// The desktop window's own controls: hiding or showing the sidebar (the window narrows or
// widens by the sidebar's 230 pixels unless it is maximised or full screen) and widening a
// narrow window back to 1120. One runs at a time; a second request while the window manager
// is still resizing is dropped. The sidebar item lit for a route, and the title bar's buttons
// per size class.
#include <functional>
#include <string>
#include <vector>

#include "ui/shell/hooks.hpp"

namespace tavo::ui::settings {

inline constexpr int kSidebarWidth = 230;
inline constexpr int kStandardWindowWidth = 1120;

struct WindowControlDeps {
  Hook<bool()> maximisedOrFullScreen;
  Hook<int()> width;
  // Resizes to the width (height kept); done runs when the window manager has finished.
  Hook<void(int width, std::function<void()> done)> resize;
  Hook<bool()> sidebarHidden;
  Hook<void(bool hidden)> setSidebarHidden;
};

class DesktopWindowControls {
 public:
  explicit DesktopWindowControls(WindowControlDeps d) : d_(std::move(d)) {}
  void toggleDesktopSidebar();
  void expandDesktopWindow();
  bool busy() const { return busy_; }

 private:
  void resizeThen(int width, const char* failure, std::function<void()> then);
  WindowControlDeps d_;
  bool busy_ = false;
};

// The sidebar's destinations: 0 home ("/home"), 1 invite ("/share"), 2 settings (any other).
int sidebarDestinationFor(const std::string& location);

// The title bar's action buttons: "expand" (toggles the sidebar on a wide window, widens a
// narrow one), "share" and "settings"; none at the standard size class.
std::vector<std::string> titleBarActions(const std::string& sizeClass, bool sidebarHidden);

}  // namespace tavo::ui::settings
