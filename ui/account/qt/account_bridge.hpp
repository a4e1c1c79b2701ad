#pragma once
// The account area inside App: the session store, login completion, sign-out and account
// deletion wired to the service client, the VPN actions and the router, the notice presenter
// on the UI event bus, and the "account" object the QML views read.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <algorithm>
#include <memory>

#include "ui/account/account_deletion.hpp"
#include "ui/account/login_completion.hpp"
#include "ui/account/notices.hpp"
#include "ui/account/session_store.hpp"
#include "ui/account/sign_out.hpp"
#include "ui/account/signin/account_exists.hpp"
#include "ui/account/signin/browser_sign_in.hpp"
#include "ui/account/signin/email_login.hpp"
#include "ui/account/qt/google_loopback_flow.hpp"
#include "ui/account/qt/tv_scan_bridge.hpp"
#include "ui/account/qt/tv_sign_in_bridge.hpp"
#include "ui/kit/qt/kit_bindings.hpp"
#include "ui/shell/app_dialog.hpp"

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}

namespace account {

// The TV QR sign-in requests (the TV sign-in page's QR login reads them at each request).
extern const Provider<TvQrApi> tvQrApiProvider;

class AccountBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(bool signingOut READ signingOut NOTIFY changed)
  // The deletion page's state (one page at a time).
  Q_PROPERTY(int deletionStep READ deletionStep NOTIFY deletionChanged)
  Q_PROPERTY(QString deletionCode READ deletionCode NOTIFY deletionChanged)
  Q_PROPERTY(bool deletionBusy READ deletionBusy NOTIFY deletionChanged)
  Q_PROPERTY(bool deletionCodeError READ deletionCodeError NOTIFY deletionChanged)
  Q_PROPERTY(int deletionCountdown READ deletionCountdown NOTIFY deletionChanged)
  Q_PROPERTY(bool deletionHasChallenge READ deletionHasChallenge NOTIFY deletionChanged)
  Q_PROPERTY(bool canStartDeletion READ canStartDeletion NOTIFY deletionChanged)
  Q_PROPERTY(bool canRequestDeletionCode READ canRequestDeletionCode NOTIFY deletionChanged)
  Q_PROPERTY(bool canVerifyDeletionCode READ canVerifyDeletionCode NOTIFY deletionChanged)
  Q_PROPERTY(bool canConfirmDeletion READ canConfirmDeletion NOTIFY deletionChanged)
  // The e-mail sign-in pages.
  Q_PROPERTY(QString signInEmail READ signInEmail NOTIFY emailChanged)
  // The addresses used before, newest first.
  Q_PROPERTY(QStringList emailHistory READ emailHistory NOTIFY emailChanged)
  Q_PROPERTY(int emailCountdown READ emailCountdown NOTIFY emailChanged)
  Q_PROPERTY(bool emailCodeSent READ emailCodeSent NOTIFY emailChanged)
  Q_PROPERTY(bool emailVerifying READ emailVerifying NOTIFY emailChanged)
  Q_PROPERTY(QString emailErrorText READ emailErrorText NOTIFY emailChanged)
  // The code page's delay tip under the spam tip: the address is one of a webmail whose mail
  // comes late.
  Q_PROPERTY(bool emailDelayTip READ emailDelayTip NOTIFY emailChanged)
  // The network settings page: the service endpoints the host holds ("vpn.baseUrl.get"), each
  // {kind, url, domain, ip, port}; empty until loaded and when the host holds none.
  Q_PROPERTY(QVariantList networkEndpoints READ networkEndpoints NOTIFY networkEndpointsChanged)
  Q_PROPERTY(bool networkEndpointsLoaded READ networkEndpointsLoaded NOTIFY networkEndpointsChanged)
  // The same list as the VPN endpoint field's text: one numbered block per endpoint.
  Q_PROPERTY(QString networkEndpointsText READ networkEndpointsText NOTIFY networkEndpointsChanged)
  // The sign-in page: the method used last ("apple", "googleplay", "email" or "" for none) and the
  // terms-and-privacy line {before, between, after} around its two links.
  Q_PROPERTY(QString lastLoginType READ lastLoginType NOTIFY changed)
  // The TV sign-in page's state and actions.
  Q_PROPERTY(QObject* tvSignIn READ tvSignIn CONSTANT)
  // The scanner page that signs a TV in ("/tv_scan").
  Q_PROPERTY(QObject* tvScan READ tvScan CONSTANT)

