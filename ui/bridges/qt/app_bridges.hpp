#pragma once
// App's bridges on Qt's event loop: the core's transport, the VPN domain client, the VPN
// bridge and actions, and the "vpn" object the QML views read (status, connected time,
// connect and disconnect).
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "lib/methodcodec/codec.hpp"
#include "ui/bridges/host_events.hpp"
#include "ui/bridges/lifecycle.hpp"
#include "ui/bridges/sign_in_callbacks.hpp"
#include "ui/bridges/vpn_actions.hpp"
#include "ui/bridges/vpn_bridge.hpp"

class QWindow;

namespace tavo::ui {
namespace diagnostics {
class StorageMaintenanceService;
}
class AppShell;
}

namespace tavo::ui::bridges {

// Sends bytes on a channel of the host; reply gets the answer bytes, or none when the host
// had no answer. False when the host did not take the message.
using HostSender = std::function<bool(const std::string& channel, methodcodec::Bytes bytes,
                                      std::function<void(std::optional<methodcodec::Bytes>)>)>;

class VpnState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString elapsed READ elapsed NOTIFY elapsedChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(bool coreAvailable READ coreAvailable NOTIFY changed)

 public:
  VpnState(AppShell& shell, VpnActions* actions, QObject* parent = nullptr);
  QString status() const;
  QString elapsed() const { return elapsed_; }
  bool busy() const { return busy_; }
  QString mode() const;
  bool coreAvailable() const { return actions_ != nullptr; }
  // The home page's connect button: connect when disconnected, else disconnect.
  Q_INVOKABLE void toggleConnection();
  void onSnapshot();

 signals:
  void changed();
  void elapsedChanged();

