/*
 * Builds Apple's authorization address and hands it to the browser launcher, with the overlay
 * shown meanwhile. The result says only whether the browser took the address, not whether the user
 * signed in.
 */
#include "ui/account/signin/browser_sign_in.hpp"

#include <cctype>

#include "ui/shell/logger.hpp"
#include "ui/shell/text.hpp"

namespace tavo::ui::account {

namespace {

// Letters, digits, "-", "." and ":" only, so a "/", "?" or "@" in the setting cannot change which
// part of the address is the host. The colon lets a port through.
bool plainHost(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  for (unsigned char c : h)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != ':') return false;
  return true;
}

}  // namespace

std::optional<std::string> appleAuthorizationUrl(const BrowserSignInConfig& config, const std::string& state) {
  if (!plainHost(config.authHost) || config.clientId.empty() || config.redirectUri.empty() || state.empty())
    return std::nullopt;
  return "https://" + config.authHost + "/auth/authorize?response_type=" + percentEncode("code id_token") +
         "&response_mode=form_post&client_id=" + percentEncode(config.clientId) +
         "&redirect_uri=" + percentEncode(config.redirectUri) + "&scope=" + percentEncode("name email") +
         "&state=" + percentEncode(state);
}

bool signInWithAppleInBrowser(const BrowserSignInDeps& d, const BrowserSignInConfig& config) {
  d.recordFirstLoginOperation("apple_sign_in");
  d.overlay->show();
  const std::string state = d.beginExternalSignIn("apple");
  const auto url = appleAuthorizationUrl(config, state);
  const bool opened = url && d.launch(*url);
  d.overlay->remove();
  if (opened) return true;
  // With an address built, the launch itself failed and no suffix is added; otherwise an empty
  // state is named before a missing configuration.
  const std::string line = "[LoginFlow] failed to launch third-party login: provider=apple platform=" + d.platform +
                           (url ? "" : state.empty() ? " (no state value)" : " (not configured)");
  logWarn(line);
  d.addNetworkLog(line);
  d.errorToast("notice_failed_to_launch");
  return false;
}

}  // namespace tavo::ui::account
