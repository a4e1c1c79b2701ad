#pragma once
// The pending home action: one text ("connect", "disconnect", "safe", "fast" or "app:" with an
// application id) handed to the home page from outside it, in `pendingHomeShortcutProvider`.
// The runner takes the text out and carries it out with the home's own operations, one action
// at a time; a "disconnect" does not wait for a running action. On this platform the actions
// come from the desktop entry's actions (`tavo-host --home-action`), and `tipToast` below is
// the one way a page shows a short tip.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/shell/models.hpp"
#include "ui/shell/shell_stores.hpp"

namespace tavo::ui::home {

// What the runner needs of the page, the stores and the VPN actions.
class HomeShortcutPort {
 public:
  virtual ~HomeShortcutPort() = default;
  virtual bool pageShown() = 0;
  // Takes the pending action out of its provider (leaving it empty).
  virtual std::optional<std::string> takePending() = 0;
  virtual std::optional<std::string> peekPending() = 0;
  virtual bool signedIn() = 0;
  virtual void goLocation(const std::string& location) = 0;
  virtual RoutingFeatures routingFeatures() = 0;
  // Waits for the VPN information preload when one is pending (done at once otherwise).
  virtual void awaitPreload(std::function<void()> done) = 0;
  // Whether the user's application list holds that application.
  virtual bool hasApp(const std::string& id) = 0;
  virtual void openAppRoutes(const std::string& id) = 0;
  virtual void disconnectFromHome(std::function<void()> done) = 0;
  // The connection's state read again from the core.
  virtual void refreshConnection(std::function<void()> done) = 0;
  virtual ConnectStatus connectStatus() = 0;
  // The connect button's connect (the effective home variant is the button's).
  virtual void clickConnect() = 0;
  virtual std::optional<VpnMode> vpnMode() = 0;
  // The VPN actions' mode switch {source homeB, mode, true, true}; done once it ended.
  virtual void switchMode(VpnMode mode, std::function<void()> done) = 0;
  virtual void bumpRevision() = 0;
  virtual void errorNotice(const std::string& key) = 0;
  // Runs fn after the current frame.
  virtual void afterFrame(std::function<void()> fn) = 0;
};

class HomeShortcutRunner {
 public:
  explicit HomeShortcutRunner(HomeShortcutPort& port) : port_(port) {}
  ~HomeShortcutRunner() { *alive_ = false; }
  HomeShortcutRunner(const HomeShortcutRunner&) = delete;
  HomeShortcutRunner& operator=(const HomeShortcutRunner&) = delete;

  // The pending action became non-empty (or was there when the page started): handled after
  // the frame.
  void onPendingChanged();
  // Takes and carries out the pending action now.
  void handleHomeShortcut();
  bool shortcutRunning() const { return running_; }

 private:
  // One run; `owner` tells whether it holds the running flag.
  void run(bool owner);
  void finish(bool owner);
  // Runs step under the failure rule: a recoverable failure shows the retry notice.
  bool guarded(const std::function<void()>& step);

  HomeShortcutPort& port_;
  bool running_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A short tip as a toast: {text, kind "tip", presentation toast} on the UI event bus; the
// caller does not wait. An empty text still posts the event.
void showTipToast(UiEventBus& bus, const std::string& text);

}  // namespace tavo::ui::home
