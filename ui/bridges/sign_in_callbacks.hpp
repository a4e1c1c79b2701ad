#pragma once
// ThirdPartyLoginFlow: a Google or Apple sign-in that finishes in the browser comes back as a
// "tavo" link or as the host's "tavo_scheme" call. A callback counts only for a sign-in App
// itself started within the last ten minutes: its "state" parameter must be a value App issued
// for that provider (each value once); any other callback is logged and ignored. A counted
// callback becomes a failure notice on the sign-in page, or a sign-in with its identity token.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "lib/methodcodec/codec.hpp"
#include "ui/account/auth_records.hpp"
#include "ui/shell/shell_stores.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::bridges {

using account::LoginResponse;

struct SignInFailureEvent {
  std::string titleKey, helpKey, error;
};

// 16 random bytes from the system's CSPRNG as 32 hexadecimal characters; "" when none came.
std::string randomStateToken();

// Text for a log record: line breaks and tabs collapsed to one blank, trimmed, redacted,
// e-mail addresses masked, at most 240 characters.
std::string sanitizeLogText(const std::string& text);

struct ThirdPartyLoginDeps {
  Hook<std::optional<std::string>()> currentLocation;  // none: the router is not ready
  Hook<void(std::function<void()>)> showAndFocusMainWindow;
  // The device identifier, or the error of the host's answer (the sign-in then fails).
  Hook<void(std::function<void(std::string id, std::string error)>)> ensureDeviceId;
  Hook<std::string()> homeLayoutVariant;  // "" when none
  // "googleLogin" or "appleLogin" with the request body; error non-empty on failure.
  Hook<void(const std::string& operation, const OrderedJson& body,
            Hook<void(std::optional<LoginResponse>, std::string error)>)>
      signIn;
  // Stores the returned session in order; error non-empty when a step failed.
  Hook<void(const LoginResponse&, LoginType, std::function<void(std::string error)>)> storeSession;
  Hook<void()> refreshAfterSignIn;  // the forced foreground refresh, not awaited
  Hook<void()> clearLastEmailVerifyExpire;
  Hook<void(const std::string& location)> navigate;
  Hook<void(const UiNotice&)> postNotice;
  Hook<void(const SignInFailureEvent&)> postFailure;
  Hook<void(const std::string&)> addNetworkLog;
  Hook<std::int64_t()> nowMs;
  Hook<std::string()> randomState;  // unguessable, URL-safe
};

class ThirdPartyLoginFlow {
 public:
  const ThirdPartyLoginDeps& deps() const { return d_; }
  static constexpr std::int64_t kStateLifetimeMs = 10 * 60 * 1000;
  explicit ThirdPartyLoginFlow(ThirdPartyLoginDeps deps) : d_(std::move(deps)) {}

  // Called when App opens the provider's sign-in in the browser: the state value the
  // callback must carry back.
  std::string beginExternalSignIn(const std::string& provider);

  // The host's "tavo_scheme" call (arguments: the callback address as text).
  void handleSchemeCallback(const methodcodec::MethodValue& args);
  // Deep links (AppLinksService).
  void handleGoogleCallback(const std::map<std::string, std::string>& params) { deepLink("google", params); }
  void handleAppleCallback(const std::map<std::string, std::string>& params) { deepLink("apple", params); }

  void reportSignInFailure(const std::optional<std::string>& route, const std::string& error,
                           const std::string& helpKey, const std::string& titleKey);
  void completeSignIn(const std::string& provider, const std::string& idToken);

 private:
  bool acceptState(const std::string& provider, const std::map<std::string, std::string>& params,
                   const std::string& variant);
  void hostCallback(const std::string& provider, const std::map<std::string, std::string>& params);
  void deepLink(const std::string& provider, const std::map<std::string, std::string>& params);
  void callbackFailure(const std::string& provider, const std::string& reason,
                       const std::map<std::string, std::string>& params);
  void failRun(const std::string& provider, const std::string& error);
  bool onLoginRoute() const;

  ThirdPartyLoginDeps d_;
  struct Issued {
    std::string provider;
    std::int64_t at = 0;
  };
  std::map<std::string, Issued> issued_;
};

}  // namespace tavo::ui::bridges
