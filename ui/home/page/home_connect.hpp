#pragma once
// The home's connect and disconnect actions, for both connect controls: the power switch of
// the mode dock (variant A, source homeA, analytics label "a") and the connect button of the
// desktop home (variant B, source homeB, label "b"). The controller keeps what the page
// shares with its children while a connect runs (`connectBusy`, the backdrop level) and
// never throws to its controls: failures settle the page, log one line and show at most one
// notice.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/bridges/vpn.hpp"
#include "ui/bridges/vpn_actions.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui::home {

// What the controller needs of the page, the stores and the VPN actions.
class HomeConnectPort {
 public:
  virtual ~HomeConnectPort() = default;
  virtual bool pageShown() = 0;
  virtual bool signedIn() = 0;
  virtual ConnectStatus connectStatus() = 0;
  virtual std::optional<VpnMode> vpnMode() = 0;
  virtual void goLocation(const std::string& location) = 0;
  // Sets the VPN settings' first-tap flag once and stores it.
  virtual void markTapStarted() = 0;
  virtual void track(const std::string& event, const OrderedJson& params) = 0;
  virtual std::shared_ptr<bridges::ConnectAttempt> startConnectAttempt(const std::string& abTest,
                                                                       const std::string& clientValue) = 0;
  virtual void finishConnectAttempt(bridges::ConnectAttempt& a, const bridges::VpnCommandResult& r) = 0;
  virtual void failConnectAttempt(bridges::ConnectAttempt& a, const std::string& errorType) = 0;
  virtual void connect(const bridges::TavoVpn::ConnectRequest& r,
                       std::function<void(bridges::VpnCommandResult)> done) = 0;
  // done gets the error text when the core took the command and it failed.
  virtual void disconnect(const bridges::TavoVpn::DisconnectRequest& r,
                          std::function<void(std::optional<std::string>)> done) = 0;
  virtual void syncRules() = 0;
  virtual RoutingFeatures routingFeatures() = 0;
  // The lane's region code as the VPN settings hold it (global lane for the safe mode,
  // foreign lane for the fast mode).
  virtual std::string laneCode(VpnMode mode) = 0;
  // Not awaited by the home; the mode then follows through the VPN settings.
  virtual void switchMode(const bridges::TavoVpn::SwitchModeRequest& r) = 0;
  // The home UI state's revision, bumped for every reader to redraw.
  virtual void bumpRevision() = 0;
  // Tray calls; recoverable failures (std::exception) are ignored by the controller.
  virtual void trayBreathing(bool on) = 0;
  virtual void refreshTray() = 0;
  // An error notice by key, with an optional text in place of the key's text; without one, a
  // stage (where a command ended) follows the key's text.
  virtual void notice(const std::string& key, const std::optional<std::string>& message,
                      const std::string& stage) = 0;
};

class HomeConnectController {
 public:
  static constexpr double kConnectedBackdrop = 0.2;

  explicit HomeConnectController(HomeConnectPort& port);
  ~HomeConnectController();
  HomeConnectController(const HomeConnectController&) = delete;
  HomeConnectController& operator=(const HomeConnectController&) = delete;

  bool connectBusy() const { return connectBusy_; }
  double backdropLevel() const { return backdropLevel_; }
  // A connect of the connect button is waiting for its command result.
  bool connectPending() const { return pendingB_; }
  // Runs after every change of connectBusy or the backdrop level.
  std::function<void()> onChanged;

  // ---- variant B: the connect button ----
  // A press: connect while disconnected, else disconnect (which cancels a running connect).
  void pressConnectButton();
  void onClickConnect();
  void toggleVpnFromHome();
  // The shell's connect shortcut: connect or disconnect by the tunnel's state.
  void toggleFromShortcut();

  // ---- variant A: the power switch ----
  // Answers whether the switch may start (false while signed out: the page went to sign-in).
  bool beginSwitchConnect();
  void connectFromSwitch(std::function<void(bool)> done);
  void switchConnectReached();
  void disconnectFromHome(std::function<void()> done = {});

  // ---- mode tiles ----
  void switchToSmartMode() { switchToMode(VpnMode::advance); }
  void switchToGlobalMode() { switchToMode(VpnMode::global); }

  // ---- settle steps ----
  void markHomeConnecting();
  void settleHomeAfterConnect();
  // The tunnel's state changed outside a home action (resume, the tray, the tunnel going
  // down): the backdrop follows it.
  void onConnectionRuntimeChanged(ConnectStatus status);

 private:
  bridges::TavoVpn::ConnectRequest connectRequest(VpnCommandSource source);
  static bridges::TavoVpn::DisconnectRequest disconnectRequest(VpnCommandSource source);
  std::string modeName();
  void switchToMode(VpnMode mode);
  void setBusy(bool v);
  void setBackdrop(double v);
  void tray(bool breathe);
  void refreshTraySafely();
  void onConnectFailed(bool showNotice, const std::optional<std::string>& message = std::nullopt,
                       const std::string& stage = {});

  HomeConnectPort& port_;
  bool connectBusy_ = false;
  double backdropLevel_ = 0;
  bool pendingB_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavo::ui::home
