/*
 * Runs connect, disconnect and mode switch commands for the home through HomeConnectPort and keeps
 * the busy flag and backdrop level in step with their results. A command goes out with a callback;
 * the result comes back there and ends in one of the settle steps, which clear busy, set the
 * backdrop, quiet the tray and sync the rules. Button connects are guarded by pendingB_ from the
 * call until its result. For the switch, beginSwitchConnect raises busy, connectFromSwitch sends
 * the command, and switchConnectReached settles a success. Callbacks hold a weak pointer to
 * alive_, so results arriving after the controller is gone are dropped.
 */
#include "ui/home/page/home_connect.hpp"

#include <exception>
#include <typeinfo>

#include "ui/shell/logger.hpp"

namespace tavo::ui::home {

using bridges::TavoVpn;
using bridges::VpnCommandResult;

namespace {
// typeid on a reference to a polymorphic class gives the thrown object's own type, not
// std::exception; the spelling of the name depends on the compiler.
std::string typeNameOf(const std::exception& e) { return typeid(e).name(); }
}  // namespace

HomeConnectController::HomeConnectController(HomeConnectPort& port) : port_(port) {
  // Written straight to the field, without onChanged, so a page opened on a running tunnel starts
  // at 0.2.
  backdropLevel_ = port_.connectStatus() == ConnectStatus::connected ? kConnectedBackdrop : 0;
}

HomeConnectController::~HomeConnectController() { *alive_ = false; }

TavoVpn::ConnectRequest HomeConnectController::connectRequest(VpnCommandSource source) {
  TavoVpn::ConnectRequest r;
  r.source = source;
  r.flags = {port_.pageShown(), false, true, true, false, false};
  r.timing = VpnConnectTimePolicy::now;
  return r;
}

TavoVpn::DisconnectRequest HomeConnectController::disconnectRequest(VpnCommandSource source) {
  TavoVpn::DisconnectRequest r;
  r.source = source;
  r.reason = VpnStopReason::user;
  r.interrupt = true;
  r.stopMode = VpnNetworkLockPolicy::fire;
  r.statusAfter = VpnStatusWriteback::disconnected;
  r.force = false;
  return r;
}

std::string HomeConnectController::modeName() {
  const auto m = port_.vpnMode();
  // An unknown mode becomes an empty string in the analytics value.
  return m ? valueName(*m) : std::string();
}

void HomeConnectController::setBusy(bool v) {
  // Equal values return early, so listeners run for real changes and settle steps can be repeated
  // without extra redraws.
  if (connectBusy_ == v) return;
  connectBusy_ = v;
  if (onChanged) onChanged();
}

void HomeConnectController::setBackdrop(double v) {
  if (backdropLevel_ == v) return;
  backdropLevel_ = v;
  if (onChanged) onChanged();
}

void HomeConnectController::tray(bool breathe) {
  try {
    // A tray failure stops here so that the steps after it, such as syncRules, still run.
    port_.trayBreathing(breathe);
  } catch (const std::exception&) {
  }
}

void HomeConnectController::refreshTraySafely() {
  try {
    port_.refreshTray();
  } catch (const std::exception&) {
  }
}

void HomeConnectController::markHomeConnecting() {
  if (!port_.pageShown()) return;
  setBackdrop(kConnectedBackdrop);
  setBusy(false);
  tray(false);
  port_.syncRules();
}

void HomeConnectController::settleHomeAfterConnect() {
  if (!port_.pageShown()) return;
  setBusy(false);
  setBackdrop(0);
  tray(false);
  port_.syncRules();
}

void HomeConnectController::onConnectFailed(bool showNotice, const std::optional<std::string>& message,
                                            const std::string& stage) {
  settleHomeAfterConnect();  // the error haptic has no effect on this platform
  if (showNotice && port_.pageShown()) port_.notice("notice_connection_failed_message", message, stage);
}

void HomeConnectController::onConnectionRuntimeChanged(ConnectStatus status) {
  // A disconnected status seen while a connect is pending or busy leaves the backdrop alone; that
  // connect's own result settles it.
  if (status == ConnectStatus::connected) setBackdrop(kConnectedBackdrop);
  else if (status == ConnectStatus::disconnected && !pendingB_ && !connectBusy_) setBackdrop(0);
}

// ---- variant B ----

void HomeConnectController::pressConnectButton() {
  // A tap never throws to the event loop.
  try {
    const ConnectStatus s = port_.connectStatus();
    if (s == ConnectStatus::disconnected) {
      // Just after a tap the status can still read disconnected. pendingB_ makes a second press do
      // nothing in that gap; once the status has moved on, a press disconnects instead.
      if (!pendingB_) onClickConnect();
    } else {
      toggleVpnFromHome();
    }
  } catch (const std::exception& e) {
    logError("[HomeBottomMainButton] press failed", e.what());
  }
}

void HomeConnectController::onClickConnect() {
  if (!port_.signedIn()) {
    port_.goLocation("/login");
    return;
  }
  // Neither while connecting nor while connected: a second connect would restart the tunnel.
  if (port_.connectStatus() != ConnectStatus::disconnected || pendingB_) return;
  std::shared_ptr<bridges::ConnectAttempt> attempt;
  try {
    // The attempt is shared with the result callback, which keeps it alive until the command ends.
    attempt = port_.startConnectAttempt("b", modeName());
    port_.markTapStarted();
    // Set before connect is called, so a result delivered from inside that call clears the flag
    // instead of being overwritten by it.
    pendingB_ = true;
    setBusy(true);
    std::weak_ptr<bool> alive = alive_;
    port_.connect(connectRequest(VpnCommandSource::homeB), [this, alive, attempt](VpnCommandResult r) {
      // The weak pointer expires together with the controller; past this check the members may be
      // used.
      if (alive.expired()) return;
      pendingB_ = false;
      try {
        port_.finishConnectAttempt(*attempt, r);
        // A cancelled connect, or one whose page is gone, ends quietly: busy is cleared, with no
        // notice and no change to the backdrop or tray.
        if (!port_.pageShown() || r.outcome == VpnOutcome::cancelled) {
          setBusy(false);
          return;
        }
        if (r.outcome == VpnOutcome::done) {
          markHomeConnecting();
          return;
        }
        // A failure the core did not report to the user itself gets the page's one notice.
        std::optional<std::string> text;
        if (!r.message.empty()) text = r.message;
        onConnectFailed(bridges::VpnActions::shouldShowConnectFailure(r), text, bridges::VpnActions::failureStage(r));
        logWarn("[HomeBottomMainButton] connect ended: " + valueName(r.outcome) + " at " + valueName(r.phase));
      } catch (const std::exception& e) {
        logError("[HomeBottomMainButton] onClickConnect failed", e.what());
        onConnectFailed(true);
      }
    });
  } catch (const std::exception& e) {
    pendingB_ = false;
    // The attempt is null when startConnectAttempt itself threw, and then there is nothing to mark
    // as failed.
    if (attempt) port_.failConnectAttempt(*attempt, typeNameOf(e));
    logError("[HomeBottomMainButton] onClickConnect failed", e.what());
    onConnectFailed(true);
  }
}

void HomeConnectController::toggleVpnFromHome() {
  std::weak_ptr<bool> alive = alive_;
  port_.disconnect(disconnectRequest(VpnCommandSource::homeB), [this, alive](std::optional<std::string> error) {
    if (alive.expired()) return;
    if (error) logError("[HomeBottomMainButton] disconnect failed", *error);
    // Runs after a failed disconnect too: the error is logged and the page settles in the same
    // way.
    settleHomeAfterConnect();
    refreshTraySafely();
  });
}

void HomeConnectController::toggleFromShortcut() {
  try {
    if (port_.connectStatus() == ConnectStatus::disconnected) onClickConnect();
    else toggleVpnFromHome();
  } catch (const std::exception& e) {
    logError("[HomePage] shortcut disconnect failed", e.what());
  }
}

// ---- mode tiles ----

void HomeConnectController::switchToMode(VpnMode mode) {
  const RoutingFeatures f = port_.routingFeatures();
  // A mode whose routing feature is off is refused before any tracking: advance needs fast, the
  // other mode needs safe.
  if (mode == VpnMode::advance ? !f.fast : !f.safe) return;
  // An unset mode equals neither value, so the switch goes on in that case.
  if (port_.vpnMode() == mode) return;
  const std::string prefix = mode == VpnMode::advance ? "smart-" : "global-";
  port_.track("user_switch_region", {{"client_value", prefix + port_.laneCode(mode)}, {"a_b_test", "b"}});
  TavoVpn::SwitchModeRequest r;
  r.source = VpnCommandSource::homeB;
  r.mode = mode;
  r.apply = true;
  r.fromUser = true;
  try {
    port_.switchMode(r);
  } catch (const std::exception& e) {
    logError("[HomePage] mode switch failed", e.what());
  }
  // Bumped even after a failed switch, so readers redraw from the mode that is really set.
  port_.bumpRevision();
}

// ---- variant A ----

bool HomeConnectController::beginSwitchConnect() {
  if (!port_.signedIn()) {
    port_.goLocation("/login");
    return false;
  }
  port_.track("user_connect_vpn_mode", {{"client_value", modeName()}, {"a_b_test", "a"}});
  port_.markTapStarted();
  setBusy(true);
  tray(true);
  port_.syncRules();
  return true;
}

void HomeConnectController::connectFromSwitch(std::function<void(bool)> done) {
  if (!port_.pageShown()) return done(false);
  const ConnectStatus s = port_.connectStatus();
  // An existing tunnel counts as success without a new command, while a connect already running
  // answers false.
  if (s == ConnectStatus::connected) return done(true);
  if (s == ConnectStatus::connecting) return done(false);
  std::weak_ptr<bool> alive = alive_;
  auto finish = [this, alive, done](VpnCommandResult r) {
    if (alive.expired() || !port_.pageShown() || r.outcome == VpnOutcome::cancelled) return done(false);
    if (r.outcome == VpnOutcome::done) {
      port_.track("user_connect_vpn_result", {{"client_value", "success"}, {"a_b_test", "a"}});
      // Busy and the breathing tray stay on here; switchConnectReached ends them through
      // markHomeConnecting.
      return done(true);
    }
    port_.track("user_connect_vpn_result", {{"client_value", "failure"}, {"a_b_test", "a"}, {"stage", r.message}});
    setBusy(false);
    tray(false);
    port_.syncRules();
    done(false);
  };
  try {
    port_.connect(connectRequest(VpnCommandSource::homeA), std::move(finish));
  } catch (const std::exception& e) {
    logError("[HomePage] connect from the switch failed", e.what());
    setBusy(false);
    tray(false);
    return done(false);
  }
  port_.syncRules();
  tray(true);
}

void HomeConnectController::switchConnectReached() { markHomeConnecting(); }

void HomeConnectController::disconnectFromHome(std::function<void()> done) {
  std::weak_ptr<bool> alive = alive_;
  port_.disconnect(disconnectRequest(VpnCommandSource::homeA), [this, alive, done](std::optional<std::string> error) {
    if (alive.expired()) return;
    if (error) logError("[HomePage] disconnect failed", *error);
    // These resets do not ask whether the page is shown, unlike settleHomeAfterConnect, so a
    // hidden page also returns to idle.
    setBusy(false);
    setBackdrop(0);
    tray(false);
    refreshTraySafely();
    port_.syncRules();
    if (done) done();
  });
}

}  // namespace tavo::ui::home
