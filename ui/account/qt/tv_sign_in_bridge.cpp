/*
 * Gives the TV sign-in page one object to talk to: the view's actions go to a TvSignIn, and its
 * state comes back through getters reread on changed(). open() builds a TvQrLogin and a TvSignIn
 * on top of it, and close() takes both away; outside that span the actions do nothing and the
 * getters of page and QR state answer defaults. QR changes go to the page first and then to the
 * view. Callbacks remember the value of opened_ they were made with, so late ones from an earlier
 * opening are dropped.
 */
#include "ui/account/qt/tv_sign_in_bridge.hpp"

#include <QTimer>
#include <QVariantMap>

#include "ui/account/signin/account_exists.hpp"
#include "ui/kit/qr_countdown.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::account {

namespace {

// The switch has no default, so a compiler can warn when TvSignInFocus gains a value; until it has
// a case, such a value answers "back".
const char* focusName(TvSignInFocus f) {
  switch (f) {
    case TvSignInFocus::emailField: return "emailField";
    case TvSignInFocus::codeField: return "codeField";
    case TvSignInFocus::appleButton: return "appleButton";
    case TvSignInFocus::googleButton: return "googleButton";
    case TvSignInFocus::emailButton: return "emailButton";
    case TvSignInFocus::continueButton: return "continueButton";
    case TvSignInFocus::back: break;
  }
  return "back";
}

// Other spellings give nullopt, and chooseOtherMethod then does nothing.
std::optional<LoginType> typeOf(const QString& t) {
  if (t == "apple") return LoginType::apple;
  if (t == "googleplay") return LoginType::googleplay;
  if (t == "email") return LoginType::email;
  return std::nullopt;
}

}  // namespace

TvSignInBridge::TvSignInBridge(AppShell& shell, Wiring wiring, QObject* parent)
    : QObject(parent), shell_(shell), w_(std::move(wiring)) {}

TvSignInBridge::~TvSignInBridge() { close(); }

// May be called on an open page: close() drops the old pair and moves opened_ on. The first open
// makes it 1 and its callbacks remember 1; closing makes it 2, so a late callback compares 1 with
// 2 and returns.
void TvSignInBridge::open() {
  close();
  // Made before the page, whose dependencies are built from *qr_.
  qr_ = std::make_unique<TvQrLogin>(TvQrLoginDeps{
      .sched = sched_,
      .api = w_.qrApi,
      .ensureDeviceId = w_.ensureDeviceId,
      .homeUiAbTest = w_.homeUiAbTest,
      .completeLogin = w_.completeLogin,
      .tr = w_.tr,
  });
  page_ = std::make_unique<TvSignIn>(
      TvSignInDeps{
          .sched = sched_,
          .email = w_.email,
          .countdown = w_.countdown,
          .qr = *qr_,
          .tr = w_.tr,
          .recordFirstLoginOperation = w_.recordFirstLoginOperation,
          // This platform has no Google sign-in of its own on a TV: the page shows the QR code of
          // the service's Google sign-in instead.
          .nativeGoogleLogin =
              [](std::function<void(TvNativeIdTokenResult)> done) {
                // done is called before this function returns, so no reply is left pending.
                logWarn("[LoginFlow] tv google native unavailable: no platform Google sign-in");
                TvNativeIdTokenResult r;
                r.status = TvNativeIdTokenStatus::unavailable;
                done(r);
              },
          .providerLogin = w_.providerLogin,
          .navigateAfterLogin = w_.navigateAfterLogin,
          .showSuccessToast = w_.showSuccessToast,
      },
      w_.authEmail());
  const std::uint64_t opened = opened_;
  page_->onChanged = [this, opened] {
    if (opened == opened_) emit changed();
  };
  page_->onFocus = [this, opened](TvSignInFocus f) {
    if (opened == opened_) emit focusRequested(QString::fromLatin1(focusName(f)));
  };
  qr_->onChanged = [this, opened](const TvQrLoginState& previous, const TvQrLoginState& next) {
    if (opened != opened_) return;
    // The page takes in the QR change before the view rereads the getters. This call can close the
    // bridge and leave page_ and qr_ null, so the counter is tested again before either is used.
    page_->qrChanged(previous, next);
    if (opened != opened_) return;  // the sign-in finished and the page went
    tick();
    emit changed();
  };
  ticker_ = sched_.startTimer(1000, true, [this] { tick(); });
  // Called once the callbacks are set, so a change or focus request made in opened() reaches the
  // view.
  page_->opened();
  emit changed();
}

void TvSignInBridge::close() {
  if (ticker_) sched_.cancelTimer(ticker_);
  ticker_ = 0;
  // Moved on before dispose(), so a change reported from inside it already counts as stale.
  ++opened_;
  if (qr_) qr_->dispose();
  // A sign-in that ends on this page navigates away from inside the page's own calls; the page and
  // the QR sign-in go once those calls have returned.
  std::shared_ptr<TvSignIn> page(page_.release());
  std::shared_ptr<TvQrLogin> qr(qr_.release());
  // release() has emptied the members at once, while the lambda's copies hold the objects until
  // the event loop is done with it. Its body is empty because dropping the captures is what frees
  // them.
  if (page || qr) QTimer::singleShot(0, this, [page, qr] {});
}