 private:
  void tick();
  AppShell& shell_;
  VpnActions* actions_;
  QTimer timer_;
  QString elapsed_ = "00:00:00";
  bool busy_ = false;
  std::optional<std::int64_t> firstSeenConnected_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class AppBridges {
 public:
  AppBridges(AppShell& shell, HostSender send, ReceivePort::Poster poster, const std::string& corePath);
  ~AppBridges();
  // Transport start, host build configuration, then the VPN bridge start.
  void start();
  // The shell's requests to the core's VPN side.
  void applyRoutingServer(VpnRoutingPresence presence, const RoutingFeatures& features);
  bool notifyCoreNetworkChanged();
  void pushVpnInputs();
  // Before Qt goes: no core thread calls into App afterwards.
  void shutdown();
  TavoTransport* transport() { return transport_.get(); }
  TavoVpn* vpn() { return vpn_.get(); }
  VpnActions* actions() { return actions_.get(); }
  VpnBridge* bridge() { return bridge_.get(); }
  VpnState* state() { return state_.get(); }
  void sendRaw(methodcodec::Bytes bytes, std::function<void(HostReply)> done);
  NativeEventRouter* router() { return router_.get(); }
  // The lifecycle and deep-link coordinators, created on first use (start-up creates them after
  // the first frame); none once shut down.
  AppLifecycleCoordinator* lifecycle();
  // A home page's start (the TV home's, and every other layout's home): the application
  // configuration is loaded, with a signed-in user the VPN information is preloaded, then the
  // foreground refresh runs unforced. Nothing waits for them.
  void runTvHomeStartLoads();
  // The main window's visibility, minimising and focus reach the window state.
  void attachWindow(QWindow* window);
  AppLinksService* links();
  ThirdPartyLoginFlow* signInFlow() { return signIn_.get(); }
  // Where host network reports go (the start-up holds them until the root view runs).
  void setNetworkStatusSink(std::function<void(const NetworkStatusInfo&)> sink) { networkSink_ = std::move(sink); }
  // The user session service's refresh of the signed-in user's information, which the
  // foreground refresh runs first; until set (and after it is cleared) that step is skipped.
  void setUserSessionRefresh(std::function<void(std::function<void()>)> refresh) { userSession_ = std::move(refresh); }
  const WindowGeometry& windowGeometry() const { return geometry_->state(); }
  WindowGeometryStore& windowGeometryStore() { return *geometry_; }
  // The root view's prompts: the VPN-permission prompt of a refused connect and the approval
  // prompt of the host's request. Until set, nobody shows them.
  using PermissionPrompt = std::function<bool(std::function<bool(UiVpnConfigPromptResult)>)>;
  void setPrompts(PermissionPrompt permission, std::function<bool(ApprovalRequest)> approval,
                  std::function<void()> closeApproval) {
    permissionPrompt_ = std::move(permission);
    approvalPrompt_ = std::move(approval);
    closeApprovalPrompt_ = std::move(closeApproval);
  }
  // The desktop tray's rebuilds, asked for by the window state and the foreground refresh.
  void setTrayHooks(std::function<void()> rebuildNow, std::function<void()> scheduleRebuild) {
    trayNow_ = std::move(rebuildNow);
    traySchedule_ = std::move(scheduleRebuild);
  }
  // The account area's login completion: an external sign-in's reply is stored through it.
  using CompleteLogin = std::function<void(const LoginResponse&, LoginType, std::function<void(std::string error)>)>;
  void setCompleteLogin(CompleteLogin f) { completeLogin_ = std::move(f); }

  // Every hook of the bridges' objects and of their dependency structs that is left unset,
  // by struct ("LifecycleDeps", ...; "AppBridges" for the hooks the screens hand in).
  using HookReport = std::vector<std::pair<std::string, std::vector<std::string>>>;
  HookReport unsetHookReport() const;

  // The named providers of the bridges' objects in the root container.
  using HostContextSink = std::function<void(methodcodec::MethodValue)>;
  Provider<TavoVpn> tavoVpnProvider;
  Provider<HostContextSink> tavoHostContextSinkProvider;
  Provider<VpnBridge> vpnBridgeProvider;
  Provider<VpnActions> vpnActionsProvider;
  Provider<ThirdPartyLoginFlow> thirdPartyLoginFlowProvider;
  Provider<WindowGeometryStore> windowGeometryStoreProvider;
  Provider<NativeEventRouter> nativeEventRouterProvider;
  Provider<AppLinksService> deepLinkCoordinatorProvider;
  Provider<AppLifecycleCoordinator> appLifecycleCoordinatorProvider;
  Provider<VpnInputsSync> vpnInputsSyncProvider;
  Provider<diagnostics::StorageMaintenanceService> storageMaintenanceProvider;

 private:
  AppShell& shell_;
  HostSender send_;
  std::shared_ptr<TavoTransport> transport_;
  std::shared_ptr<TavoVpn> vpn_;
  std::shared_ptr<VpnBridge> bridge_;
  std::shared_ptr<VpnActions> actions_;
  std::unique_ptr<VpnState> state_;
  std::shared_ptr<ThirdPartyLoginFlow> signIn_;
  std::shared_ptr<NativeEventRouter> router_;
  std::shared_ptr<AppLinksService> links_;
  std::shared_ptr<AppLifecycleCoordinator> lifecycle_;
  bool shutDown_ = false;
  std::shared_ptr<VpnInputsSync> inputsSync_;
  std::vector<QMetaObject::Connection> connections_;
  std::function<void(const NetworkStatusInfo&)> networkSink_;
  std::function<void()> foregroundRefresh_;
  std::function<void(std::function<void()>)> userSession_;
  std::function<void()> trayNow_, traySchedule_;
  PermissionPrompt permissionPrompt_;
  std::function<bool(ApprovalRequest)> approvalPrompt_;
  std::function<void()> closeApprovalPrompt_;
  CompleteLogin completeLogin_;
  std::shared_ptr<WindowGeometryStore> geometry_;
  std::optional<SplashDeps> splashDeps_;
  std::optional<SpeedTestReportDeps> speedTestDeps_;
  std::vector<Subscription> subs_;
};

}  // namespace tavo::ui::bridges