 public:
  AccountBridge(AppShell& shell, bridges::AppBridges& bridges, QObject* parent = nullptr);
  ~AccountBridge() override;
  // From now on the events of the UI event bus (and those waiting) go to the presenter: notices
  // as toasts, or a desktop notification while the window is hidden; the loading overlay; route
  // queries; and the dismissal of the system prompt shown, through dismissPrompt. Called once the
  // root view runs.
  void presentNotices(std::function<void()> dismissPrompt);

  bool signedIn() const;
  QString email() const;
  bool signingOut() const { return profile_->signingOut(); }

  // A notice of a page onto the UI event bus: its code (the notice table gives its text, kind
  // and time), parameters, and a text shown in place of the code's ("" for none).
  Q_INVOKABLE void postNotice(const QString& code, const QVariantMap& params = {}, const QString& message = {});
  // The modal loading overlay through the UI event bus.
  Q_INVOKABLE void postLoadingOverlay(bool show);

  // After the "confirm_sign_out" dialog was confirmed.
  Q_INVOKABLE void signOut();
  // The profile page's sign-out question, an app dialog with the sign-out picture: its "yes"
  // closes it and the sign-out runs; cancelled, nothing changes.
  Q_INVOKABLE void confirmSignOut();
  // The root view's app dialogs, from registration on.
  void useDialogs(AppDialogs& dialogs) { dialogs_ = &dialogs; }
  // The seams handed in after construction (the invitations' reset, the root's dialogs and
  // prompt dismissal) that are still unset.
  std::vector<std::string> unsetHooks() const;

  // The deletion page: opened when it is shown, closed when it goes (a reply that arrives
  // afterwards never touches it).
  Q_INVOKABLE void openDeletion();
  Q_INVOKABLE void closeDeletion();
  Q_INVOKABLE void startDeletion();
  // The back arrow; true when the page should close.
  Q_INVOKABLE bool deletionStepBack();
  Q_INVOKABLE void setDeletionCode(const QString& code);
  Q_INVOKABLE void requestDeletionCode();
  Q_INVOKABLE void verifyDeletionCode();
  Q_INVOKABLE void confirmDeletion();
  int deletionStep() const { return deletion_ ? deletion_->state().step : 0; }
  QString deletionCode() const { return deletion_ ? QString::fromStdString(deletion_->state().code) : QString(); }
  bool deletionBusy() const { return deletion_ && deletion_->state().busy; }
  bool deletionCodeError() const { return deletion_ && deletion_->state().codeError; }
  int deletionCountdown() const { return deletion_ ? deletion_->state().countdown : 0; }
  bool deletionHasChallenge() const { return deletion_ && deletion_->state().challengeId.has_value(); }
  bool canStartDeletion() const { return deletion_ && deletion_->canStart(); }
  bool canRequestDeletionCode() const { return deletion_ && deletion_->canRequestCode(); }
  bool canVerifyDeletionCode() const { return deletion_ && deletion_->canVerify(); }
  bool canConfirmDeletion() const { return deletion_ && deletion_->canConfirm(); }

  LoginCompletion& loginCompletion() { return *completion_; }
  ProfileController& profile() { return *profile_; }
  EmailLogin& emailLogin() { return *email_; }
  CountdownTicker& emailCountdownTicker() { return *emailTicker_; }
  TvSignInBridge& tvSignInBridge() { return *tvSignIn_; }
  SessionStore& session() { return *session_; }
  // Called when a sign-in, sign-out or deletion discards the invitation state.
  std::function<void()> invalidateInvite;

