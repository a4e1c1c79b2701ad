/*
 * Drives the steps of the TV sign-in page: choosing, email, code, provider QR and the
 * account-exists offer. Each action changes s_, reports it through changed and, with a new step,
 * asks for focus one frame later. Three flows run beside each other, the email code, a provider
 * login and the QR session, and busy, pendingMethod and continuing keep them from interfering. QR
 * changes arrive through qrChanged; a precheck failure that comes during a provider login waits in
 * pendingPrecheck until that login ends.
 */
#include "ui/account/tv/tv_sign_in.hpp"

#include "ui/account/signin/account_exists.hpp"
#include "ui/account/signin/email_validator.hpp"
#include "ui/shell/text.hpp"

namespace tavo::ui::account {

namespace {

TvSignInFocus buttonOf(LoginType t) {
  switch (t) {
    case LoginType::apple: return TvSignInFocus::appleButton;
    case LoginType::googleplay: return TvSignInFocus::googleButton;
    case LoginType::email: break;
  }
  return TvSignInFocus::emailButton;
}

}  // namespace

TvSignIn::TvSignIn(TvSignInDeps deps, std::string email) : d_(std::move(deps)) { s_.email = std::move(email); }

TvSignIn::~TvSignIn() = default;

void TvSignIn::changed() {
  if (onChanged) onChanged();
}

void TvSignIn::focusAfterFrame(LoginTvStep step, TvSignInFocus focus) {
  std::weak_ptr<char> alive = alive_;
  d_.sched->afterFrame([this, alive, step, focus] {
    // A request whose step has been left is dropped. When chooseOtherMethod goes to choose and
    // then straight on to oauthQr, only the second focus is applied.
    if (alive.expired() || s_.view != step) return;
    if (onFocus) onFocus(focus);
  });
}

void TvSignIn::opened() {
  std::weak_ptr<char> alive = alive_;
  d_.sched->afterFrame([this, alive] {
    if (!alive.expired()) d_.qr->start(TvQrRebuildReason::manual);
  });
}

// Entering a step clears the message, so callers that want one shown on the new step set it after
// this call. The account-exists details are dropped on leaving that step, so whoever needs them
// later copies them first.
void TvSignIn::switchTo(LoginTvStep step, TvSignInFocus focus) {
  s_.view = step;
  s_.errorText.clear();
  if (step != LoginTvStep::accountExists) s_.accountExists.reset();
  changed();
  focusAfterFrame(step, focus);
}

void TvSignIn::setEmailText(const std::string& text) {
  if (text == s_.email) return;
  s_.email = text;
  changed();
}

void TvSignIn::setCodeText(const std::string& text) {
  // An unchanged text is ignored, so a field that repeats its content does not submit the code
  // twice.
  if (text == s_.code) return;
  s_.code = text;
  s_.errorText.clear();
  changed();
  // The sixth character submits without a button. The submit trims and counts again, so five
  // digits and a space send nothing.
  if (s_.code.size() == 6) submitTvEmailCode();
}

void TvSignIn::leaveQrState() {
  // Cleared before the restart: qrChanged would otherwise take the loading phase as a failed
  // continuation and switch to oauthQr.
  s_.continuing = false;
  if (qrPhase(TvQrLoginPhase::scannedWaiting) || qrPhase(TvQrLoginPhase::precheckFail))
    d_.qr->start(TvQrRebuildReason::manual);
}

// The provider is passed by value because back reads it from accountExists, which switchTo resets.
void TvSignIn::backToChoose(LoginType provider) {
  leaveQrState();
  switchTo(LoginTvStep::choose, buttonOf(provider));
}

// False is returned only on the first step, where the press is left to the caller. Elsewhere it
// counts as handled, even when a running request keeps the step in place.
bool TvSignIn::back() {
  switch (s_.view) {
    case LoginTvStep::choose:
      return false;
    case LoginTvStep::oauthQr:
      backToChoose(s_.selectedMethod);
      break;
    case LoginTvStep::accountExists:
      if (!s_.pendingMethod && s_.accountExists) backToChoose(s_.accountExists->method);
      break;
    case LoginTvStep::code:
      if (!s_.busy) switchTo(LoginTvStep::email, TvSignInFocus::continueButton);
      break;
    case LoginTvStep::email:
      emailStepBack();
      break;
  }
  return true;
}

void TvSignIn::chooseEmail() {
  if (!s_.pendingMethod) switchTo(LoginTvStep::email, TvSignInFocus::emailField);
}

void TvSignIn::emailStepBack() {
  if (!s_.busy) switchTo(LoginTvStep::choose, TvSignInFocus::emailButton);
}

void TvSignIn::enterEmail() { switchTo(LoginTvStep::email, TvSignInFocus::emailField); }

void TvSignIn::activateQrTile() {
  // A code being created, or a login already made, is left alone; in the other phases the tile
  // asks for a new code.
  if (qrPhase(TvQrLoginPhase::loading) || qrPhase(TvQrLoginPhase::success)) return;
  d_.qr->start(TvQrRebuildReason::manual);
}

void TvSignIn::sendTvEmailCode(bool withPrecheck, bool force) {
  if (s_.busy) return;
  const std::string address = trimmedText(s_.email);
  if (!isValidEmail(address)) {
    s_.errorText = d_.tr("email_invalid");
    changed();
    return;
  }
  s_.busy = true;
  s_.errorText.clear();
  changed();
  d_.email->update(address);
  std::weak_ptr<char> alive = alive_;
  d_.email->requestEmailCode(d_.countdown, withPrecheck, force, [this, alive](LoginResult r) {
    if (alive.expired()) return;
    // Released before the result is looked at, since the retry below would otherwise stop at the
    // busy check.
    s_.busy = false;
    if (r.success) {
      s_.code.clear();
      switchTo(LoginTvStep::code, TvSignInFocus::codeField);
      return;
    }
    // An existing account is no obstacle to signing in by email, so the code is requested again at
    // once, with the precheck off and force on.
    if (r.message == "account_exists") {
      changed();
      sendTvEmailCode(false, true);
      return;
    }
    s_.errorText = r.message.empty() ? d_.tr("failed_please_try_again") : r.message;
    changed();
  });
}

void TvSignIn::submitTvEmailCode() {
  if (s_.busy) return;
  const std::string code = trimmedText(s_.code);
  if (code.size() != 6) return;
  s_.busy = true;
  s_.errorText.clear();
  changed();
  d_.email->update(std::nullopt, std::nullopt, code);
  std::weak_ptr<char> alive = alive_;
  d_.email->verifyEmailCode([this, alive](LoginResult r) {
    if (alive.expired()) return;
    s_.busy = false;
    if (r.success) {
      changed();
      d_.navigateAfterLogin(r);
      return;
    }
    // Emptying the code makes the next input a change, so typing the same six characters again
    // submits them.
    s_.code.clear();
    if (r.message == "code_expired") s_.errorText = d_.tr("code_expired");
    else if (r.message.empty()) s_.errorText = d_.tr("failed_please_try_again");
    else s_.errorText = r.message;
    changed();
    // The step has not changed, so focus is given directly without waiting for a frame.
    if (onFocus) onFocus(TvSignInFocus::codeField);
  });
}

void TvSignIn::startTvThirdPartyLogin(LoginType method, bool native) {
  // One provider login at a time; a second choice is ignored until the first has ended.
  if (s_.pendingMethod) return;
  if (native) {
    s_.pendingMethod = method;
    s_.errorText.clear();
    changed();
  }
  d_.recordFirstLoginOperation(method);
  if (native) return nativeTvThirdPartyLogin(method);
  s_.selectedMethod = method;
  switchTo(LoginTvStep::oauthQr, TvSignInFocus::back);
}

void TvSignIn::nativeTvThirdPartyLogin(LoginType method) {
  s_.pendingMethod = method;
  s_.errorText.clear();
  changed();
  std::weak_ptr<char> alive = alive_;
  auto answer = [this, alive, method](TvNativeIdTokenResult r) {
    if (alive.expired()) return;
    switch (r.status) {
      case TvNativeIdTokenStatus::success:
        // pendingMethod stays set through the completion, which also takes care of a waiting
        // precheck; the other outcomes release it here and check for one below.
        return completeTvThirdPartyLogin(method, r.idToken, r.email, true);
      case TvNativeIdTokenStatus::canceled:
        s_.pendingMethod.reset();
        changed();
        break;
      // Without a native login on the device, the same method goes on through the QR step.
      case TvNativeIdTokenStatus::unavailable:
        s_.pendingMethod.reset();
        s_.selectedMethod = method;
        switchTo(LoginTvStep::oauthQr, TvSignInFocus::back);
        break;
      case TvNativeIdTokenStatus::failed:
        s_.pendingMethod.reset();
        s_.errorText = r.message.empty() ? d_.tr("notice_google_login_failed") : r.message;
        changed();
        break;
    }
    checkDeferredPrecheck();
  };
  d_.nativeGoogleLogin(answer);
}

void TvSignIn::completeTvThirdPartyLogin(LoginType method, const std::string& idToken, const std::string& email,
                                         bool withPrecheck) {
  s_.pendingMethod = method;
  s_.errorText.clear();
  changed();
  std::weak_ptr<char> alive = alive_;
  auto done = [this, alive, method, idToken](LoginResult r) {
    if (alive.expired()) return;
    // Reset first, because showAccountExistsFor would put a waiting precheck back while a method
    // is pending.
    s_.pendingMethod.reset();
    if (r.success) {
      s_.pendingPrecheck.reset();
      changed();
      d_.navigateAfterLogin(r);
      d_.showSuccessToast(method == LoginType::apple ? "notice_apple_login_successful"
                                                     : "notice_google_login_successful");
      return;
    }
    if (auto offer = accountExistsOffer(r)) {
      // Keeping the token lets continueSameMethod finish this login without asking the provider
      // again.
      s_.accountExists = TvAccountExistsInfo{offer->email, method, offer->existing, idToken};
      switchTo(LoginTvStep::accountExists, TvSignInFocus::back);
      // This offer takes the place of the waiting one. The QR session behind that one has stopped
      // polling, so it is replaced with a new code.
      if (s_.pendingPrecheck) {
        s_.pendingPrecheck.reset();
        if (qrPhase(TvQrLoginPhase::precheckFail)) d_.qr->start(TvQrRebuildReason::manual);
      }
      return;
    }
    const char* fallback = method == LoginType::apple ? "notice_apple_login_failed" : "notice_google_login_failed";
    s_.errorText = r.message.empty() ? d_.tr(fallback) : r.message;
    changed();
    checkDeferredPrecheck();
  };
  d_.providerLogin(method, email, idToken, withPrecheck, done);
}

void TvSignIn::continueSameMethod() {
  if (s_.pendingMethod || s_.continuing || !s_.accountExists) return;
  // A copy, because switchTo below resets the stored details.
  const TvAccountExistsInfo info = *s_.accountExists;
  // No token means the offer came from the QR session, which can go on only while it still stands
  // at its precheck failure. Otherwise its code is gone and the user gets the QR step with a
  // message.
  if (!info.idToken) {
    if (qrPhase(TvQrLoginPhase::precheckFail)) {
      s_.continuing = true;
      changed();
      d_.qr->continueWithoutPrecheck();
    } else {
      switchTo(LoginTvStep::oauthQr, TvSignInFocus::back);
      s_.errorText = d_.tr("code_expired");
      changed();
    }
    return;
  }
  // The user has accepted the existing account, so the precheck is left out this time.
  completeTvThirdPartyLogin(info.method, *info.idToken, info.email, false);
}

void TvSignIn::chooseOtherMethod(LoginType picked) {
  if (s_.pendingMethod || s_.continuing) return;
  // Read before the steps below drop the details; it fills the email field if email is picked.
  const std::string infoEmail = s_.accountExists ? s_.accountExists->email : std::string();
  s_.continuing = false;
  if (qrPhase(TvQrLoginPhase::scannedWaiting) || qrPhase(TvQrLoginPhase::precheckFail))
    d_.qr->start(TvQrRebuildReason::manual);
  switch (picked) {
    case LoginType::apple:
      switchTo(LoginTvStep::choose, TvSignInFocus::appleButton);
      return startTvThirdPartyLogin(LoginType::apple, false);
    case LoginType::googleplay:
      switchTo(LoginTvStep::choose, TvSignInFocus::googleButton);
      return startTvThirdPartyLogin(LoginType::googleplay, true);
    case LoginType::email:
      s_.email = infoEmail;
      switchTo(LoginTvStep::email, TvSignInFocus::emailField);
      return;
  }
}

void TvSignIn::showAccountExistsFor(const TvQrPrecheckInfo& info) {
  // A running provider login keeps the page, and its end calls checkDeferredPrecheck.
  if (s_.pendingMethod) {
    s_.pendingPrecheck = info;
    return;
  }
  s_.selectedMethod = info.loginType;
  s_.accountExists = TvAccountExistsInfo{info.email, info.loginType, sortLoginTypes(info.loginTypes), std::nullopt};
  switchTo(LoginTvStep::accountExists, TvSignInFocus::back);
}

void TvSignIn::checkDeferredPrecheck() {
  if (!s_.pendingPrecheck) return;
  const TvQrPrecheckInfo info = *s_.pendingPrecheck;
  s_.pendingPrecheck.reset();
  // By now the QR session may have been replaced, and an offer about the old one would lead
  // nowhere.
  if (qrPhase(TvQrLoginPhase::precheckFail)) showAccountExistsFor(info);
}

void TvSignIn::finishTvQrLogin(const LoginResult& r) {
  // Only a stored session leaves the page; a failed one stays with its message and a new code.
  if (!r.success) return;
  d_.navigateAfterLogin(r);
}

// Reacts to the moment a phase is entered, by comparing both states, so a later change within the
// same phase does not repeat the step.
void TvSignIn::qrChanged(const TvQrLoginState& previous, const TvQrLoginState& next) {
  if (next.phase == TvQrLoginPhase::success && previous.phase != TvQrLoginPhase::success && next.loginResult) {
    finishTvQrLogin(*next.loginResult);
    return;  // the page goes home
  }
  if (next.phase == TvQrLoginPhase::precheckFail && previous.phase != TvQrLoginPhase::precheckFail && next.precheck) {
    showAccountExistsFor(*next.precheck);
    return;
  }
  // Loading during a continuation means the session was lost and a new code is on its way. After a
  // business error the QR state carries the service's own message, so the expiry text is not set.
  if (s_.continuing && next.phase == TvQrLoginPhase::loading && previous.phase != TvQrLoginPhase::loading) {
    s_.continuing = false;
    switchTo(LoginTvStep::oauthQr, TvSignInFocus::back);
    if (next.rebuildReason != TvQrRebuildReason::businessError) {
      s_.errorText = d_.tr("code_expired");
      changed();
    }
  }
  // Only the two connection messages are cleared, and only when the QR state has just lost its own
  // message; errors from the email or provider flow stay.
  if (!s_.errorText.empty() &&
      (s_.errorText == d_.tr("network_unstable_retry") ||
       s_.errorText == d_.tr("network_connect_failed_check_settings")) &&
      !previous.errorText.empty() && next.errorText.empty()) {
    s_.errorText.clear();
    changed();
  }
}

}  // namespace tavo::ui::account
