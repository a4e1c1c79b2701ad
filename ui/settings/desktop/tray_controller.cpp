/*
 * Keeps a tray icon and menu in step with the VPN and the window, and turns menu clicks into VPN
 * and window commands. Requests set a dirty flag and, through a zero-delay timer, enter one
 * asynchronous loop that refreshes the icon if asked, sets the menu, and goes round again while
 * new requests have come in. Opening the menu forces that loop first and pops the menu up when it
 * ends; ordinary rebuilds then wait for the menu to close. Clicks are looked up in the stored
 * menu's actions. Delayed callbacks check a weak pointer to alive_ before touching the controller.
 */
#include "ui/settings/desktop/tray_controller.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <typeinfo>

#include "ui/bridges/tray_entries.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::settings {

namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values,
  // which UTF-8 bytes can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Runs f and turns whatever it throws into a log line, so the caller carries on with its next
// step.
template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logError(what, e.what());
  } catch (...) {
    logError(what, "unknown error");
  }
}

}  // namespace

TrayController::TrayController(TrayControllerDeps deps) : d_(std::move(deps)) {}

// Cancels the timers unless dispose() or an exit already has; removing the tray item is left to
// those two. Once alive_ is released with the members, the weak pointers in pending callbacks
// expire.
TrayController::~TrayController() {
  *alive_ = false;
  if (!disposed_) {
    if (d_.scheduler) {
      d_.scheduler->cancelTimer(rebuildTimer_);
      d_.scheduler->cancelTimer(breathingTimer_);
    }
  }
}

std::string TrayController::tr(const std::string& key) const {
  return d_.translate(key);
}

// A snapshot that throws counts as disconnected, so the icon and the click handling can go on
// without one.
ConnectStatus TrayController::readConnectStatus() const {
  try {
    return d_.snapshot().connect.status;
  } catch (...) {
    return ConnectStatus::disconnected;
  }
}

void TrayController::initTrayManager() {
  guarded("init tray menu error", [&] {
    lastMenu_ = buildSignedOutTrayMenu("please_log_in_first", windowLabel(std::nullopt), d_.translate);
    d_.facility->setMenu(lastMenu_);
  });
}

void TrayController::dispose() {
  if (disposed_) return;
  // Set before the rest, so later rebuild requests return at once and a running loop ends at its
  // next round.
  disposed_ = true;
  d_.scheduler->cancelTimer(rebuildTimer_);
  rebuildTimer_ = 0;
  stopBreathingIcon();
  guarded("destroy tray manager error", [&] { d_.facility->destroy(); });
}

void TrayController::markDirty(bool withIcon) {
  dirty_ = true;
  // Sticky: a request without the icon must not drop an earlier one that wanted it. The loop
  // clears the flag when it takes the work.
  iconPending_ = iconPending_ || withIcon;
}

void TrayController::scheduleTrayRebuild(bool withIcon) {
  if (disposed_) return;
  markDirty(withIcon);
  // In each of these cases the dirty flag is enough: the loop checks it after every round, closing
  // the menu checks it too, and a pending timer already covers this turn.
  if (inFlight_ || menuOpen_ || rebuildTimer_ != 0) return;
  std::weak_ptr<bool> alive = alive_;
  rebuildTimer_ = d_.scheduler->startTimer(0, false, [this, alive] {
    if (alive.expired()) return;
    // Zero stands for no pending timer. Left set, it would make later requests return early.
    rebuildTimer_ = 0;
    if (dirty_) refreshTrayMenu();
  });
}

void TrayController::refreshTrayNow(std::function<void()> done) {
  // The refresh below covers whatever the pending timer was going to do. With the menu open
  // nothing is rebuilt: done runs at once and the flags stay set for the close.
  d_.scheduler->cancelTimer(rebuildTimer_);
  rebuildTimer_ = 0;
  markDirty(true);
  refreshTrayMenu(false, std::move(done));
}

// Runs done at once when there is nothing to do, and otherwise when the loop ends. A call during a
// running loop only adds its waiter, since that loop will see dirty_ itself. force is for
// popUpTrayMenu, which has already set menuOpen_.
void TrayController::refreshTrayMenu(bool force, std::function<void()> done) {
  if (disposed_ || !dirty_ || (menuOpen_ && !force)) {
    if (done) done();
    return;
  }
  if (done) loopWaiters_.push_back(std::move(done));
  if (inFlight_) return;
  inFlight_ = true;
  runLoop();
}