  // The sign-in page's e-mail and skip buttons: the first sign-in choice is recorded once.
  Q_INVOKABLE void startEmailSignIn();
  Q_INVOKABLE void skipLogin();
  // E-mail step: a valid address asks for a code and opens the code step.
  Q_INVOKABLE bool isValidEmailAddress(const QString& text) const;
  Q_INVOKABLE void submitEmailStep(const QString& address);
  // The address page's first frame: the text for its field (its route argument's address, else
  // the newest of the history; "" when the field should take the focus); with an argument saying
  // that a code for it still holds, the code page opens next.
  Q_INVOKABLE QString openEmailStep();
  // The keyboard's submit on a valid address: the code page, which asks for the code itself.
  Q_INVOKABLE void submitEmailFromKeyboard(const QString& address);
  // Code step: opened (a fresh attempt id, the code sent by the e-mail step or a new one),
  // resend, and the typed code once it has six digits.
  Q_INVOKABLE void openCodeStep();
  // Back from the code step: the countdown stops and the address page shows again; back from
  // the address page: the page under it (the sign-in page).
  Q_INVOKABLE void leaveCodeStep();
  Q_INVOKABLE void leaveEmailStep();
  // The sign-in page was drawn: a code request pending from before opens the e-mail pages again
  // (the code page while the code holds, the address page for a while after), once.
  Q_INVOKABLE void resumePendingVerification();
  QStringList emailHistory() const;
  Q_INVOKABLE void removeEmailHistory(const QString& address);
  Q_INVOKABLE void resendEmailCode();
  Q_INVOKABLE void submitEmailCode(const QString& code);
  QString signInEmail() const { return QString::fromStdString(email_->state().email); }
  int emailCountdown() const { return std::max(0, emailTicker_->value()); }
  bool emailCodeSent() const { return codeSent_; }
  bool emailVerifying() const { return verifying_; }
  QString emailErrorText() const { return errorText_; }
  bool emailDelayTip() const { return emailDelayTipFor(email_->state().email, slowEmailDomains_); }
  Q_INVOKABLE void loadNetworkEndpoints();
  QString lastLoginType() const;
  Q_INVOKABLE QVariantMap privacyLine() const;
  // The intro pager in front of the sign-in methods: the next-slide hint's opacity at a position
  // (in slides) and where its advance goes.
  Q_INVOKABLE double introHintOpacity(double page, double previous) const;
  Q_INVOKABLE int introAdvanceTarget(double page) const;
  // The sign-in page's provider buttons. Apple opens its authorization page in the browser (the
  // answer comes back as a "tavo" link); Google opens its authorization page in the browser too,
  // which comes back to a loopback listener of App (PKCE and App's state), and its identity token
  // goes to the service.
  Q_INVOKABLE void signInWithApple();
  Q_INVOKABLE void signInWithGoogle();
  // The account-exists chooser's answer: the picked method ("apple", "googleplay", "email"), or ""
  // when it was closed without a pick.
  Q_INVOKABLE void accountExistsChosen(const QString& type);
  QVariantList networkEndpoints() const { return networkEndpoints_; }
  QObject* tvSignIn() const { return tvSignIn_.get(); }
  QObject* tvScan() const { return tvScan_.get(); }
  bool networkEndpointsLoaded() const { return networkEndpointsLoaded_; }
  QString networkEndpointsText() const { return networkEndpointsText_; }

 signals:
  void changed();
  void deletionChanged();
  void focusDeletionCode();
  void emailChanged();
  void focusEmailCode();
  // A notice shown as a toast (Main.qml draws it).
  void toastRequested(const QString& text, const QString& kind, int seconds);
  void networkEndpointsChanged();
  // Opens the account-exists chooser: its description, the switch buttons [{type, label}] in
  // method order, and the continue button of the method just tried.
  void showAccountExists(const QString& description, const QVariantList& switches, const QString& continueType,
                         const QString& continueLabel);

 private:
  void present(const UiEvent& e);
  std::function<void()> dismissPrompt_;
  AppDialogs* dialogs_ = nullptr;
  bool windowVisible() const;
  AppShell& shell_;
  bridges::AppBridges* bridges_;
  kit::QtRuntimeScheduler sched_{this};
  bool pendingChecked_ = false;  // the pending code request was looked at this run
  std::unique_ptr<SessionStore> session_;
  std::unique_ptr<LoginCompletion> completion_;
  std::unique_ptr<ProfileController> profile_;
  std::unique_ptr<AccountDeletionFlow> deletion_;
  std::unique_ptr<EmailLogin> email_;
  std::unique_ptr<CountdownTicker> emailTicker_;
  std::unique_ptr<TvSignInBridge> tvSignIn_;
  std::unique_ptr<TvScanBridge> tvScan_;
  bool codeSent_ = false, verifying_ = false, withPrecheck_ = true;
  QString errorText_;
  QVariantList networkEndpoints_;
  bool networkEndpointsLoaded_ = false;
  QString networkEndpointsText_;
  void handleRequestCodeResult(const LoginResult& r);
  void emailStepResult(const LoginResult& r);
  // Shows the chooser for an "account_exists" result; false (and nothing shown) for any other.
  bool offerAccountExists(LoginType current, const LoginResult& r, std::function<void(std::optional<LoginType>)> next);
  std::function<void(std::optional<LoginType>)> accountExistsNext_;
  StringList slowEmailDomains_;
  std::unique_ptr<QObject> urlLauncher_;
  std::unique_ptr<GoogleLoopbackFlow> googleFlow_;
  void googleLogin(const std::string& idToken, const std::string& email, std::optional<bool> withPrecheck);
  // The Apple or Google sign-in with an identity token: the stored session, the account-exists
  // answer {email, existing_login_types} of the other methods, or the failure's message.
  void providerLogin(LoginType type, const std::string& idToken, const std::string& email,
                     std::optional<bool> withPrecheck, std::function<void(LoginResult)> done);
  std::vector<Subscription> subs_;
};

}  // namespace account
}  // namespace tavo::ui
