#pragma once
// VpnActions: what screens, the tray, the coordinators and the host-event router do to the
// VPN. Each action sends one domain operation through TavoVpn, waits for its result and turns
// it into what its caller needs. No VPN state is kept here; it lives in the snapshot.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "ui/bridges/vpn.hpp"
#include "ui/shell/analytics.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::bridges {

// One user attempt to connect, reported at most once.
struct ConnectAttempt {
  std::string attemptId;  // 16 lowercase hexadecimal characters
  std::string abTest;     // "b" (home page), "tray"
  bool reported = false;
};
std::string newAttemptId();

struct VpnActionsDeps {
  Hook<const VpnSnapshot&()> snapshot;
  Hook<void(const std::string& event, const OrderedJson& params)> track;
  // Host call "isNetworkLock": false for a non-boolean answer or an error.
  Hook<void(std::function<void(bool)>)> isNetworkLock;
  Hook<void(bool)> setNetworkLockChecked;
  // Shows the VPN-permission prompt; false when nobody can show it. The answer
  // function returns false when the wait had already ended.
  Hook<bool(std::function<bool(UiVpnConfigPromptResult)>)> requestPermission;
  // One-shot timer for the permission wait (virtual in tests).
  Hook<void(std::int64_t ms, std::function<void()>)> after;
  Hook<void(const std::string& key)> showTip;
  Hook<std::string(const std::string& key)> translate;
};

// The core's outcome of a command as a service response named `name`: code 0 when done, else
// the outcome's code (500 for 0, none for -1); http_status the code, 200 without one; the
// message, else the text of its key, else for a failure without code and key the text of
// "notice_failed_please_try_again".
ApiResponse vpnOutcomeToResponse(const VpnCommandResult& r, const std::string& name,
                                 const std::function<std::string(const std::string&)>& translate);

class VpnActions {
 public:
  const VpnActionsDeps& deps() const { return deps_; }
  static constexpr std::int64_t kPermissionWaitMs = 180'000;
  VpnActions(TavoVpn& vpn, VpnActionsDeps deps) : vpn_(vpn), deps_(std::move(deps)) {}

  using SelectDone = std::function<void(RegionSelectResult)>;
  void selectAndConnect(const std::string& code, OptimizeNodeSelectionScope lane, const std::string& name,
                        VpnCommandSource source, const std::string& appId, SelectDone done);
  void connectGlobal(const std::string& code, const std::string& name, SelectDone done,
                     VpnCommandSource source = VpnCommandSource::homeB);
  void connectLocal(const std::string& code, const std::string& name, SelectDone done);
  void connectForeign(const std::string& code, const std::string& name, SelectDone done,
                      VpnCommandSource source = VpnCommandSource::homeB);
  void connectApp(const std::string& appId, const std::string& code, const std::string& name, SelectDone done,
                  VpnCommandSource source = VpnCommandSource::homeB);
  void switchMode(const TavoVpn::SwitchModeRequest& r, std::function<void(bool)> done);
  // done gets an error text ("VpnDisconnectFailed(user)") when the core took the command and
  // it failed; a command that never reached the core lets the caller go on.
  void disconnect(const TavoVpn::DisconnectRequest& r, std::function<void(std::optional<std::string>)> done);
  void disconnectVia(const TavoVpn::DisconnectRequest& r, TavoVpn::Done done);
  void refreshNodeRegions(TavoVpn::Done done);
  // Asks the core for the automatic nodes again, without waiting for the answer.
  void refreshAutoNode();
  void loadTunnelData(std::function<void(std::optional<std::string>)> done);
  void initTunnelData(std::function<void(std::optional<std::string>)> done);
  // The node-region refresh and the tunnel-data load as steps of a sequence (the foreground
  // refresh, the sign-in's completion): each goes on once the core has answered, whatever it
  // answered; a failed tunnel-data load is logged as "<tag> loadTunnelData".
  using Step = std::function<void(std::function<void()>)>;
  Step nodeRegionsStep();
  Step tunnelDataStep(std::string tag);
  void preloadVpnInfo();
  void applyRoutingServer(VpnRoutingPresence presence, const RoutingFeatures& f);
  void syncChangedVpnRules();

  // Changes of the user's application list, answered as service responses.
  using ResponseDone = std::function<void(ApiResponse)>;
  void clearApps(ResponseDone done);
  void addApp(const std::string& app, ResponseDone done);
  void blockOrDeleteApp(const std::string& app, bool block, ResponseDone done);
  void unblockApp(const std::string& app, ResponseDone done);
  void batchAutoApps(const std::vector<std::string>& apps, ResponseDone done);
  void batchDeleteApps(const std::vector<std::string>& apps, ResponseDone done);
  void setAppPrefs(bool discovery, ResponseDone done);
  bool notifyCore(std::uint32_t kind) { return vpn_.sendHostNotification(kind); }
  std::optional<std::string> selectedNodeName(const std::string& code, OptimizeNodeSelectionScope lane,
                                              const std::string& appId = {}) {
    return vpn_.nodeRegionDetail(lane, code, appId);
  }
  const VpnSnapshot& currentSnapshot() const { return deps_.snapshot(); }
  // Nothing when the command never reached the core or succeeded; else the error text.
  static std::optional<std::string> requireAccepted(const VpnCommandResult& r, const std::string& label);

  // Connect with the permission retry: a connect refused for the VPN permission with the
  // first flag set asks the user (at most 180 s) and, once confirmed while disconnected,
  // connects again with the same request.
  void startVpnWithPermissionRetry(const TavoVpn::ConnectRequest& r, TavoVpn::Done done);

  std::shared_ptr<ConnectAttempt> startConnectAttempt(const std::string& abTest, const std::string& clientValue);
  void finishConnectAttempt(ConnectAttempt& a, const VpnCommandResult& r);
  void failConnectAttempt(ConnectAttempt& a, const std::string& errorType);
  static bool shouldShowConnectFailure(const VpnCommandResult& r);
  // Where a command ended whose outcome or phase App has no name for, for its failure notice:
  // the core's stage text and those codes. Empty otherwise (done, cancelled, listed codes).
  static std::string failureStage(const VpnCommandResult& r);
  const std::shared_ptr<ConnectAttempt>& currentConnectAttempt() const { return current_; }

  TavoVpn& vpn() { return vpn_; }

 private:
  void reportConnectAttempt(ConnectAttempt& a, const std::string& clientValue, const std::optional<std::string>& stage);
  TavoVpn& vpn_;
  VpnActionsDeps deps_;
  std::shared_ptr<ConnectAttempt> current_;
};

}  // namespace tavo::ui::bridges
