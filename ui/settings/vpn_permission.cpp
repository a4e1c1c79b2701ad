/*
 * Drives the permission request from its first ask to the page that follows. Each ask installs its
 * own result callback before calling the host, and the answer picks the next location, carrying
 * the query along. inFlight_ belongs to the first page alone; the retry page neither reads nor
 * sets it.
 */
#include "ui/settings/vpn_permission.hpp"

#include <cctype>

#include "ui/shell/stores.hpp"
#include "ui/shell/text.hpp"

namespace tavo::ui::settings {

namespace {
const char* resultText(bool granted) { return granted ? "success" : "failure"; }
}  // namespace

void VpnPermissionPages::askOnShow() {
  if (inFlight_) return;
  inFlight_ = true;
  // Kept because the answer comes later: onFirstResult builds its target from this copy, not from
  // the query current at that time.
  rememberedQuery_ = d_.query();
  d_.setCallback([this](bool granted) { onFirstResult(granted); });
  d_.request(d_.vpnSettings->state().networkLockChecked);
}

void VpnPermissionPages::onForeground() {
  if (d_.location() != kAddVpnConfigPath) return;
  // Without this, askOnShow would return at once while the earlier request is still unanswered.
  inFlight_ = false;
  askOnShow();
}

void VpnPermissionPages::onFirstResult(bool granted) {
  if (d_.uiPrefs->state().firstRequestVpnPermission.empty()) {
    const std::string v = resultText(granted);
    d_.uiPrefs->setFirstRequestVpnPermission(v);
    d_.track("first_request_vpn_permission", OrderedJson{{"client_value", v}});
  }
  inFlight_ = false;
  d_.go(locationWithQuery(granted ? "/home" : kAddVpnConfigRetryPath, rememberedQuery_));
}

void VpnPermissionPages::retry() {
  d_.setCallback([this](bool granted) { onRetryResult(granted); });
  d_.request(d_.vpnSettings->state().networkLockChecked);
}

void VpnPermissionPages::onRetryResult(bool granted) {
  if (d_.uiPrefs->state().firstRetryRequestVpnPermission.empty()) {
    const std::string v = resultText(granted);
    d_.uiPrefs->setFirstRetryRequestVpnPermission(v);
    d_.track("first_retry_request_vpn_permission", OrderedJson{{"client_value", v}});
  }
  // The user may have left the page meanwhile.
  if (d_.location() != kAddVpnConfigRetryPath) return;
  d_.go(locationWithQuery(granted ? "/home" : kAddVpnConfigRetryPath, d_.query()));
}

void VpnPermissionPages::skip() {
  // The skip is stored even when the location check below stops the navigation.
  if (!d_.vpnSettings->state().haveSkipVpnConfig) d_.vpnSettings->setHaveSkipVpnConfig(true);
  if (d_.location() != kAddVpnConfigRetryPath) return;
  d_.go(locationWithQuery("/home", d_.query()));
}

std::array<std::string, 3> splitStepText(const std::string& text,
                                         const std::function<std::string(const std::string&)>& translate) {
  const auto open = text.find('{');
  const auto close = open == std::string::npos ? std::string::npos : text.find('}', open + 1);
  // "Tap {allow} now" gives "Tap ", the translation of "allow" and " now"; "Tap {} now" comes back
  // whole as the first piece.
  if (close == std::string::npos || close == open + 1) return {text, "", ""};
  const std::string key = text.substr(open + 1, close - open - 1);
  return {text.substr(0, open), translate ? translate(key) : std::string(), text.substr(close + 1)};
}

std::string locationWithQuery(const std::string& path, const std::map<std::string, std::string>& query) {
  std::string out = path;
  // The first pair gets '?', later ones '&': a=1 and b=2 on "/home" give "/home?a=1&b=2", in key
  // order.
  char sep = '?';
  for (const auto& [k, v] : query) {
    out += sep;
    out += percentEncode(k);
    out += '=';
    out += percentEncode(v);
    sep = '&';
  }
  return out;
}

}  // namespace tavo::ui::settings
