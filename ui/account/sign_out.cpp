/*
 * Ends an account's session on this device: tokens and account fields are cleared, the tunnel is
 * stopped, and local data is then removed in a chain of callbacks. signOut() clears at once
 * without waiting for the service's logout reply, while deleteAccountCleanup() clears only after
 * the service has confirmed. The callbacks hold a weak_ptr to alive_ and return early when the
 * controller is gone.
 */
#include "ui/account/sign_out.hpp"

#include "ui/shell/logger.hpp"

namespace tavo::ui::account {

namespace {
// An empty step is skipped. Steps grouped in one call share its guard: if setUserId throws, the
// e-mail and net token after it are left alone, but the next group still runs.
void guarded(const char* what, const std::function<void()>& step) {
  try {
    if (step) step();
  } catch (const std::exception& e) {
    logError(what, e.what());
  }
}
}  // namespace

void ProfileController::clearSessionState() {
  guarded("[ProfileController] clear token failed", [this] { d_.auth->setAuthToken(""); });
  guarded("[ProfileController] clear token cache failed", [this] { d_.setTokenCache(""); });
  guarded("[ProfileController] invalidate invitation failed", d_.invalidateInvite);
  // The account fields: user id, e-mail, net token, VLESS user ids, invite deadline.
  guarded("[ProfileController] reset account fields failed", [this] {
    d_.auth->setUserId(0);
    d_.auth->setUserEmail("");
    d_.auth->setNetToken("");
  });
  guarded("[ProfileController] reset session fields failed", [this] {
    d_.session->removeVlessUserIds();
    d_.session->setInviteDeadline(0);
  });
  guarded("[ProfileController] reset mode state failed", d_.syncMode);
}

void ProfileController::logout(std::function<void(bool)> done) {
  // Tells the sessions apart when the reply comes. Started with "A", a current token of "" or "A"
  // is cleared, while "B" is a newer sign-in and stays.
  const std::string startedWith = d_.auth->state().token;
  d_.overlay->show();
  std::weak_ptr<char> alive = alive_;
  auto finish = [this, alive, startedWith, done](std::optional<ApiResponse> reply, std::string error) {
    if (alive.expired()) return;
    d_.overlay->remove();
    if (!reply) logError("Login provider [logout]", error.empty() ? "no reply" : error);
    // Another account signed in while the reply was on its way: its session stays.
    const std::string now = d_.auth->state().token;
    if (!now.empty() && now != startedWith) logWarn("[ProfileController] late logout reply: the newer session is kept");
    else clearSessionState();
    // True only for a reply with code 0; the clearing above does not depend on that.
    if (done) done(reply && reply->code && *reply->code == 0);
  };
  try {
    d_.logout(finish);
  } catch (const std::exception& e) {
    finish(std::nullopt, e.what());
  }
}

// Tray and publish come first, then skeins, then history, then the caller's continuation. When a
// clear hook throws, the catch calls the next link itself, so the chain does not stall.
void ProfileController::runClearSteps(std::function<void()> then) {
  std::weak_ptr<char> alive = alive_;
  guarded("update tray menu error", d_.refreshTray);
  guarded("[ProfileController] publish failed", d_.publish);
  auto afterSkeins = [this, alive, then] {
    if (alive.expired()) return;
    auto afterHistory = [alive, then] {
      if (!alive.expired() && then) then();
    };
    try {
      d_.clearConnectionHistory(afterHistory);
    } catch (const std::exception& e) {
      logError("[ProfileController] clearConnectionHistory failed", e.what());
      afterHistory();
    }
  };
  try {
    d_.clearSkeinsLocal(afterSkeins);
  } catch (const std::exception& e) {
    logError("[ProfileController] clearSkeinsLocal failed", e.what());
    afterSkeins();
  }
}

void ProfileController::signOut(std::function<bool()> mounted, std::function<void()> done) {
  // The second caller's done is not called.
  if (signingOut_) return;  // one sign-out at a time
  signingOut_ = true;
  // The service logout starts first, while the session still holds its token.
  logout();
  // Nothing of the account stays visible while the service answers.
  clearSessionState();
  std::weak_ptr<char> alive = alive_;
  auto rest = [this, alive, mounted, done](std::optional<std::string> stopError) {
    if (alive.expired()) return;
    if (stopError) logError("[ProfileController] sign out: tunnel stop failed", *stopError);
    runClearSteps([this, alive, mounted, done] {
      if (alive.expired()) return;
      // An empty mounted counts as mounted. When it answers false, the flag and the route are left
      // alone, but done still runs.
      if (!mounted || mounted()) {
        guarded("[ProfileController] setHomeUiFlag failed", d_.setHomeUiFlagOff);
        d_.goLocation("/login");
      }
      // Reset before done, so done may start another sign-out.
      signingOut_ = false;
      if (done) done();
    });
  };
  try {
    d_.stopTunnel(VpnStopReason::logout, rest);
  } catch (const std::exception& e) {
    rest(std::string(e.what()));
  }
}

void ProfileController::deleteAccountCleanup(const std::string& deletionToken, ServiceReply done) {
  guarded("[ProfileController] publish failed", d_.publish);
  std::weak_ptr<char> alive = alive_;
  auto onReply = [this, alive, done](std::optional<ApiResponse> reply, std::string error) {
    if (alive.expired()) return;
    // A reply without a code counts as a failure too. The session has not been touched yet, so the
    // account stays signed in.
    if (!reply || !reply->code || *reply->code != 0) {
      guarded("[ProfileController] publish failed", d_.publish);
      if (done) done(std::move(reply), std::move(error));
      return;
    }
    clearSessionState();
    // Keeps a copy of the reply, since done gets it only after the tunnel stop and the clear
    // steps.
    auto rest = [this, alive, reply, done](std::optional<std::string> stopError) {
      if (alive.expired()) return;
      if (stopError) logError("delete account cleanup failed", *stopError);
      runClearSteps([this, alive, reply, done] {
        if (alive.expired()) return;
        guarded("delete account cleanup failed", d_.setHomeUiFlagOff);
        if (done) done(reply, {});
      });
    };
    try {
      d_.stopTunnel(VpnStopReason::deleteAccount, rest);
    } catch (const std::exception& e) {
      rest(std::string(e.what()));
    }
  };
  d_.confirmAccountDeletion(deletionToken, onReply);
}

}  // namespace tavo::ui::account
