#pragma once
// The host's calls into App on "method.main" and the operating system's "tavo" links.
// decodeHostCall turns each call into a typed HostEvent (every unexpected shape becomes an
// UnrecognizedHostCall, so decoding never fails); NativeEventRouter routes the events, in
// arrival order, to the store, action or screen that owns them; AppLinksService follows links.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/methodcodec/codec.hpp"
#include "ui/bridges/vpn.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/shell_stores.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui {
class NativeGateway;
}

namespace tavo::ui::bridges {

// The host's window geometry as the shell keeps it (WindowGeometry, ui/shell/models.hpp): the
// vertical bar's edge ("left" or "right"), the divisions and the occlusions, each given by its
// left, top, right and bottom; a region that is not a map of finite numbers, or whose right or
// bottom lies before its left or top, is skipped.
WindowGeometry decodeWindowGeometry(const methodcodec::MethodValue& args);

// The window geometry the host reports: its "window.geometryChanged" event and the loads that
// ask for the current one. Each event and load starts a new generation; a load's answer is kept
// only when no event or load came after it. Lives in memory only.
class WindowGeometryStore {
 public:
  // Asks the host side for the current geometry; the answer may come later.
  using Fetch = std::function<void(std::function<void(WindowGeometry)>)>;
  explicit WindowGeometryStore(Fetch fetch = nullptr) : fetch_(std::move(fetch)) {}
  const WindowGeometry& state() const { return geometry_; }
  std::uint64_t generation() const { return generation_; }
  // Replaces the stored geometry (logged) when it differs; true when it changed.
  bool update(const WindowGeometry& g);
  void onEvent(const WindowGeometry& g);
  void load();
  // Told after every change of the stored geometry (one listener: the window scope).
  void setListener(std::function<void()> changed) { changed_ = std::move(changed); }

 private:
  Fetch fetch_;
  std::function<void()> changed_;
  WindowGeometry geometry_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// SystemExtensionSettingsPane and UiSystemExtensionApprovalResult are the shell's (models.hpp).

struct HostEvent {
  enum class Kind {
    vpnPermissionResult, networkStatusChanged, schemeCallback, engineNotice, appVisited, commandOutput,
    accountReset, tunnelStopped, startStuck, approvalNeeded, approvalResolved, windowGeometryChanged, unrecognized
  };
  Kind kind = Kind::unrecognized;
  std::string method;
  methodcodec::MethodValue args;  // as received
  // startStuck
  std::int64_t elapsedMs = 0;
  std::string vpnState;
  bool healed = false;
  // approvalNeeded
  SystemExtensionSettingsPane pane = SystemExtensionSettingsPane::loginItems;
  std::string url;
  // windowGeometryChanged
  WindowGeometry geometry;
};
HostEvent decodeHostCall(const std::string& method, const methodcodec::MethodValue& args);

// The items of "tavoHost.accountReset": maps {"name", "type" 0-4, "value"}; bad items are
// logged and skipped.
std::vector<VpnPrefUpdate> parseAccountResetItems(const methodcodec::MethodValue& args);

// Host-notification kinds of the core's slot 16.
std::uint32_t nativeEventCode(VpnNativeEvent e);

struct ApprovalRequest {
  std::string descriptionKey;  // "sysext_approval_desc_privacy_security" / "..._login_items"
  std::string url;
  std::function<void(UiSystemExtensionApprovalResult)> answer;
};

struct NativeEventRouterDeps {
  Ref<NativeGateway> gateway;
  Hook<bool(VpnNativeEvent)> notifyCore;
  Hook<void()> syncTunnelStopped;
  Hook<void(std::vector<VpnPrefUpdate>, std::function<void()>)> onAccountReset;
  Hook<void(const NetworkStatusInfo&)> queueNetworkStatus;
  Hook<void(const std::string& event, const OrderedJson& params)> track;
  Hook<std::string()> currentAttemptId;             // "" when no connect attempt runs
  Hook<void(const WindowGeometry&)> storeGeometry;  // bumps the store's generation first
  // false when no screen listens (the answer is then `unavailable` at once)
  Hook<bool(ApprovalRequest)> postApprovalRequest;
  Hook<void()> postApprovalClosePrompt;
  Hook<ConnectStatus()> connectStatus;
  // The disconnect asked by an event of the host (source system, reason user, fire, ...).
  Hook<void(std::function<void()>)> disconnectForHost;
  Hook<void(const UiNotice&)> postNotice;
  Hook<void(std::int64_t ms, std::function<void()>)> after;
  Hook<void(const methodcodec::MethodValue& args)> schemeCallback;
};

class NativeEventRouter {
 public:
  const NativeEventRouterDeps& deps() const { return d_; }
  static constexpr std::int64_t kApprovalWaitMs = 600'000;
  explicit NativeEventRouter(NativeEventRouterDeps deps);
  ~NativeEventRouter();
  NativeEventRouter(const NativeEventRouter&) = delete;
  NativeEventRouter& operator=(const NativeEventRouter&) = delete;

  // The call handler: decode, route, answer success without a value (not waiting for the
  // routing's awaited steps).
  methodcodec::Bytes handleHostCall(const std::string& method, const methodcodec::MethodValue& args);
  void routeHostEvent(const HostEvent& e);
  // The application became active again (the approval resume watcher's trigger).
  void onAppActive();
  bool approvalWatcherInstalled() const { return watcherGeneration_ != 0; }

 private:
  void approvalPrompt(const HostEvent& e);
  void stopConnectingTunnel(bool withNotice);
  NativeEventRouterDeps d_;
  std::uint64_t watcherGeneration_ = 0;  // 0: no watcher
  std::uint64_t nextGeneration_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "tavo" links of the operating system.
struct AppLinksDeps {
  Ref<NativeGateway> gateway;
  // The data-collection notifier ("data_c011ecti0n_0ff" / "data_c011ecti0n_0n").
  Hook<void(const std::string&)> setDataCollectionLink;
  Hook<void(const std::map<std::string, std::string>& params)> googleCallback;
  Hook<void(const std::map<std::string, std::string>& params)> appleCallback;
  // Data collection is switched on only once the user confirms; done(true) to go on.
  Hook<void(std::function<void(bool)>)> confirmDataCollectionOn;
  // A home action of the desktop entry ("/home_shortcut?action=..."): the pending home action.
  Hook<void(const std::string& action)> homeShortcut;
};

class AppLinksService {
 public:
  const AppLinksDeps& deps() const { return d_; }
  explicit AppLinksService(AppLinksDeps deps) : d_(std::move(deps)) {}
  // The link that started App (none or empty: nothing), then each later link.
  void initialLink(const std::string& link);
  void onLink(const std::string& link);
  void handleDeepLink(const std::string& link);

 private:
  void dataCollection(bool on);
  AppLinksDeps d_;
};

}  // namespace tavo::ui::bridges
