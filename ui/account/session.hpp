#pragma once
// The signed-in session as App keeps it: the stores written in a fixed order when a sign-in
// succeeds, and the login-token cache file beside them.
#include <string>

#include "ui/account/auth_records.hpp"
#include "ui/shell/stores.hpp"

namespace tavo::ui::account {

// The cache file holding the session token for the next start: private (0600), replaced
// atomically, never followed through a link. False (and an ERRO record) when it cannot be
// written.
bool setLoginTokenCache(const std::string& path, const std::string& token);

struct SessionStores {
  KeyValueStore* kv = nullptr;
  AuthStore* auth = nullptr;
  UiPrefsStore* ui = nullptr;
  std::string loginCachePath;  // "" when the host named no directory
};

// Token, token cache, login type, user id, e-mail, network token, VLESS user ids, then the
// new-user or returning-user marks. Answers "" or the failure of the step that stopped it
// (the steps before it stay stored).
std::string storeSignInSession(const SessionStores& s, const LoginResponse& reply, LoginType type);

}  // namespace tavo::ui::account
