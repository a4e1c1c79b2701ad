#pragma once
// The "tvSignIn" object of the TV sign-in page: the page's step, fields and messages, the TV QR
// sign-in's code, phase and refresh countdown, and the page's actions. A page opens it when shown
// and closes it when it goes: closing stops the QR polling and drops replies still on their way.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>

#include "ui/account/tv/tv_qr_login.hpp"
#include "ui/account/tv/tv_sign_in.hpp"
#include "ui/kit/qt/kit_bindings.hpp"

namespace tavo::ui {
class AppShell;
namespace account {

class TvSignInBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString view READ view NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString pendingMethod READ pendingMethod NOTIFY changed)
  Q_PROPERTY(QString selectedMethod READ selectedMethod NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(QString code READ code NOTIFY changed)
  Q_PROPERTY(int countdown READ countdown NOTIFY changed)
  // The account-exists view: its description, the other methods [{type, label}] and the label of
  // the method shown.
  Q_PROPERTY(QString accountExistsText READ accountExistsText NOTIFY changed)
  Q_PROPERTY(QVariantList accountExistsSwitches READ accountExistsSwitches NOTIFY changed)
  Q_PROPERTY(QString accountExistsContinue READ accountExistsContinue NOTIFY changed)
  // The TV QR sign-in: "loading", "showing", "scannedWaiting", "success", "createFailed",
  // "precheckFail"; the code's text, the message under it, the browser sign-in address of the
  // selected method and the refresh countdown's text ("" when none shows).
  Q_PROPERTY(QString qrPhase READ qrPhase NOTIFY changed)
  Q_PROPERTY(QString qrPayload READ qrPayload NOTIFY changed)
  Q_PROPERTY(QString qrMessage READ qrMessage NOTIFY changed)
  Q_PROPERTY(QString oauthUrl READ oauthUrl NOTIFY changed)
  Q_PROPERTY(QString refreshText READ refreshText NOTIFY refreshChanged)

 public:
  // What the page and its QR sign-in reach (the QR sign-in's scheduler is this object's own).
  struct Wiring {
    Ref<EmailLogin> email;
    Ref<CountdownTicker> countdown;
    Hook<std::shared_ptr<const TvQrApi>()> qrApi;
    Hook<void(std::function<void(std::string deviceId, std::string error)>)> ensureDeviceId;
    Hook<std::string()> homeUiAbTest;
    Hook<void(const LoginResponse&, LoginType, std::function<void(LoginResult)>)> completeLogin;
    Hook<std::string(const std::string& key)> tr;
    Hook<void(LoginType)> recordFirstLoginOperation;
    Hook<void(LoginType, const std::string& email, const std::string& idToken, bool withPrecheck,
              std::function<void(LoginResult)>)>
        providerLogin;
    Hook<void(const LoginResult&)> navigateAfterLogin;
    Hook<void(const std::string&)> showSuccessToast;
    Hook<std::string()> authEmail;
  };
  TvSignInBridge(AppShell& shell, Wiring wiring, QObject* parent = nullptr);
  ~TvSignInBridge() override;

  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  Q_INVOKABLE void setEmail(const QString& text);
  Q_INVOKABLE void setCode(const QString& text);
  Q_INVOKABLE void sendEmail();
  // The keyboard's submit on the code field: a complete code is checked (again).
  Q_INVOKABLE void sendCode();
  Q_INVOKABLE void resend();
  Q_INVOKABLE void chooseApple();
  Q_INVOKABLE void chooseGoogle();
  Q_INVOKABLE void chooseEmail();
  Q_INVOKABLE void emailBack();
  Q_INVOKABLE void enterEmail();
  Q_INVOKABLE void oauthBack();
  // The system back action: false on the choose step (the route may go back).
  Q_INVOKABLE bool back();
  Q_INVOKABLE void activateQr();
  Q_INVOKABLE void continueSameMethod();
  Q_INVOKABLE void chooseOtherMethod(const QString& type);

  QString view() const;
  bool busy() const { return page_ && page_->state().busy; }
  QString errorText() const { return page_ ? QString::fromStdString(page_->state().errorText) : QString(); }
  QString pendingMethod() const;
  QString selectedMethod() const;
  QString email() const { return page_ ? QString::fromStdString(page_->state().email) : QString(); }
  QString code() const { return page_ ? QString::fromStdString(page_->state().code) : QString(); }
  int countdown() const;
  QString accountExistsText() const;
  QVariantList accountExistsSwitches() const;
  QString accountExistsContinue() const;
  QString qrPhase() const;
  QString qrPayload() const { return qr_ ? QString::fromStdString(qr_->state().payload) : QString(); }
  QString qrMessage() const { return qr_ ? QString::fromStdString(qr_->state().errorText) : QString(); }
  QString oauthUrl() const;
  QString refreshText() const { return refreshText_; }

 signals:
  void changed();
  void refreshChanged();
  // "emailField", "codeField", "appleButton", "googleButton", "emailButton", "continueButton", "back".
  void focusRequested(const QString& node);

 private:
  void tick();
  AppShell& shell_;
  Wiring w_;
  kit::QtRuntimeScheduler sched_{this};
  std::unique_ptr<TvQrLogin> qr_;
  std::unique_ptr<TvSignIn> page_;
  home::RuntimeScheduler::TimerId ticker_ = 0;
  std::uint64_t opened_ = 0;  // counts opens and closes: callbacks of a closed page do nothing
  QString refreshText_;
};

}  // namespace account
}  // namespace tavo::ui
