#pragma once
// The tray item of the desktop: its icon (full opacity while the tunnel runs, half when it
// does not, breathing between 0.3 and 1.0 while it connects) and its menu, rebuilt from the
// stores whenever what it shows changes. Rebuild requests of one turn fold into one rebuild,
// a running rebuild absorbs the requests made meanwhile, and nothing rebuilds the menu while
// it is open. Runs on the UI loop; the tray facility and everything the controller does to
// the VPN and the window are injected, so tests drive it on virtual time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/bridges/lifecycle.hpp"
#include "ui/bridges/vpn.hpp"
#include "ui/bridges/vpn_actions.hpp"
#include "ui/home/scheduler.hpp"
#include "ui/settings/desktop/tray_menu.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/shell_stores.hpp"

namespace tavo::ui::settings {

using bridges::WindowState;

// What the controller needs of the system tray. Each call may throw; the controller logs and
// carries on.
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  virtual void setIcon(double alpha) = 0;
  virtual void setMenu(const TrayMenu& menu) = 0;
  // Shows the menu; closed runs once it is gone.
  virtual void popUp(std::function<void()> closed) = 0;
  virtual void destroy() = 0;
};

struct TrayControllerDeps {
  Ref<home::RuntimeScheduler> scheduler;
  Ref<TrayFacility> facility;
  // The VPN snapshot the menu is built from (throwing: the rebuild fails and is logged).
  Hook<const VpnSnapshot&()> snapshot;
  Hook<bool()> signedIn;
  Hook<std::string(const std::string& key)> translate;
  // The window coordinator: the window's state live (may throw), its last known state, the
  // frozen copy taken when the tray icon is pressed, and recording a shown or hidden window.
  Hook<WindowState()> readWindow;
  Hook<WindowState()> lastWindow;
  // The coordinator's copy of the window state frozen when the tray icon is pressed.
  Hook<std::optional<WindowState>&()> frozenWindow;
  Hook<bool()> inBackground;
  // Shows, raises and focuses the window (true) or hides it (false), with the dock calls.
  Hook<void(bool show)> showWindow;
  // "tunnel.status": the tunnel's running state, none for an answer that is no boolean.
  Hook<void(std::function<void(std::optional<bool>)>)> tunnelStatus;
  Hook<void(bool running)> syncConnectStatus;
  // The VPN actions, each answering once.
  Hook<void(const bridges::TavoVpn::ConnectRequest&, std::function<void(bridges::VpnCommandResult)>)> connect;
  Hook<void(const bridges::TavoVpn::DisconnectRequest&, std::function<void(bridges::VpnCommandResult)>)>
      disconnect;
  Hook<void(const bridges::TavoVpn::SwitchModeRequest&, std::function<void(bool)>)> switchMode;
  // lane global or foreign (appId empty) or app.
  Hook<void(OptimizeNodeSelectionScope lane, const std::string& appId, const std::string& code,
            const std::string& label, std::function<void(RegionSelectResult)>)>
      select;
  // Connect attempts: opened with "tray" and the mode's name, closed with the result or as a
  // failure with its reason.
  Hook<std::shared_ptr<bridges::ConnectAttempt>(const std::string& mode)> startAttempt;
  Hook<void(bridges::ConnectAttempt&, const bridges::VpnCommandResult&)> finishAttempt;
  Hook<void(bridges::ConnectAttempt&, const std::string& reason)> failAttempt;
  Hook<void(const std::string& event, const OrderedJson& params)> track;
  Hook<void(const UiNotice&)> postNotice;
  Hook<void(int status)> exitProcess;
};

class TrayController {
 public:
  static constexpr std::int64_t kBreathingStepMs = 50;

  explicit TrayController(TrayControllerDeps deps);
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Start: the signed-out menu with "please_log_in_first"; the icon comes with the first
  // rebuild that refreshes it.
  void initTrayManager();
  // End: timers cancelled, tray item destroyed.
  void dispose();

  // Marks the menu dirty (and the icon pending when withIcon) and rebuilds on the next turn,
  // unless a rebuild is running or the menu is open (they pick the request up).
  void scheduleTrayRebuild(bool withIcon);
  // Menu and icon now; done runs when the rebuild loop has finished.
  void refreshTrayNow(std::function<void()> done = nullptr);
  void refreshTrayMenu(bool force = false, std::function<void()> done = nullptr);
  // The breathing icon stopped (sign-out, account deletion).
  void cancelTrayTimer() { stopBreathingIcon(); }
  // The icon's breathing as the home asks for it (alpha 0.3, rising, a step every 50 ms), and
  // its end.
  void startTrayBreathing() { startBreathingIcon(); }
  void stopTrayBreathing() { stopBreathingIcon(); }

  // Events of the tray facility.
  void onIconPressed();
  void onIconReleased() { popUpTrayMenu(); }
  void popUpTrayMenu();
  // A chosen item by its key in the last menu set.
  void handleTrayMenuItemClick(const std::string& key);

  // Observations for tests.
  bool menuOpen() const { return menuOpen_; }
  bool rebuilding() const { return inFlight_; }
  bool breathing() const { return breathingTimer_ != 0; }
  double alpha() const { return alphaStep_ * 0.05; }
  const TrayMenu& lastMenu() const { return lastMenu_; }

 private:
  struct NodePick;
  void markDirty(bool withIcon);
  void runLoop();
  void updateTrayMenu(bool refreshIcon, std::optional<WindowState> snapshot, std::function<void()> done);
  void updateTrayIcon(std::function<void()> done);
  void setTrayIcon(double alpha);
  void startBreathingIcon();
  void stepBreathingIcon();
  void stopBreathingIcon();
  std::string windowLabel(const std::optional<WindowState>& snapshot);
  bool dispatch(ConnectStatus state, const std::string& key, const std::optional<WindowState>& snapshot);
  void trayConnect(bool userInitiated);
  void trayDisconnect();
  bool traySwitchMode(VpnMode mode);
  bool traySelectNode(const TrayAction& action, ConnectStatus state);
  void toggleMainWindow(std::optional<WindowState> snapshot);
  void exitFromTray();
  ConnectStatus readConnectStatus() const;
  std::string tr(const std::string& key) const;

  TrayControllerDeps d_;
  bool dirty_ = false, iconPending_ = false, inFlight_ = false, menuOpen_ = false;
  std::optional<WindowState> pendingSnapshot_;
  home::RuntimeScheduler::TimerId rebuildTimer_ = 0, breathingTimer_ = 0;
  std::vector<std::function<void()>> loopWaiters_;
  // The breathing alpha in steps of 0.05 (6 is 0.3, 20 is 1.0): no drift over the cycles.
  int alphaStep_ = 20;
  bool rising_ = false;
  bool frozenFresh_ = false;
  TrayMenu lastMenu_;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavo::ui::settings
