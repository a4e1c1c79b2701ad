/*
 * Tracks whether the application is in the background or its window hidden, and starts the work
 * that follows a return to the foreground. Lifecycle states and window changes both write
 * uiHidden_, so the latest of the two wins. The refresh and the splash start-up are chains of
 * callbacks: a step starts when the one before it calls its continuation, so a hook that never
 * calls back stops its chain.
 */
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
  const bool tunnel = d_.tunnelFlag();
  switch (s) {
    case AppLifecycleState::hidden:
      inBackground_ = true;
      uiHidden_ = true;
      // Only ever raised here and cleared on resumed, so a tunnel that is up at hidden but down by
      // paused still counts as having been up.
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
      // Bumped before tunnelWasUp_ is cleared, so code the hook runs directly can still read the
      // flag.
      d_.bumpResumedTick();
      tunnelWasUp_ = false;
      break;
    // Returns past setInBackground, as losing focus alone does not mean the background.
    case AppLifecycleState::inactive: return;
  }
  d_.setInBackground(inBackground_);
}

void AppLifecycleCoordinator::refreshOnForeground(bool force, std::function<void()> done) {
  const std::int64_t now = d_.nowMs();
  // With the last start at 10000, a call at 11499 is skipped and one at 11500 runs.
  if (!force && now - lastRefreshAt_ < kRefreshGuardMs) {
    if (done) done();
    return;
  }
  // Stamped at the start, and by forced refreshes too, so calls arriving while the chain still
  // runs are held off.
  lastRefreshAt_ = now;
  std::weak_ptr<bool> alive = alive_;
  auto step = [](const Hook<void(std::function<void()>)>& f, std::function<void()> next) {
    f(std::move(next));
  };
  auto tail = [this, alive, step, done] {
    // The hooks may answer after the coordinator is gone; the chain then ends without touching it
    // and without calling done.
    if (alive.expired()) return;
    logDebug("[AnalyticsReporter] scheduleAnalyseEventFlush");
    d_.scheduleAnalyticsFlush();
    step(d_.refreshAppConfig, [this, alive, step, done] {
      if (alive.expired()) return;
      step(d_.refreshNodeRegions, [this, alive, step, done] {
        if (alive.expired()) return;
        step(d_.loadTunnelData, [this, alive, done] {
          if (alive.expired()) return;
          try {
            d_.rebuildTrayNow();
          } catch (const std::exception&) {
            // The tray's failure does not end the refresh.
          }
          if (done) done();
        });
      });
    });
  };
  if (d_.signedIn())
    step(d_.refreshUserSession, tail);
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
  // Focus counts only while the window is active: losing it in a visible window rebuilds the tray,
  // losing it in a minimised one does not.
  const bool unchanged = (!old.active() && !next.active()) || (old.active() && next.active() && old.focused == next.focused);
  if (notifyTray && !unchanged) d_.scheduleTrayRebuild();
}

namespace {
// While the permission reads refused: mark it and ask again a second later.
void waitForNetworkPermission(const SplashDeps& d, std::function<void()> next) {
  d.checkNetworkPermission([d, next](std::optional<NetworkStatus> s) {
    // An empty answer, such as a failed check, differs from notAuthorized and lets the start-up go
    // on.
    if (s != NetworkStatus::notAuthorized) return next();
    d.markPermissionAwaited();
    d.after(1000, [d, next] { waitForNetworkPermission(d, next); });
  });
}
}  // namespace

void runSplashStartup(const SplashDeps& d, std::function<void()> done) {
  auto finish = [d, done] {
    if (d.connected()) d.refreshAutoNode();
    if (done) done();
  };
  auto together = [d, finish] {
    // Four steps at once; the last one to end moves on.
    auto left = std::make_shared<int>(4);
    // Each step must call this exactly once: a missing call leaves the count above zero and finish
    // never runs.
    auto one = [left, finish] {
      if (--*left == 0) finish();
    };
    d.refreshLoginToken(one);
    d.loadPackageInfo(one);
    d.initTunnelData(one);
    d.after(800, one);
  };
  auto afterPermission = [d, together] {
    auto close = [d, together] { d.closeOtherVpnOnce(together); };
    d.ensureDeviceId(close);
  };
  waitForNetworkPermission(d, afterPermission);
}

}  // namespace tavo::ui::bridges
