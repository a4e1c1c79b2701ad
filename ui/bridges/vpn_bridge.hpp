#pragma once
// The VPN bridge: wires TavoVpn to the rest of App at start-up (host-call executor, UI events,
// account resets), runs vpn_init with the owned preferences and the VPN inputs, installs the
// first snapshot and keeps the core's copy of the inputs current.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/methodcodec/codec.hpp"
#include "ui/bridges/vpn.hpp"
#include "ui/shell/localisation.hpp"
#include "ui/shell/providers.hpp"
#include "ui/shell/shell_stores.hpp"
#include "ui/shell/stores.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::bridges {

struct VpnInputLabels {
  std::string autoLabel, direct, fastest, notAccelerated;
};

struct VpnInputs {
  std::string token, deviceId;
  std::int64_t userId = 0;
  std::string userEmail;
  LocaleSignals locale;
  bool isPad = false;
  std::string platform = "macOS";
  bool appInBackground = false;
  VpnInputLabels labels;
  bool routingOverrideAvailable = false;
  bool networkLockChecked = false, socks5Enabled = false, meshEnabled = false;
};
// The 304-byte record the core reads; texts live in the arena.
void writeInputsRecord(CallArena& arena, const VpnInputs& in, VpnInputsRecord& out);
// The language of the host's widgets for an app locale tag: the supported language whose code
// is the tag's part before the first "-", English when none is.
std::string widgetLocaleFor(const std::string& localeTag);
// The inputs as the host context takes them: "inputs", "widgetLocale", "useAppInitialIcons" and
// "localeTag", in this order.
methodcodec::MethodValue hostContextMap(const VpnInputs& in, bool useAppInitialIcons);
// The legacy country codes the core expects in their current form (DD -> DE, ...).
std::string modernCountryCode(const std::string& code);

struct VpnPrefSpec {
  std::string key;
  VpnPrefType type = VpnPrefType::remove;
  VpnPrefRole role = VpnPrefRole::owned;
};

struct VpnBridgeDeps {
  Hook<VpnInputs()> buildInputs;
  Hook<void(VpnSnapshot)> installSnapshot;    // the snapshot store's vpn_init value
  Hook<void(const VpnStatePart&)> applyPart;  // one part replaced
  Hook<void(const UiNotice&)> postNotice;
  Hook<std::string(const std::string& key)> translate;
  Hook<void()> topTipOn;
  Hook<void()> clearLoginToken;  // the login-token cache gets the empty token
  Hook<void()> reloadAuth;
  Hook<RawMainSig> hostExecutor;  // "method.main", raw bytes
  // Where the host context goes (the map form).
  Hook<void(methodcodec::MethodValue)> hostContextSink;
  Hook<bool()> useAppInitialIcons;  // the UI preference of that name
};

class VpnBridge {
 public:
  const VpnBridgeDeps& deps() const { return deps_; }
  VpnBridge(TavoVpn& vpn, KeyValueStore& kv, VpnBridgeDeps deps) : vpn_(vpn), kv_(kv), deps_(std::move(deps)) {}
  // The bridge start; true when vpn_init gave a snapshot.
  bool attach();
  std::optional<VpnSnapshot> vpnInit(const VpnInputs& inputs);
  std::vector<VpnPrefSpec> readPrefSpecs();
  // Sends freshly built inputs through update_inputs (nothing before vpn_init), then the host
  // context.
  void pushInputs();
  // Hands the map form of the inputs (fresh ones when none are given) to the host-context
  // sink; false without a sink, before vpn_init, or when building or handing it over failed.
  bool pushHostContext(const std::optional<VpnInputs>& inputs = std::nullopt);
  void setAppInBackground(bool v);
  bool appInBackground() const { return appInBackground_; }
  void onVpnUiEvent(const VpnUiEvent& e);
  void onAccountReset(std::vector<VpnPrefUpdate> updates, std::function<void()> done);

 private:
  TavoVpn& vpn_;
  KeyValueStore& kv_;
  VpnBridgeDeps deps_;
  bool appInBackground_ = false;
};

// Keeps the core's inputs current: a change of the account or of the VPN switches pushes the
// inputs again, a change of the icon style the host context alone. Listens for its own life.
class VpnInputsSync {
 public:
  VpnInputsSync(VpnBridge& bridge, Store<AuthState>& auth, Store<VpnSettingsState>& settings,
                Store<UiPrefsState>& uiPrefs);

 private:
  std::vector<Subscription> subs_;
};

}  // namespace tavo::ui::bridges