void TrayController::runLoop() {
  if (!dirty_ || disposed_) {
    inFlight_ = false;
    // The list is swapped out first because a waiter may start a new refresh, which can add to
    // loopWaiters_ while this runs.
    for (auto& w : std::exchange(loopWaiters_, {})) w();
    return;
  }
  auto snapshot = std::exchange(pendingSnapshot_, std::nullopt);
  const bool icon = std::exchange(iconPending_, false);
  // Cleared before the work, so a request that arrives during it sets the flag again and earns
  // another round.
  dirty_ = false;
  std::weak_ptr<bool> alive = alive_;
  updateTrayMenu(icon, snapshot, [this, alive] {
    if (!alive.expired()) runLoop();
  });
}

void TrayController::updateTrayMenu(bool refreshIcon, std::optional<WindowState> snapshot, std::function<void()> done) {
  // The icon goes first when both are due: its tunnel answer reaches syncConnectStatus before the
  // menu reads the snapshot.
  auto menu = [this, snapshot, done] {
    try {
      const std::string label = windowLabel(snapshot);
      // If the sign-in check throws, the full menu is built as if signed in.
      bool signedIn = true;
      guarded("update tray menu error", [&] { signedIn = d_.signedIn(); });
      if (!signedIn) {
        lastMenu_ = buildSignedOutTrayMenu("please_sign_in", label, d_.translate);
        d_.facility->setMenu(lastMenu_);
      } else {
        TrayMenu next = buildTrayMenu(d_.snapshot(), label, d_.translate);
        try {
          d_.facility->setMenu(next);
          // Stored only once the facility has taken it, so after a failure here clicks still
          // resolve against the previous menu.
          lastMenu_ = std::move(next);
        } catch (const std::exception& e) {
          logError("set tray menu error", e.what());
        }
      }
    } catch (const std::exception& e) {
      logError("update tray menu error", e.what());
    }
    // Runs after a logged failure too; without it inFlight_ would stay true and no later rebuild
    // would start.
    done();
  };
  if (refreshIcon) updateTrayIcon(std::move(menu));
  else menu();
}

// Connected in the background means full opacity without asking the tunnel. When not connecting,
// the tunnel is asked and done waits for its answer. While connecting, the icon breathes and done
// runs at once.
void TrayController::updateTrayIcon(std::function<void()> done) {
  try {
    const ConnectStatus state = readConnectStatus();
    const bool background = d_.inBackground();
    if (background && state == ConnectStatus::connected) {
      stopBreathingIcon();
      setTrayIcon(1.0);
      return done();
    }
    if (state != ConnectStatus::connecting) {
      stopBreathingIcon();
      std::weak_ptr<bool> alive = alive_;
      d_.tunnelStatus([this, alive, done](std::optional<bool> running) {
        if (alive.expired()) return;
        guarded("update tray icon error", [&] {
          // An answer without a value leaves the connect status alone and shows the half-opacity
          // icon.
          if (running) d_.syncConnectStatus(*running);
          setTrayIcon(running.value_or(false) ? 1.0 : 0.5);
        });
        done();
      });
      return;
    }
    // A running animation is kept: starting it again would throw it back to 0.3 on every refresh.
    if (breathingTimer_ == 0) startBreathingIcon();
  } catch (const std::exception& e) {
    logError("update tray icon error", e.what());
  }
  done();
}

void TrayController::setTrayIcon(double alpha) {
  try {
    d_.facility->setIcon(alpha);
  } catch (const std::exception& e) {
    logError("set tray icon error", e.what());
  }
}

void TrayController::startBreathingIcon() {
  stopBreathingIcon();
  alphaStep_ = 6;
  rising_ = true;
  std::weak_ptr<bool> alive = alive_;
  breathingTimer_ = d_.scheduler->startTimer(kBreathingStepMs, true, [this, alive] {
    if (!alive.expired()) stepBreathingIcon();
  });
}

