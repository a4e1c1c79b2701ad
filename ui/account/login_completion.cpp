/*
 * Turns a login reply into a stored session and takes it back when a later step fails. The path
 * runs from completeLogin, which copies the old session and writes the new one, through
 * refreshUserInfo, which reads the account again with the new token, to the two VPN refreshes and
 * the tray. An exception or a refresh error on that path leads to rollBack with the copy taken at
 * the start. The asynchronous callbacks hold a weak reference to alive_ and give up without
 * calling done once the object is gone.
 */
#include "ui/account/login_completion.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "ui/shell/logger.hpp"

namespace tavo::ui::account {

bool setLoginTokenCache(const std::string& path, const std::string& token) {
  if (path.empty()) return true;
  std::error_code ec;
  const auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    // create_directories returns true when it made the folder, so 0700 goes on a folder made here;
    // one that existed keeps the mode it had.
    if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  }
  if (writeFileAtomically(path, token, 0600)) return true;
  logError("[LoginTokenCache] setToken error", "cannot write the cache file");
  return false;
}

namespace {
// Turns a refused store write into an exception, so the try block that uses it ends in its catch
// and the roll-back.
void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " not written");
}
}  // namespace

std::string LoginCompletion::firstLoginOperationOf(LoginType type) {
  switch (type) {
    case LoginType::apple: return "apple_sign_in";
    case LoginType::googleplay: return "google_sign_in";
    default: return "email_sign_in";
  }
}

void LoginCompletion::recordFirstLoginOperation(const std::string& value) {
  if (!d_.ui->state().firstLoginOperation.empty()) return;
  d_.ui->setFirstLoginOperation(value);
  d_.track("first_login_operation", {{"client_value", value}});
}

void LoginCompletion::rollBack(const Previous& p) {
  // Exceptions end here with a log record: the caller still has to report the error that caused
  // the roll-back, and a second one must not replace it.
  try {
    d_.auth->setAuthToken(p.token);
    setLoginTokenCache(d_.loginCachePath(), p.token);
    d_.auth->setUserId(p.userId);
    d_.auth->setUserEmail(p.email);
    d_.auth->setNetToken(p.netToken);
    // An empty list means there were no ids before the sign-in, so the entry is removed instead of
    // being stored empty.
    if (p.vless.empty()) d_.session->removeVlessUserIds();
    else d_.session->setVlessUserIds(p.vless);
  } catch (const std::exception& e) {
    logError("[LoginProvider] completeLogin roll-back failed", e.what());
  }
}

