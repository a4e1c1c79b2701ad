#pragma once
// The TV sign-in page's state and actions: a method chooser, the e-mail and code steps, the QR
// code of a browser sign-in with Apple or Google on a phone, the account-exists view, and the
// page's reactions to the TV QR sign-in beside them. Everything the page shows is `state()`;
// the focus moves it asks for arrive through `onFocus`, after the next frame.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/account/signin/email_login.hpp"
#include "ui/account/tv/tv_qr_login.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::account {

enum class TvSignInFocus { emailField, codeField, appleButton, googleButton, emailButton, continueButton, back };

struct TvAccountExistsInfo {
  std::string email;
  LoginType method = LoginType::email;
  std::vector<LoginType> methods;  // Apple, Google, e-mail order
  std::optional<std::string> idToken;
};

struct TvNativeIdTokenResult {
  TvNativeIdTokenStatus status = TvNativeIdTokenStatus::unavailable;
  std::string idToken, email, message;
};

struct TvSignInState {
  LoginTvStep view = LoginTvStep::choose;
  bool busy = false;
  std::string errorText;
  std::optional<LoginType> pendingMethod;
  LoginType selectedMethod = LoginType::googleplay;
  std::optional<TvAccountExistsInfo> accountExists;
  std::optional<TvQrPrecheckInfo> pendingPrecheck;
  bool continuing = false;
  std::string email, code;
};

struct TvSignInDeps {
  Ref<home::RuntimeScheduler> sched;
  Ref<EmailLogin> email;
  Ref<CountdownTicker> countdown;
  Ref<TvQrLogin> qr;
  Hook<std::string(const std::string& key)> tr;
  Hook<void(LoginType)> recordFirstLoginOperation;
  // The TV's own Google sign-in (none on this platform: it answers unavailable).
  Hook<void(std::function<void(TvNativeIdTokenResult)>)> nativeGoogleLogin;
  // The Apple or Google login with an identity token.
  Hook<void(LoginType, const std::string& email, const std::string& idToken, bool withPrecheck,
            std::function<void(LoginResult)>)>
      providerLogin;
  Hook<void(const LoginResult&)> navigateAfterLogin;
  Hook<void(const std::string& key)> showSuccessToast;
};

class TvSignIn {
 public:
  // The e-mail field starts with the given address (the auth state's).
  TvSignIn(TvSignInDeps deps, std::string email);
  ~TvSignIn();
  TvSignIn(const TvSignIn&) = delete;
  TvSignIn& operator=(const TvSignIn&) = delete;

  const TvSignInState& state() const { return s_; }
  std::function<void()> onChanged;
  std::function<void(TvSignInFocus)> onFocus;

  // After the page's first frame: the first QR code.
  void opened();

  void setEmailText(const std::string& text);
  // Every change clears the error; the sixth character sends the check.
  void setCodeText(const std::string& text);

  void sendTvEmailCode(bool withPrecheck = true, bool force = false);
  void submitTvEmailCode();
  void startTvThirdPartyLogin(LoginType method, bool native);
  void completeTvThirdPartyLogin(LoginType method, const std::string& idToken, const std::string& email,
                                 bool withPrecheck);
  void continueSameMethod();
  void chooseOtherMethod(LoginType picked);
  // The choose step's e-mail button.
  void chooseEmail();
  // The e-mail step's back button, the code step's "enter_email", the oauthQr and account-exists
  // back buttons.
  void emailStepBack();
  void enterEmail();
  void backToChoose(LoginType provider);
  // The system back action on a step other than choose (false on choose: the route may pop).
  bool back();
  // OK on a QR tile: a new code unless one is being made or the sign-in finished.
  void activateQrTile();

  void switchTo(LoginTvStep step, TvSignInFocus focus);
  // The reactions to each change of the TV QR sign-in.
  void qrChanged(const TvQrLoginState& previous, const TvQrLoginState& next);

 private:
  void changed();
  void focusAfterFrame(LoginTvStep step, TvSignInFocus focus);
  void leaveQrState();
  void showAccountExistsFor(const TvQrPrecheckInfo& info);
  void checkDeferredPrecheck();
  void nativeTvThirdPartyLogin(LoginType method);
  void finishTvQrLogin(const LoginResult& r);
  bool qrPhase(TvQrLoginPhase p) const { return d_.qr && d_.qr->state().phase == p; }
  TvSignInDeps d_;
  TvSignInState s_;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace tavo::ui::account