// Moves between steps 6 and 20, turning round at each end. That is 14 ticks up and 14 down, so at
// 50 ms a tick a full cycle takes 1.4 seconds.
void TrayController::stepBreathingIcon() {
  if (rising_) {
    if (++alphaStep_ >= 20) alphaStep_ = 20, rising_ = false;
  } else {
    if (--alphaStep_ <= 6) alphaStep_ = 6, rising_ = true;
  }
  try {
    d_.facility->setIcon(alpha());
  } catch (const std::exception& e) {
    logError("update breathing icon error", e.what());
  }
}

// Stops the timer only; the icon keeps its last opacity until setTrayIcon is called.
void TrayController::stopBreathingIcon() {
  if (breathingTimer_ == 0) return;
  d_.scheduler->cancelTimer(breathingTimer_);
  breathingTimer_ = 0;
}

// Offers to hide only a window that is visible and not minimised, and falls back to
// "display_window" when its state cannot be read.
std::string TrayController::windowLabel(const std::optional<WindowState>& snapshot) {
  WindowState w;
  if (snapshot) {
    w = *snapshot;
  } else {
    try {
      w = d_.lastWindow();
    } catch (const std::exception& e) {
      logError("get window visibility/focus/minimized error", e.what());
      return tr("display_window");
    }
  }
  return tr(!w.visible || w.minimised ? "display_window" : "hide_window");
}

void TrayController::onIconPressed() {
  guarded("capture tray menu opening snapshot error", [&] {
    d_.frozenWindow() = d_.lastWindow();
    // Set only after the copy succeeded, so a failed read does not mark the old copy as fresh.
    frozenFresh_ = true;
  });
}

// Captures the window state, forces a rebuild with it, and shows the menu from the rebuild's
// waiter, so the label matches what the click will do. menuOpen_ is set first so that requests
// made meanwhile only mark the menu dirty.
void TrayController::popUpTrayMenu() {
  if (menuOpen_ || disposed_) return;
  menuOpen_ = true;
  // The state the window had when the icon was pressed (the press may have taken its focus);
  // without a fresh copy, the state now, kept for the window item's click.
  std::optional<WindowState> snap;
  try {
    auto& frozen = d_.frozenWindow();
    // A copy from an earlier press stays behind when the menu closes without a click; frozenFresh_
    // tells it from one taken for this opening.
    if (frozen && frozenFresh_) {
      snap = frozen;
    } else {
      snap = d_.readWindow();
      frozen = snap;
    }
  } catch (const std::exception& e) {
    logError("capture tray menu opening snapshot error", e.what());
    try {
      snap = d_.lastWindow();
    } catch (...) {
    }
  }
  frozenFresh_ = false;
  d_.scheduler->cancelTimer(rebuildTimer_);
  rebuildTimer_ = 0;
  // Without this a menu with no pending changes would skip the rebuild and ignore the new
  // snapshot.
  dirty_ = true;
  pendingSnapshot_ = snap;
  std::weak_ptr<bool> alive = alive_;
  auto afterClose = [this, alive] {
    if (alive.expired()) return;
    updateTrayIcon([] {});
    // Must come before the refresh, which is not forced and would return at once with the menu
    // still marked open.
    menuOpen_ = false;
    if (dirty_) refreshTrayMenu();
  };
  refreshTrayMenu(true, [this, alive, afterClose] {
    if (alive.expired()) return;
    try {
      d_.facility->popUp(afterClose);
    } catch (const std::exception& e) {
      logError("popUpContextMenu error", e.what());
      // A pop-up that threw counts as closed; otherwise menuOpen_ would block rebuilds and further
      // openings.
      menuOpen_ = false;
      if (dirty_) refreshTrayMenu();
    }
  });
}

void TrayController::handleTrayMenuItemClick(const std::string& key) {
  try {
    const ConnectStatus state = readConnectStatus();
    // Any click uses up the frozen copy, though only the window item acts on it, so it cannot
    // serve a later click.
    std::optional<WindowState> snapshot = std::exchange(d_.frozenWindow(), std::nullopt);
    frozenFresh_ = false;
    if (key != "toggle_window") snapshot.reset();
    if (dispatch(state, key, snapshot)) scheduleTrayRebuild(false);
  } catch (const std::exception& e) {
    logError("onTrayMenuItemClick error", e.what());
  }
}

