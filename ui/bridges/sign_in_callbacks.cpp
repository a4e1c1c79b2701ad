/*
 * Carries a Google or Apple sign-in from issuing a one-time state value to a stored session.
 * beginExternalSignIn records the state in issued_; the answer returns through
 * handleSchemeCallback or deepLink, and both paths pass acceptState before they look at an error
 * or a token. An id_token leads to completeSignIn, which chains showing the window, the device id,
 * the service call, storing the session and navigation, each started from the callback of the step
 * before.
 */
#include "ui/bridges/sign_in_callbacks.hpp"

#include <openssl/rand.h>

#include "lib/encoding/hex.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/redaction.hpp"
#include "ui/shell/router.hpp"

namespace tavo::ui::bridges {

namespace {

struct ProviderRow {
  const char* operation;
  LoginType type;
  const char* failureKey;  // "" for none
  const char* noticeTitle;
  const char* helpKey;
  const char* successKey;
};
// Any provider other than "apple" gets the Google row. The rows are static, so the returned
// reference stays valid.
const ProviderRow& rowOf(const std::string& provider) {
  static const ProviderRow google{"googleLogin", LoginType::googleplay, "google_login_failed", "google_login_failed",
                                  "google_login_failed_help", "google_login_successful"};
  static const ProviderRow apple{"appleLogin", LoginType::apple, "", "apple_login_failed", "apple_login_failed_help",
                                 "apple_login_successful"};
  return provider == "apple" ? apple : google;
}

// A missing key and an empty value look the same to callers, so "error=" counts as no error.
std::string param(const std::map<std::string, std::string>& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}
std::string orEmpty(const std::string& s) { return s.empty() ? "<empty>" : s; }

}  // namespace

// Hex of 16 random bytes, or an empty string when the generator fails; beginExternalSignIn then
// records nothing.
std::string randomStateToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return "";
  return tavo::encoding::hex_encode(b);
}

// Puts text from outside on one log line: a run of line breaks and tabs becomes one space, so
// "a\r\n\tb" gives "a b", while ordinary spaces inside are kept. Redaction comes before the cut to
// 240, since a cut could leave part of a value that the redaction no longer recognises.
std::string sanitizeLogText(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\t') {
      if (!blank) out.push_back(' ');
      blank = true;
      continue;
    }
    blank = false;
    out.push_back(c);
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  return truncateForLog(redactPersonalData(redactLogText(out)), 240);
}

std::string ThirdPartyLoginFlow::beginExternalSignIn(const std::string& provider) {
  const std::int64_t now = d_.nowMs();
  // Each new sign-in also drops expired entries, so abandoned attempts don't pile up in issued_.
  // Other attempts still within their lifetime stay valid beside the new one.
  for (auto it = issued_.begin(); it != issued_.end();)
    it = now - it->second.at > kStateLifetimeMs ? issued_.erase(it) : std::next(it);
  const std::string state = d_.randomState();
  if (!state.empty()) issued_[state] = {provider, now};
  return state;
}

// Accepts a callback only if its state was issued here, for the same provider, and is no older
// than the lifetime. An accepted or expired state is erased, so a second callback with it ends as
// unknown_state. A state that came with the wrong provider is kept, so the right provider's
// callback can still use it. The log line names the reason but not the state.
bool ThirdPartyLoginFlow::acceptState(const std::string& provider, const std::map<std::string, std::string>& params,
                                      const std::string& variant) {
  const std::string state = param(params, "state");
  auto it = state.empty() ? issued_.end() : issued_.find(state);
  std::string reason;
  if (it == issued_.end()) reason = state.empty() ? "no_state" : "unknown_state";
  else if (it->second.provider != provider) reason = "other_provider";
  else if (d_.nowMs() - it->second.at > kStateLifetimeMs)
    reason = "expired_state";
  if (it != issued_.end() && (reason.empty() || reason == "expired_state")) issued_.erase(it);  // each value once
  if (reason.empty()) return true;
  logWarn("[ThirdPartyLoginFlow] callback ignored: provider=" + provider + " via=" + variant + " reason=" + reason);
  return false;
}

bool ThirdPartyLoginFlow::onLoginRoute() const {
  const auto loc = d_.currentLocation();
  return loc && loc->rfind("/login", 0) == 0;
}

void ThirdPartyLoginFlow::handleSchemeCallback(const methodcodec::MethodValue& args) {
  const auto* text = args.as_string();
  if (!text) return;
  const auto uri = parseUri(*text);
  // Anything that isn't a string, or has another scheme, host or path, is ignored without a log
  // line. The paths match by prefix.
  if (!uri || uri->scheme != "tavo" || uri->host != "tavo.windows") return;
  if (uri->path.rfind("/google_login", 0) == 0) return hostCallback("google", uri->query);
  if (uri->path.rfind("/apple_login", 0) == 0) return hostCallback("apple", uri->query);
}

