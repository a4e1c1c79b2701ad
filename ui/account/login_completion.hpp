#pragma once
// The end of every sign-in (e-mail code, Apple, Google, TV QR code): the session is stored from
// the login reply, the user's information is read again and the VPN side and the tray are
// refreshed. A sign-in that fails after the token was stored is rolled back, so no half session
// stays behind (the token, account fields and token cache return to what they were).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ui/account/auth_records.hpp"
#include "ui/account/session_store.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/shell_stores.hpp"
#include "ui/shell/stores.hpp"

namespace tavo::ui::account {

// The cache file holding the session token for the next start: private (0600, its folder
// 0700 when it has to be made), replaced atomically, never followed through a link. False
// (and an ERRO record) when it cannot be written; a sign-in or sign-out never fails for it.
bool setLoginTokenCache(const std::string& path, const std::string& token);

struct LoginCompletionDeps {
  Ref<KeyValueStore> kv;
  Ref<AuthStore> auth;
  Ref<UiPrefsStore> ui;
  Ref<SessionStore> session;
  Hook<std::string()> loginCachePath;  // "" when the host named no folder
  Hook<void()> scheduleAnalyticsFlush;
  Hook<void(const std::string& event, const OrderedJson& params)> track;
  Hook<void()> invalidateInvite;
  // GET "getUserInfo"; error non-empty when the reply could not be read.
  Hook<void(std::function<void(std::optional<UserInfo>, std::string error)>)> getUserInfo;
  Hook<void(const std::string& location)> goLocation;
  Hook<void(const UiNotice&)> postNotice;
  // The two VPN refreshes started together after a sign-in, then the tray rebuilt.
  Hook<void(std::function<void()>)> refreshNodeRegions;
  Hook<void(std::function<void()>)> loadTunnelData;
  Hook<void()> refreshTray;
};

class LoginCompletion {
 public:
  explicit LoginCompletion(LoginCompletionDeps deps) : d_(std::move(deps)) {}

  // Stores the session of a successful login reply and refreshes what depends on it. done gets
  // success with {"new_user": bool}, or a failure whose message is the error of the step that
  // stopped it (the session then rolled back).
  void completeLogin(const LoginResponse& reply, LoginType type, std::function<void(LoginResult)> done);

  // Reads the user's information again (nothing without a token). Codes 401 and 20001 mean the
  // login is gone: "/login" and the service's message. done gets an error text when the reply
  // could not be read or a store refused a write.
  void refreshUserInfo(std::function<void(std::optional<std::string> error)> done);

  // The first sign-in choice ("apple_sign_in", "google_sign_in", "email_sign_in", "skip_login"),
  // recorded once and never replaced.
  void recordFirstLoginOperation(const std::string& value);
  static std::string firstLoginOperationOf(LoginType type);

 private:
  struct Previous {
    std::string token, email, netToken;
    std::int64_t userId = 0;
    std::vector<std::int64_t> vless;
  };
  void rollBack(const Previous& p);
  LoginCompletionDeps d_;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

// Where a page goes after a successful sign-in: "/home?show_invitation=true" for a new user
// the session store does not mark as invited, else "/home?show_invitation=false".
std::string locationAfterLogin(const LoginResult& result, bool invited);

}  // namespace tavo::ui::account