// Returns whether the caller should schedule a menu rebuild now. Disconnecting returns false
// because it schedules its own once the answer is in.
bool TrayController::dispatch(ConnectStatus state, const std::string& key, const std::optional<WindowState>& snapshot) {
  auto it = lastMenu_.actions.find(key);
  const TrayAction action = it == lastMenu_.actions.end() ? TrayAction{} : it->second;
  switch (action.kind) {
    case TrayAction::Kind::toggleWindow:
      toggleMainWindow(snapshot);
      return false;
    case TrayAction::Kind::exitApp:
      exitFromTray();
      return false;
    case TrayAction::Kind::connect:
      if (state != ConnectStatus::disconnected) return false;
      trayConnect(true);
      return true;
    case TrayAction::Kind::disconnect:
      trayDisconnect();
      return false;
    case TrayAction::Kind::globalMode:
      return traySwitchMode(VpnMode::global);
    case TrayAction::Kind::smartMode:
      return traySwitchMode(VpnMode::advance);
    case TrayAction::Kind::globalNode:
    case TrayAction::Kind::foreignNode:
    case TrayAction::Kind::appNode:
      return traySelectNode(action, state);
    case TrayAction::Kind::none:
      return false;
  }
  return false;
}

// userInitiated is true for a click on the connect item and false when choosing a node while
// disconnected leads here. It goes into the request flags and decides whether an unavailable VPN
// stays silent.
void TrayController::trayConnect(bool userInitiated) {
  if (readConnectStatus() != ConnectStatus::disconnected) return;
  std::shared_ptr<bridges::ConnectAttempt> attempt;
  try {
    const auto& snap = d_.snapshot();
    attempt = d_.startAttempt(valueName(snap.view.mode.value_or(VpnMode::global)));
    startBreathingIcon();
    scheduleTrayRebuild(false);
    WindowState w = d_.lastWindow();
    bridges::TavoVpn::ConnectRequest r;
    r.source = VpnCommandSource::tray;
    r.flags = {false, true, false, w.activeAndFocused(), userInitiated, true};
    r.timing = VpnConnectTimePolicy::now;
    std::weak_ptr<bool> alive = alive_;
    d_.connect(r, [this, alive, attempt, userInitiated](bridges::VpnCommandResult res) {
      if (alive.expired()) return;
      guarded("onTrayMenuItemClick error", [&] {
        // An outcome that is done, cancelled or already handled shows no notice, nor does an
        // unavailable VPN after a direct click. The attempt is finished either way.
        const bool quiet = res.outcome == VpnOutcome::done || res.outcome == VpnOutcome::cancelled || res.handled ||
                           (userInitiated && res.outcome == VpnOutcome::unavailable);
        if (!quiet) {
          UiNotice n;
          n.key = "connection_failed_message";
          n.category = "tip";
          n.displaySeconds = 2;
          n.presentation = "auto";
          d_.postNotice(n);
        }
        d_.finishAttempt(*attempt, res);
      });
      stopBreathingIcon();
      scheduleTrayRebuild(true);
    });
  } catch (const std::exception& e) {
    // attempt is still null if reading the snapshot or opening the attempt threw. The exception is
    // passed on after the cleanup so that the caller logs it.
    if (attempt) d_.failAttempt(*attempt, typeid(e).name());
    stopBreathingIcon();
    scheduleTrayRebuild(true);
    throw;
  }
}

void TrayController::trayDisconnect() {
  bridges::TavoVpn::DisconnectRequest r;
  r.source = VpnCommandSource::tray;
  r.reason = VpnStopReason::tray;
  r.interrupt = true;
  r.stopMode = VpnNetworkLockPolicy::none;
  r.statusAfter = VpnStatusWriteback::disconnectedZeroTime;
  r.force = true;
  std::weak_ptr<bool> alive = alive_;
  d_.disconnect(r, [this, alive](const bridges::VpnCommandResult&) {
    if (alive.expired()) return;
    stopBreathingIcon();
    scheduleTrayRebuild(true);
  });
}

bool TrayController::traySwitchMode(VpnMode mode) {
  VpnMode current = VpnMode::global;
  try {
    // A missing or unreadable mode counts as global, so choosing global then changes nothing.
    current = d_.snapshot().view.mode.value_or(VpnMode::global);
  } catch (...) {
  }
  if (mode == current) return false;
  bridges::TavoVpn::SwitchModeRequest r;
  r.source = VpnCommandSource::tray;
  r.mode = mode;
  r.apply = true;
  r.fromUser = false;
  d_.switchMode(r, [](bool) {});
  return true;
}

