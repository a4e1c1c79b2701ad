#pragma once
// The VPN permission pages: "/add_vpn_config" asks the host for the permission as soon as it is
// shown (and again when App comes back to the foreground while it is shown), and moves on to
// "/home" or, after a refusal, to "/add_vpn_config_retry"; the retry page asks again on request
// or lets the user skip. The first answer of each kind is stored and reported once.
#include <array>
#include <functional>
#include <map>
#include <string>

#include "ui/shell/hooks.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui {
class UiPrefsStore;
class VpnSettingsStore;
}  // namespace tavo::ui

namespace tavo::ui::settings {

inline constexpr const char* kAddVpnConfigPath = "/add_vpn_config";
inline constexpr const char* kAddVpnConfigRetryPath = "/add_vpn_config_retry";

struct VpnPermissionDeps {
  // "requestVpnPermission" on the host channel; a failed call answers the callback with false.
  Hook<void(bool networkLockChecked)> request;
  // Installs the one permission-result callback the host's "vpnPermissionResult" calls.
  Hook<void(std::function<void(bool granted)>)> setCallback;
  Ref<UiPrefsStore> uiPrefs;
  Ref<VpnSettingsStore> vpnSettings;
  Hook<void(const std::string& name, const OrderedJson& params)> track;
  // The current location's path (no query) and its query parameters.
  Hook<std::string()> location;
  Hook<std::map<std::string, std::string>()> query;
  Hook<void(const std::string& location)> go;
};

class VpnPermissionPages {
 public:
  explicit VpnPermissionPages(VpnPermissionDeps d) : d_(std::move(d)) {}

  // "/add_vpn_config" was built: asks unless a request is in flight.
  void askOnShow();
  // App came back to the foreground: on "/add_vpn_config" the in-flight flag is cleared and the
  // page asks again (a request the user left unanswered is sent again).
  void onForeground();
  // The retry page's button.
  void retry();
  // The retry page's close button.
  void skip();
  bool inFlight() const { return inFlight_; }

 private:
  void onFirstResult(bool granted);
  void onRetryResult(bool granted);
  VpnPermissionDeps d_;
  bool inFlight_ = false;
  std::map<std::string, std::string> rememberedQuery_;
};

// A step text of the retry page in three pieces: before the first "{", the localisation of the
// key between it and the next "}", and the rest. Without both braces, or with no key between
// them, the whole text is the first piece.
std::array<std::string, 3> splitStepText(const std::string& text,
                                         const std::function<std::string(const std::string&)>& translate);

// "path" followed by "?k=v&..." with percent-encoded keys and values (nothing for no query).
std::string locationWithQuery(const std::string& path, const std::map<std::string, std::string>& query);

}  // namespace tavo::ui::settings