// The code and the id_token are logged only as present or absent, never by value; the other
// callback texts go through sanitizeLogText.
void ThirdPartyLoginFlow::callbackFailure(const std::string& provider, const std::string& reason,
                                          const std::map<std::string, std::string>& params) {
  const auto loc = d_.currentLocation();
  const std::string line = "[NativeEventRouter] third-party login callback failed: provider=" + provider +
                           " platform=linux reason=" + reason + " route=" + (loc ? sanitizeLogText(*loc) : "unknown") +
                           " error=" + orEmpty(sanitizeLogText(param(params, "error"))) +
                           " errorDescription=" + orEmpty(sanitizeLogText(param(params, "error_description"))) +
                           " hasCode=" + (params.count("code") ? "true" : "false") +
                           " hasIdToken=" + (params.count("id_token") ? "true" : "false");
  logWarn(line);
  d_.addNetworkLog(line);
}

// An error wins over a token when both are present. deepLink follows the same order but writes no
// failure line, and ends silently when it has neither.
void ThirdPartyLoginFlow::hostCallback(const std::string& provider, const std::map<std::string, std::string>& params) {
  if (!acceptState(provider, params, "host")) return;
  const auto& row = rowOf(provider);
  if (const std::string error = param(params, "error"); !error.empty()) {
    callbackFailure(provider, "oauth_error", params);
    return reportSignInFailure(d_.currentLocation(), error, row.helpKey, row.noticeTitle);
  }
  if (const std::string token = param(params, "id_token"); !token.empty()) return completeSignIn(provider, token);
  callbackFailure(provider, "missing_id_token", params);
}

void ThirdPartyLoginFlow::deepLink(const std::string& provider, const std::map<std::string, std::string>& params) {
  if (!acceptState(provider, params, "link")) return;
  const auto& row = rowOf(provider);
  if (const std::string error = param(params, "error"); !error.empty())
    return reportSignInFailure(d_.currentLocation(), error, row.helpKey, row.noticeTitle);
  if (const std::string token = param(params, "id_token"); !token.empty()) completeSignIn(provider, token);
}

void ThirdPartyLoginFlow::reportSignInFailure(const std::optional<std::string>& route, const std::string& error,
                                              const std::string& helpKey, const std::string& titleKey) {
  // Away from the login route nothing is shown. On it, the failure is posted from the callback of
  // showAndFocusMainWindow.
  if (!route || route->rfind("/login", 0) != 0) return;
  auto post = [this, error, helpKey, titleKey] { d_.postFailure({titleKey, helpKey, error}); };
  d_.showAndFocusMainWindow(post);
}

void ThirdPartyLoginFlow::failRun(const std::string& provider, const std::string& error) {
  const auto& row = rowOf(provider);
  logError("Login provider [" + provider + "Login]", error);
  d_.addNetworkLog("[ThirdPartyLoginFlow] third-party login API exception: provider=" + provider +
                   " error=" + orEmpty(sanitizeLogText(error)));
  UiNotice n;
  n.category = "tip";
  n.presentation = "toast";
  // Google's row has a failure key, so its notice has two lines; Apple's is empty, so the help
  // text becomes the only line.
  if (*row.failureKey) {
    n.key = row.failureKey;
    n.secondKey = row.helpKey;  // the second line
  } else {
    n.key = row.helpKey;
  }
  d_.postNotice(n);
}

void ThirdPartyLoginFlow::completeSignIn(const std::string& provider, const std::string& idToken) {
  if (!onLoginRoute()) return;  // dropped without a service call
  const ProviderRow row = rowOf(provider);
  // The lambdas hold copies of their strings but a bare this, so the flow must outlive every
  // callback its dependencies still keep.
  auto run = [this, provider, row, idToken](std::string deviceId, std::string deviceError) {
    if (!deviceError.empty()) return failRun(provider, "device id unavailable: " + deviceError);
    OrderedJson body = OrderedJson::object();
    body["token"] = idToken;
    body["device_id"] = deviceId;
    if (const std::string v = d_.homeLayoutVariant(); !v.empty())
      body["abtest"] = {{"home_bottom_main_area_ui_type", v}};
    d_.signIn(row.operation, body, [this, provider, row](std::optional<LoginResponse> reply, std::string error) {
      if (!reply) return failRun(provider, error.empty() ? "no reply" : error);
      // A reply without a code counts as success, just like code 0.
      if (reply->head.code && *reply->head.code != 0) {
        const std::string line = "[ThirdPartyLoginFlow] third-party login API failed: provider=" + provider +
                                 " code=" + std::to_string(*reply->head.code) +
                                 " message=" + orEmpty(sanitizeLogText(reply->head.message));
        logWarn(line);
        d_.addNetworkLog(line);
        // The server's message, then the provider's help text.
        UiNotice n;
        n.key = row.helpKey;
        if (!reply->head.message.empty()) {
          n.message = reply->head.message;
          n.secondKey = row.helpKey;
        }
        n.category = "tip";
        n.presentation = "toast";
        d_.postNotice(n);
        return;
      }
      // Navigation waits until the session is stored; if storing fails, failRun reports it and
      // neither the refresh nor the move to /home happens.
      d_.storeSession(*reply, row.type, [this, provider, row](std::string storeError) {
        if (!storeError.empty()) return failRun(provider, storeError);
        d_.refreshAfterSignIn();
        d_.clearLastEmailVerifyExpire();
        d_.navigate("/home");
        UiNotice n;
        n.key = row.successKey;
        n.category = "tip";
        n.presentation = "toast";
        d_.postNotice(n);
      });
    });
  };
  auto start = [this, run] { d_.ensureDeviceId(run); };
  d_.showAndFocusMainWindow(start);
}

}  // namespace tavo::ui::bridges
