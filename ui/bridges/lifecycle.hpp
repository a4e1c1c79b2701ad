#pragma once
// Keeping the VPN side in step with the application: the lifecycle coordinator (background
// flag for the VPN inputs, the foreground refresh at most once per 1.5 s), the desktop
// window's state (visible, minimised, focused) and the splash page's start-up sequence.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/shell/models.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::bridges {

enum class AppLifecycleState { detached, resumed, inactive, hidden, paused };
const char* lifecycleStateName(AppLifecycleState s);

struct WindowState {
  bool visible = true, minimised = false, focused = true;
  bool active() const { return visible && !minimised; }
  bool activeAndFocused() const { return active() && focused; }
  bool operator==(const WindowState&) const = default;
};

struct LifecycleDeps {
  Hook<bool()> tunnelFlag;           // the connect part's tunnel flag
  Hook<void(bool)> setInBackground;  // the VPN inputs sync (pushes only on change)
  Hook<void()> bumpResumedTick;
  Hook<std::int64_t()> nowMs;
  Hook<bool()> signedIn;
  Hook<void(std::function<void()>)> refreshUserSession;
  Hook<void()> scheduleAnalyticsFlush;
  Hook<void(std::function<void()>)> refreshAppConfig;
  Hook<void(std::function<void()>)> refreshNodeRegions;
  Hook<void(std::function<void()>)> loadTunnelData;
  Hook<void()> rebuildTrayNow;
  Hook<void()> scheduleTrayRebuild;
};

class AppLifecycleCoordinator {
 public:
  const LifecycleDeps& deps() const { return d_; }
  static constexpr std::int64_t kRefreshGuardMs = 1500;
  explicit AppLifecycleCoordinator(LifecycleDeps deps);

  void onLifecycleState(AppLifecycleState s);
  // done runs when the refresh ends (at once when the guard skips it).
  void refreshOnForeground(bool force = false, std::function<void()> done = nullptr);

  void updateWindowState(bool focused, std::optional<bool> visible = std::nullopt,
                         std::optional<bool> minimised = std::nullopt, bool notifyTray = true);
  void windowShown() { updateWindowState(true, true, false); }
  void windowHidden() { updateWindowState(false, false, false); }
  // The copy of the window state taken at a press of the tray icon: the tray controller saves
  // it at the press, takes it for its window toggle and forgets it for every other item.
  std::optional<WindowState>& stateAtTrayPress() { return atTrayPress_; }

  bool inBackground() const { return inBackground_; }
  bool uiHidden() const { return uiHidden_; }
  bool tunnelWasUp() const { return tunnelWasUp_; }
  const WindowState& window() const { return window_; }

 private:
  LifecycleDeps d_;
  bool inBackground_ = false, uiHidden_ = false, tunnelWasUp_ = false;
  std::int64_t lastRefreshAt_ = 0;
  WindowState window_;
  std::optional<WindowState> atTrayPress_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The splash page's start-up: waits while the network permission is refused (asking again
// each second), makes sure of a device id, closes other VPN configurations once, then runs
// together the login-token refresh, the package information, initTunnelData and a pause of
// at least 800 ms; when connected it starts refreshAutoNode; then done.
struct SplashDeps {
  Hook<void(std::function<void(std::optional<NetworkStatus>)>)> checkNetworkPermission;
  Hook<void()> markPermissionAwaited;
  Hook<void(std::function<void()>)> ensureDeviceId;
  Hook<void(std::function<void()>)> closeOtherVpnOnce;
  Hook<void(std::function<void()>)> refreshLoginToken;
  Hook<void(std::function<void()>)> loadPackageInfo;
  Hook<void(std::function<void()>)> initTunnelData;
  Hook<void(std::int64_t ms, std::function<void()>)> after;
  Hook<bool()> connected;
  Hook<void()> refreshAutoNode;
};
void runSplashStartup(const SplashDeps& d, std::function<void()> done);

}  // namespace tavo::ui::bridges
