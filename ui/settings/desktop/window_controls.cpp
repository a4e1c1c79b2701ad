/*
 * Changes the window width and the sidebar as one guarded operation. Both requests set busy_ and
 * hand their remaining work to resizeThen, which runs it after the resize, or straight away when
 * the window is maximised or the resize throws; that work clears busy_. It captures this, so the
 * controls must outlive a pending resize.
 */
#include "ui/settings/desktop/window_controls.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "ui/shell/logger.hpp"

namespace tavo::ui::settings {

void DesktopWindowControls::resizeThen(int width, const char* failure, std::function<void()> then) {
  bool maximised = false;
  try {
    maximised = d_.maximisedOrFullScreen();
  } catch (const std::exception& e) {
    logError(failure, e.what());
    return then();
  }
  if (maximised) return then();
  // The window manager may answer at once or later, but the rest runs once.
  auto once = std::make_shared<std::function<void()>>(std::move(then));
  // Emptying the shared function before calling it makes a repeated finish do nothing, for example
  // when resize calls it and then throws.
  auto finish = [once] {
    if (auto f = std::exchange(*once, nullptr)) f();
  };
  try {
    d_.resize(width, finish);
  } catch (const std::exception& e) {
    logError(failure, e.what());
    // Without this call a failed resize would leave busy_ set, and later requests would be
    // dropped.
    finish();
  }
}

void DesktopWindowControls::toggleDesktopSidebar() {
  if (busy_) return;
  busy_ = true;
  const bool hidden = d_.sidebarHidden();
  int width = 0;
  try {
    width = d_.width();
  } catch (const std::exception& e) {
    logError("toggle desktop sidebar resize error", e.what());
  }
  // From 1120, hiding asks for 890, and showing again from 890 asks for 1120.
  const int target = hidden ? width + kSidebarWidth : width - kSidebarWidth;
  resizeThen(target, "toggle desktop sidebar resize error", [this, hidden] {
    try {
      d_.setSidebarHidden(!hidden);
    } catch (const std::exception& e) {
      logError("toggle desktop sidebar error", e.what());
    }
    busy_ = false;
  });
}

void DesktopWindowControls::expandDesktopWindow() {
  if (busy_) return;
  busy_ = true;
  resizeThen(kStandardWindowWidth, "expand desktop window error", [this] {
    try {
      if (d_.sidebarHidden()) d_.setSidebarHidden(false);
    } catch (const std::exception& e) {
      logError("expand desktop window error", e.what());
    }
    busy_ = false;
  });
}

int sidebarDestinationFor(const std::string& location) {
  // "/home?x" and "/home/x" match "/home", but "/homepage" does not and falls through to 2.
  auto is = [&](const std::string& route) {
    return location == route || location.rfind(route + "?", 0) == 0 || location.rfind(route + "/", 0) == 0;
  };
  if (is("/home")) return 0;
  if (is("/share")) return 1;
  return 2;
}

std::vector<std::string> titleBarActions(const std::string& sizeClass, bool sidebarHidden) {
  if (sizeClass == "wide") {
    if (!sidebarHidden) return {"expand"};
    return {"expand", "share", "settings"};
  }
  if (sizeClass == "narrow") return {"expand", "share"};
  return {};
}

}  // namespace tavo::ui::settings
