/*
 * Writes a finished sign-in into the stores step by step and answers with the text of the failure
 * that stopped it; a failed token cache is logged and does not stop it.
 */
#include "ui/account/session.hpp"

#include "ui/shell/logger.hpp"

namespace tavo::ui::account {

bool setLoginTokenCache(const std::string& path, const std::string& token) {
  // Without a path there is nothing to cache, which counts as success.
  if (path.empty()) return true;
  if (writeFileAtomically(path, token, 0600)) return true;
  logError("[LoginTokenCache] setToken error", "cannot write the cache file");
  return false;
}

std::string storeSignInSession(const SessionStores& s, const LoginResponse& reply, LoginType type) {
  if (!s.kv || !s.auth || !s.ui) return "session stores unavailable";
  try {
    s.auth->setAuthToken(reply.userToken);
    setLoginTokenCache(s.loginCachePath, reply.userToken);  // logged, not raised
    s.ui->setLoginType(static_cast<int>(position(type)));
    s.auth->setUserId(reply.userId);
    s.auth->setUserEmail(reply.email);
    s.auth->setNetToken(reply.netToken);
    // SessionStore reads this key as kVlessUserIdKey, so the two spellings must stay equal.
    // Stopping here also skips the user marks below.
    if (!s.kv->writeUserIds("com.tavo.cc/vlessUserId", reply.vlessUserId)) return "vlessUserId not written";
    if (reply.newUser) {
      s.ui->addAppLibraryOnboardingUser(reply.userId);
    } else {
      s.ui->markSmartModeTipShown();
      s.ui->markGlobalModeTipShown();
      s.ui->appendClosedSmartModeTipUser(reply.userId);
      s.ui->appendClosedGlobalModeTipUser(reply.userId);
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace tavo::ui::account
