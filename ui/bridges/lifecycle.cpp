#include "ui/bridges/lifecycle.hpp"

#include "ui/shell/logger.hpp"

namespace tavo::ui::bridges {

const char* lifecycleStateName(AppLifecycleState s) {
  switch (s) {
    case AppLifecycleState::detached: return "detached";
    case AppLifecycleState::resumed: return "resumed";
    case AppLifecycleState::inactive: return "inactive";
    case AppLifecycleState::hidden: return "hidden";
    case AppLifecycleState::paused: return "paused";
  }
  return "detached";
}

AppLifecycleCoordinator::AppLifecycleCoordinator(LifecycleDeps deps) : d_(std::move(deps)) {
  logInfo("[AppLifecycleCoordinator] initState");
}

void AppLifecycleCoordinator::onLifecycleState(AppLifecycleState s) {
  logInfo(std::string("[AppLifecycleCoordinator] ") + lifecycleStateName(s));
  const bool tunnel = d_.tunnelFlag && d_.tunnelFlag();
  switch (s) {
    case AppLifecycleState::hidden:
      inBackground_ = true;
      uiHidden_ = true;
      if (tunnel) tunnelWasUp_ = true;
      break;
    case AppLifecycleState::paused:
    case AppLifecycleState::detached:
      inBackground_ = true;
      if (tunnel) tunnelWasUp_ = true;
      break;
    case AppLifecycleState::resumed:
      inBackground_ = false;
      uiHidden_ = false;
      if (d_.bumpResumedTick) d_.bumpResumedTick();
      tunnelWasUp_ = false;
      break;
    case AppLifecycleState::inactive: return;
  }
  if (d_.setInBackground) d_.setInBackground(inBackground_);
}

void AppLifecycleCoordinator::refreshOnForeground(bool force, std::function<void()> done) {
  const std::int64_t now = d_.nowMs ? d_.nowMs() : 0;
  if (!force && now - lastRefreshAt_ < kRefreshGuardMs) {
    if (done) done();
    return;
  }
  lastRefreshAt_ = now;
  std::weak_ptr<bool> alive = alive_;
  auto step = [](const std::function<void(std::function<void()>)>& f, std::function<void()> next) {
    if (f) f(std::move(next));
    else next();
  };
  auto tail = [this, alive, step, done] {
    if (alive.expired()) return;
    logDebug("[AnalyticsReporter] scheduleAnalyseEventFlush");
    if (d_.scheduleAnalyticsFlush) d_.scheduleAnalyticsFlush();
    step(d_.refreshAppConfig, [this, alive, step, done] {
      if (alive.expired()) return;
      step(d_.refreshNodeRegions, [this, alive, step, done] {
        if (alive.expired()) return;
        step(d_.loadTunnelData, [this, alive, done] {
          if (alive.expired()) return;
          try {
            if (d_.rebuildTrayNow) d_.rebuildTrayNow();
          } catch (const std::exception&) {
            // The tray's failure does not end the refresh.
          }
          if (done) done();
        });
      });
    });
  };
  if (d_.signedIn && d_.signedIn()) step(d_.refreshUserSession, tail);
  else tail();
}

void AppLifecycleCoordinator::updateWindowState(bool focused, std::optional<bool> visible,
                                                std::optional<bool> minimised, bool notifyTray) {
  const WindowState old = window_;
  WindowState next = old;
  next.focused = focused;
  if (visible) next.visible = *visible;
  if (minimised) next.minimised = *minimised;
  window_ = next;
  uiHidden_ = !next.active();
  if (!old.activeAndFocused() && next.activeAndFocused()) refreshOnForeground(false);
  const bool unchanged = (!old.active() && !next.active()) || (old.active() && next.active() && old.focused == next.focused);
  if (notifyTray && !unchanged && d_.scheduleTrayRebuild) d_.scheduleTrayRebuild();
}

namespace {
// While the permission reads refused: mark it and ask again a second later.
void waitForNetworkPermission(const SplashDeps& d, std::function<void()> next) {
  if (!d.checkNetworkPermission) return next();
  d.checkNetworkPermission([d, next](std::optional<NetworkStatus> s) {
    if (s != NetworkStatus::notAuthorized || !d.after) return next();
    if (d.markPermissionAwaited) d.markPermissionAwaited();
    d.after(1000, [d, next] { waitForNetworkPermission(d, next); });
  });
}
}  // namespace

void runSplashStartup(const SplashDeps& d, std::function<void()> done) {
  auto finish = [d, done] {
    if (d.connected && d.connected() && d.refreshAutoNode) d.refreshAutoNode();
    if (done) done();
  };
  auto together = [d, finish] {
    // Four steps at once; the last one to end moves on.
    auto left = std::make_shared<int>(4);
    auto one = [left, finish] {
      if (--*left == 0) finish();
    };
    for (const auto* f : {&d.refreshLoginToken, &d.loadPackageInfo, &d.initTunnelData}) {
      if (*f) (*f)(one);
      else one();
    }
    if (d.after) d.after(800, one);
    else one();
  };
  auto afterPermission = [d, together] {
    auto close = [d, together] {
      if (d.closeOtherVpnOnce) d.closeOtherVpnOnce(together);
      else together();
    };
    if (d.ensureDeviceId) d.ensureDeviceId(close);
    else close();
  };
  waitForNetworkPermission(d, afterPermission);
}

std::vector<std::string> unsetHooks(const LifecycleDeps& d) {
  return unsetHookNames({TAVO_HOOK(d, tunnelFlag), TAVO_HOOK(d, setInBackground), TAVO_HOOK(d, bumpResumedTick), TAVO_HOOK(d, nowMs), TAVO_HOOK(d, signedIn), TAVO_HOOK(d, refreshUserSession), TAVO_HOOK(d, scheduleAnalyticsFlush), TAVO_HOOK(d, refreshAppConfig), TAVO_HOOK(d, refreshNodeRegions), TAVO_HOOK(d, loadTunnelData), TAVO_HOOK(d, rebuildTrayNow), TAVO_HOOK(d, scheduleTrayRebuild)});
}

std::vector<std::string> unsetHooks(const SplashDeps& d) {
  return unsetHookNames({TAVO_HOOK(d, checkNetworkPermission), TAVO_HOOK(d, markPermissionAwaited), TAVO_HOOK(d, ensureDeviceId), TAVO_HOOK(d, closeOtherVpnOnce), TAVO_HOOK(d, refreshLoginToken), TAVO_HOOK(d, loadPackageInfo), TAVO_HOOK(d, initTunnelData), TAVO_HOOK(d, after), TAVO_HOOK(d, connected), TAVO_HOOK(d, refreshAutoNode)});
}

}  // namespace tavo::ui::bridges