void TvSignInBridge::tick() {
  QString text;
  if (qr_ && qr_->state().expire) {
    // Both times are scaled by 1000 alike, so expire must be in milliseconds as wallMs() is: 5000
    // goes in as 5000000. An empty result leaves the text empty, as a missing expiry does.
    const std::string time = kit::tvQrRefreshCountdown(*qr_->state().expire * 1000, sched_.wallMs() * 1000);
    if (!time.empty()) text = QString::fromStdString(shell_.localisation().translate("tv_qr_refresh_in", {{"time", time}}));
  }
  if (text == refreshText_) return;
  refreshText_ = text;
  emit refreshChanged();
}

void TvSignInBridge::setEmail(const QString& text) {
  if (page_) page_->setEmailText(text.toStdString());
}
void TvSignInBridge::setCode(const QString& text) {
  if (page_) page_->setCodeText(text.toStdString());
}
void TvSignInBridge::sendEmail() {
  if (page_) page_->sendTvEmailCode();
}
void TvSignInBridge::sendCode() {
  if (page_) page_->submitTvEmailCode();
}
void TvSignInBridge::resend() {
  if (page_) page_->sendTvEmailCode(true, true);
}
void TvSignInBridge::chooseApple() {
  if (page_) page_->startTvThirdPartyLogin(LoginType::apple, false);
}
void TvSignInBridge::chooseGoogle() {
  if (page_) page_->startTvThirdPartyLogin(LoginType::googleplay, true);
}
void TvSignInBridge::chooseEmail() {
  if (page_) page_->chooseEmail();
}
void TvSignInBridge::emailBack() {
  if (page_) page_->emailStepBack();
}
void TvSignInBridge::enterEmail() {
  if (page_) page_->enterEmail();
}
void TvSignInBridge::oauthBack() {
  if (page_) page_->backToChoose(page_->state().selectedMethod);
}
bool TvSignInBridge::back() { return page_ && page_->back(); }
void TvSignInBridge::activateQr() {
  if (page_) page_->activateQrTile();
}
void TvSignInBridge::continueSameMethod() {
  if (page_) page_->continueSameMethod();
}
void TvSignInBridge::chooseOtherMethod(const QString& type) {
  if (auto t = typeOf(type); t && page_) page_->chooseOtherMethod(*t);
}

QString TvSignInBridge::view() const {
  if (!page_) return QStringLiteral("choose");
  // Indexed by the enum's number, so the order must match the view enum of TvSignIn: number 2
  // answers "code". A value added there needs its name here at the same place, or the index runs
  // past the array.
  static const char* names[] = {"choose", "email", "code", "oauthQr", "accountExists"};
  return QString::fromLatin1(names[static_cast<int>(page_->state().view)]);
}

QString TvSignInBridge::pendingMethod() const {
  if (!page_ || !page_->state().pendingMethod) return {};
  return QString::fromLatin1(loginTypeName(*page_->state().pendingMethod));
}

QString TvSignInBridge::selectedMethod() const {
  return page_ ? QString::fromLatin1(loginTypeName(page_->state().selectedMethod)) : QString();
}

int TvSignInBridge::countdown() const {
  // The ticker comes from the wiring, so this also answers with no page open; values below 0 show
  // as 0.
  return std::max(0, w_.countdown->value());
}

QString TvSignInBridge::accountExistsText() const {
  if (!page_ || !page_->state().accountExists) return {};
  const auto& info = *page_->state().accountExists;
  AppShell* sp = &shell_;
  std::vector<LoginType> others;
  for (LoginType t : info.methods)
    if (t != info.method) others.push_back(t);
  // With methods apple and email and info.method apple, others holds email alone. If apple is the
  // only method, others is empty and the full list goes in instead.
  return QString::fromStdString(describeAccountExists(
      info.method, others.empty() ? info.methods : others, info.email,
      [sp](const std::string& key, const TextParams& p) { return sp->localisation().translate(key, p); }));
}

QVariantList TvSignInBridge::accountExistsSwitches() const {
  QVariantList out;
  if (!page_ || !page_->state().accountExists) return out;
  const auto& info = *page_->state().accountExists;
  for (LoginType t : info.methods) {
    if (t == info.method) continue;
    QVariantMap m;
    // chooseOtherMethod takes this word back only in a spelling typeOf knows, so loginTypeName and
    // typeOf must agree.
    m["type"] = QString::fromLatin1(loginTypeName(t));
    m["label"] = QString::fromStdString(shell_.localisation().translate(continueLabelKey(t), {}));
    out.push_back(m);
  }
  return out;
}

QString TvSignInBridge::accountExistsContinue() const {
  if (!page_ || !page_->state().accountExists) return {};
  return QString::fromStdString(shell_.localisation().translate(continueLabelKey(page_->state().accountExists->method), {}));
}

QString TvSignInBridge::qrPhase() const {
  if (!qr_) return QStringLiteral("loading");
  // Ordered by the phase's number, as in view().
  static const char* names[] = {"loading", "showing", "scannedWaiting", "success", "createFailed", "precheckFail"};
  return QString::fromLatin1(names[static_cast<int>(qr_->state().phase)]);
}

QString TvSignInBridge::oauthUrl() const {
  if (!qr_ || !page_) return {};
  // A method other than Apple gets the Google address, e-mail included.
  return QString::fromStdString(page_->state().selectedMethod == LoginType::apple ? qr_->state().appleAuthUrl
                                                                                  : qr_->state().googleAuthUrl);
}

}  // namespace tavo::ui::account