void LoginCompletion::completeLogin(const LoginResponse& reply, LoginType type, std::function<void(LoginResult)> done) {
  auto fail = [done](const std::string& error) {
    LoginResult r;
    r.message = error;
    if (done) done(r);
  };
  const AuthState& a = d_.auth->state();
  // Copied by value before the first write, because a refers to the live state and would show the
  // new session by the time a roll-back needs the old one.
  const Previous prev{a.token, a.userEmail, a.netToken, a.userId, d_.session->state().vlessUserIds};
  try {
    // The token comes first: if it is refused, nothing of the reply has been stored yet. The cache
    // file's result is ignored on purpose, as a sign-in does not depend on it.
    must(d_.auth->setAuthToken(reply.userToken), "token");
    setLoginTokenCache(d_.loginCachePath(), reply.userToken);
    d_.scheduleAnalyticsFlush();
    if (type == LoginType::email) d_.track("client_verify_email_code", {{"client_value", "success"}});
    d_.auth->setLastEmailVerifyExpire(std::nullopt);
    d_.ui->setLoginType(static_cast<int>(position(type)));
    d_.auth->setLastVerifyId(0);
    d_.auth->setLastAttemptId("");
    d_.auth->setUserId(reply.userId);
    d_.auth->setUserEmail(reply.email);
    d_.auth->setNetToken(reply.netToken);
    d_.session->setVlessUserIds(reply.vlessUserId);
    if (reply.newUser) {
      d_.ui->addAppLibraryOnboardingUser(reply.userId);
    } else {
      // An account that is not new counts as having seen the mode tips, both through the general
      // marks and through the lists kept per user id.
      d_.ui->markSmartModeTipShown();
      d_.ui->markGlobalModeTipShown();
      d_.ui->appendClosedSmartModeTipUser(reply.userId);
      d_.ui->appendClosedGlobalModeTipUser(reply.userId);
    }
    d_.ui->setRandomHomeBottomMainAreaUiType("");
    if (!reply.abtest.homeBottomMainAreaUiType.empty()) d_.ui->setEffectiveHomeBottomMainAreaUiType("B");
    d_.invalidateInvite();
  } catch (const std::exception& e) {
    logError("[LoginProvider] completeLogin failed, session rolled back", e.what());
    rollBack(prev);
    return fail(e.what());
  }
  std::weak_ptr<char> alive = alive_;
  const bool newUser = reply.newUser;
  refreshUserInfo([this, alive, prev, newUser, done, fail](std::optional<std::string> error) {
    if (alive.expired()) return;
    if (error) {
      logError("[LoginProvider] completeLogin failed, session rolled back", *error);
      rollBack(prev);
      return fail(*error);
    }
    // Node regions and tunnel data together, then the tray once both have finished.
    auto left = std::make_shared<int>(2);
    // Both refreshes share the counter, which goes from 2 to 1 to 0; whichever ends last rebuilds
    // the tray. An error from the tray is swallowed, since the sign-in has already succeeded.
    auto oneDone = [this, alive, left] {
      if (--*left != 0 || alive.expired()) return;
      try {
        d_.refreshTray();
      } catch (const std::exception&) {
      }
    };
    d_.refreshNodeRegions(oneDone);
    d_.loadTunnelData(oneDone);
    // Success is reported without waiting for the two refreshes, so a slow VPN side does not hold
    // up the page.
    LoginResult r;
    r.success = true;
    r.data = {{"new_user", newUser}};
    if (done) done(r);
  });
}

void LoginCompletion::refreshUserInfo(std::function<void(std::optional<std::string>)> done) {
  if (d_.auth->state().token.empty()) {
    if (done) done(std::nullopt);
    return;
  }
  std::weak_ptr<char> alive = alive_;
  d_.getUserInfo([this, alive, done](std::optional<UserInfo> info, std::string error) {
    if (alive.expired()) return;
    if (!info) {
      if (done) done(error.empty() ? "no user information" : error);
      return;
    }
    // A reply without a code becomes -1, which matches neither branch: nothing is stored and done
    // still runs without an error.
    const std::int64_t code = info->code.value_or(-1);
    try {
      if (code == 0) {
        d_.auth->setUserId(info->userId);
        d_.auth->setUserEmail(info->email);
        d_.session->setVlessUserIds(info->vlessUserId);
        d_.session->setInvited(info->invited);
        d_.session->setRegisterTime(info->registerTime);
        d_.session->setInviteDeadline(info->inviteDeadline);
      } else if (code == 401 || code == 20001) {
        d_.goLocation("/login");
        UiNotice n;
        n.message = info->message;
        n.category = "tip";
        n.presentation = "auto";
        d_.postNotice(n);
      }
    } catch (const std::exception& e) {
      if (done) done(std::string(e.what()));
      return;
    }
    if (done) done(std::nullopt);
  });
}

std::string locationAfterLogin(const LoginResult& result, bool invited) {
  bool newUser = false;
  if (result.data.is_object()) {
    auto it = result.data.find("new_user");
    // Anything but a boolean true under "new_user" counts as false. A new user with invited false
    // gets "true" in the address; the same user with invited true gets "false".
    newUser = it != result.data.end() && it->is_boolean() && it->get<bool>();
  }
  return std::string("/home?show_invitation=") + (newUser && !invited ? "true" : "false");
}

}  // namespace tavo::ui::account
