#pragma once
// The browser sign-in (Apple): the provider's authorization page opens in the system browser
// through the safe launcher, carrying a state value App issued for this sign-in; the service's
// callback page answers with a "tavo" link that the third-party login flow completes (and only for
// a state it issued, in time, once). Nothing else is kept here.
#include <functional>
#include <optional>
#include <string>

#include "ui/shell/hooks.hpp"
#include "ui/shell/loading_overlay.hpp"

namespace tavo::ui::account {

// Deployment values: the provider's authorization host, the app's client identifier at the
// provider and the service's callback page. Empty host, client or callback: not configured.
struct BrowserSignInConfig {
  std::string authHost;
  std::string clientId;
  std::string redirectUri;
};

// "https://" host "/auth/authorize?response_type=code%20id_token&response_mode=form_post&client_id=…
// &redirect_uri=…&scope=name%20email&state=…", every value percent-encoded; none when the
// configuration is incomplete, the host is not a plain host name or the state is empty.
std::optional<std::string> appleAuthorizationUrl(const BrowserSignInConfig& config, const std::string& state);

struct BrowserSignInDeps {
  Hook<void(const std::string& operation)> recordFirstLoginOperation;
  Ref<LoadingOverlay> overlay;
  // The state value the callback must carry back ("" when none could be made).
  Hook<std::string(const std::string& provider)> beginExternalSignIn;
  // The safe launcher: true when the browser took the address.
  Hook<bool(const std::string& url)> launch;
  Hook<void(const std::string& line)> addNetworkLog;
  Hook<void(const std::string& key)> errorToast;
  std::string platform = "linux";
};

// The sign-in page's Apple button: opens the authorization page and returns; a browser that
// cannot be opened (or a sign-in that is not configured) is logged with the platform and shown as
// "notice_failed_to_launch". True when the browser took the address.
bool signInWithAppleInBrowser(const BrowserSignInDeps& deps, const BrowserSignInConfig& config);

}  // namespace tavo::ui::account