// Finds the lane's current code and regions, then selects the new code if it differs, ignoring
// case. Returns false when nothing changes or the application is no longer in the snapshot.
bool TrayController::traySelectNode(const TrayAction& action, ConnectStatus state) {
  const auto& snap = d_.snapshot();
  const bridges::TrayVpnReader reader([&snap]() -> const VpnSnapshot& { return snap; });
  std::string lane, current, code = action.code, appId;
  std::vector<VpnRegion> regions;
  OptimizeNodeSelectionScope scope = OptimizeNodeSelectionScope::global;
  if (action.kind == TrayAction::Kind::globalNode) {
    lane = "global";
    current = reader.globalCode();
    regions = reader.globalRegions();
  } else if (action.kind == TrayAction::Kind::foreignNode) {
    lane = "foreign";
    scope = OptimizeNodeSelectionScope::foreign;
    current = reader.foreignCode();
    regions = reader.foreignRegions();
  } else {
    lane = "app";
    scope = OptimizeNodeSelectionScope::app;
    const auto apps = reader.apps();
    auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.name == action.app; });
    if (it == apps.end()) return false;
    appId = it->name;
    current = it->code.empty() ? std::string("ready") : it->code;
    regions = it->regions;
    // Choosing the checked entry again sets the application back to "not accelerated".
    if (lower(code) == lower(current)) code = "ready";
  }
  // For an application on "direct", clicking "direct" turned code into "ready" above, which
  // differs and goes through; clicking "ready" while on "ready" stops here.
  if (lower(code) == lower(current)) return false;
  const std::string label = lane == "app" ? bridges::appEntryLabel(code, regions, d_.translate)
                                          : bridges::regionLabel(code, regions, d_.translate);
  OrderedJson p = OrderedJson::object();
  p["client_value"] = lane + "-" + code;
  p["a_b_test"] = "tray";
  d_.track("user_switch_region", p);
  std::weak_ptr<bool> alive = alive_;
  d_.select(scope, appId, code, label, [this, alive, state](RegionSelectResult r) {
    if (alive.expired()) return;
    // Uses the state read at the click: a node chosen while disconnected also connects, but only
    // after the selection succeeded.
    if (r == RegionSelectResult::selected && state == ConnectStatus::disconnected)
      guarded("onTrayMenuItemClick error", [&] { trayConnect(false); });
  });
  return true;
}

// Prefers the state from the icon press over the live one, since the press itself may have changed
// the window.
void TrayController::toggleMainWindow(std::optional<WindowState> snapshot) {
  try {
    const WindowState w = snapshot ? *snapshot : d_.readWindow();
    d_.showWindow(!w.visible || w.minimised);
  } catch (const std::exception& e) {
    logError("toggle window error", e.what());
  }
}

void TrayController::exitFromTray() {
  bridges::TavoVpn::DisconnectRequest r;
  r.source = VpnCommandSource::tray;
  r.reason = VpnStopReason::appExit;
  r.interrupt = false;
  r.stopMode = VpnNetworkLockPolicy::none;
  r.statusAfter = VpnStatusWriteback::none;
  r.force = false;
  // Holds its own copy of the exit hook instead of this, so the process can still exit if the
  // controller is gone when the answer comes.
  auto exitNow = [exit = d_.exitProcess] {
    try {
      exit(0);
    } catch (const std::exception& e) {
      logError("exit app error", e.what());
    }
  };
  try {
    std::weak_ptr<bool> alive = alive_;
    d_.disconnect(r, [this, alive, exitNow](const bridges::VpnCommandResult& res) {
      // The tray item is removed only after a successful disconnect, but the exit below follows
      // whatever the outcome.
      if (!alive.expired() && res.outcome == VpnOutcome::done) {
        guarded("exit app error", [&] {
          disposed_ = true;
          d_.scheduler->cancelTimer(rebuildTimer_);
          stopBreathingIcon();
          d_.facility->destroy();
        });
      }
      exitNow();
    });
  } catch (const std::exception& e) {
    logError("exit app error", e.what());
    exitNow();
  }
}

}  // namespace tavo::ui::settings
