/*
 * Connects the invitation logic to the QML views: the controller, the code service and the code
 * sheet get their network calls, clipboard, clock and translations here, and their state is turned
 * into strings, lists and maps. Getters read the stores and the controller afresh; changes come
 * back as signals from the publish callbacks and the store subscriptions made in the constructor.
 * The code sheet exists only between openCodeSheet and closeCodeSheet, and homeCardBusy_ marks
 * that the home card asked for it. Two image providers draw the QR code and the accent pictures.
 */
#include "ui/account/qt/invite_bridge.hpp"

#include <QClipboard>
#include <QRegularExpression>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QTimer>
#include <QUrl>

#include "ui/account/profile.hpp"
#include "ui/account/tv/tv_focus.hpp"
#include "ui/kit/qr_code.hpp"
#include "ui/kit/ui_kit.hpp"
#include "ui/shell/vpn_stores.hpp"
#include "ui/account/qt/account_bridge.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::account {

namespace {

// Shared form of the invitation POSTs. done gets either a response with an empty error, or no
// response with an error text, "no reply" when the client gives none.
void post(bool idempotent, const std::string& name, const std::string& path, OrderedJson body, InviteReply done) {
  ApiPostOptions o;
  o.body = std::move(body);
  apiClient().apiPost(idempotent, name, path, o, [done](ApiOutcome out) {
    if (!out.response) return done(std::nullopt, out.stateError.empty() ? "no reply" : out.stateError);
    done(std::move(out.response), {});
  });
}

QString esc(const std::string& s) { return QString::fromStdString(s).toHtmlEscaped(); }

// The QR code of a text, black modules on white with a quiet zone of 4 modules, scaled to
// whole pixels per module.
// A share picture ("image://shareaccent/check") in the accent colour: its shape (alpha) kept, every
// pixel painted in the accent. Names other than the share pictures give an empty picture.
class ShareAccentProvider : public QQuickImageProvider {
 public:
  ShareAccentProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override {
    // The id becomes part of a resource path, so only these three names are loaded. Others, such
    // as the "space" that stepsRichText uses as a placeholder, give one transparent pixel.
    static const QRegularExpression name(QStringLiteral("^(check|copy|link)$"));
    QImage img;
    if (name.match(id).hasMatch()) img.load(QStringLiteral(":/assets/images/share/") + id + QStringLiteral(".png"));
    if (img.isNull()) {
      img = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
      img.fill(Qt::transparent);
    } else {
      // SourceIn keeps the alpha already in the picture and takes the colour of the fill. That
      // needs a format with an alpha channel, so the picture is converted first.
      img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
      QPainter p(&img);
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      p.fillRect(img.rect(), QColor::fromRgba(kit::kAccentGreen));
      p.end();
      if (requested.isValid() && !requested.isEmpty())
        img = img.scaled(requested, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (size) *size = img.size();
    return img;
  }
};

class InviteQrProvider : public QQuickImageProvider {
 public:
  InviteQrProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override {
    // Undoes the percent-encoding that qrSource applies to the link. Text over 1024 bytes, or text
    // that cannot be encoded, gives a single white pixel.
    const QByteArray text = QUrl::fromPercentEncoding(id.toUtf8()).toUtf8();
    const auto code = text.size() > 1024 ? std::nullopt
                                          : kit::encodeQr(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    if (!code) {
      QImage blank(1, 1, QImage::Format_RGB32);
      blank.fill(Qt::white);
      if (size) *size = blank.size();
      return blank;
    }
    // Whole pixels per module keep the edges sharp, so the picture may miss the requested width. A
    // code of 25 modules is 33 with the quiet zone; for 240 wanted, 240 / 33 gives a scale of 7
    // and a picture of 231 pixels. The scale never falls below 1, so a small request gets a larger
    // picture.
    const int quiet = 4;
    const int modules = code->size + 2 * quiet;
    const int want = requested.width() > 0 ? requested.width() : 240;
    const int scale = std::max(1, want / modules);
    QImage img(modules * scale, modules * scale, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    for (int y = 0; y < code->size; ++y)
      for (int x = 0; x < code->size; ++x)
        if (code->at(x, y))
          p.fillRect((x + quiet) * scale, (y + quiet) * scale, scale, scale, Qt::black);
    p.end();
    if (size) *size = img.size();
    return img;
  }
};

}  // namespace

// ctl_ and codes_ are built before the hooks and subscriptions that call them. The shell and the
// account bridge are kept by reference and must outlive this object, whose destructor still writes
// to both.
InviteBridge::InviteBridge(AppShell& shell, AccountBridge& account, QObject* parent)
    : QObject(parent), shell_(shell), account_(account) {
  auto& c = shell.container();
  AppShell* sp = &shell;
  auto auth = c.read(shell.authStoreProvider);
  const Translator tr = [sp](const std::string& key, const TextParams& p) { return sp->localisation().translate(key, p); };
  auto postNotice = [sp](const UiNotice& n) { sp->container().read(sp->uiEventBusProvider)->postUiEvent(n); };

  // No system share sheet here: the message goes to the clipboard and the in-app sheet shows
  // it with the link and the link's QR code.
  QPointer<InviteBridge> self(this);
  ctl_ = std::make_unique<InviteController>(InviteControllerDeps{
      .auth = auth.get(),
      .sched = sched_,
      .overlay = shell.loadingOverlay(),
      .fetchInfo =
          [](InviteReply done) {
            apiClient().apiGet("inviteInfo", "/api/user/invite/info", ApiGetOptions{}, [done](ApiOutcome out) {
              if (!out.response) return done(std::nullopt, out.stateError.empty() ? "no reply" : out.stateError);
              done(std::move(out.response), {});
            });
          },
      .reportShare =
          [](InviteReply done) {
            post(true, "inviteActionShare", "/api/user/invite/action/share", OrderedJson::object(), std::move(done));
          },
      .copyText =
          [](const std::string& text) {
            QClipboard* cb = QGuiApplication::clipboard();
            if (!cb) return false;
            const QString t = QString::fromStdString(text);
            // setText reports no result, so reading the text back tells whether the clipboard took
            // it.
            cb->setText(t);
            return cb->text() == t;
          },
      .shareText =
          [self](const std::string& text, const std::string&, std::optional<UiRect>, std::function<void(bool)> done) {
            QClipboard* cb = QGuiApplication::clipboard();
            const QString t = QString::fromStdString(text);
            // The bridge may be gone when this runs, so self is tested before its members are
            // used. done is answered once on each path, and the sheet opens only after the copy is
            // confirmed.
            if (!self || !cb) return done(false);
            cb->setText(t);
            if (cb->text() != t) return done(false);
            self->shareText_ = t;
            self->shareOpen_ = true;
            emit self->shareChanged();
            done(true);
          },
      .translate = tr,
      .postNotice = postNotice,
      .track = [sp](const std::string& e,
                    const OrderedJson& p) { sp->container().read(sp->analyticsReporterProvider)->trackEvent(e, p); },
      .publish = [this] { emit changed(); },
  });

  AccountBridge* ap = &account;
  codes_ = std::make_unique<InviteCodeService>(InviteCodeServiceDeps{
      .auth = auth.get(),
      .session = account.session(),
      .ui = c.read(shell.uiPrefsStoreProvider).get(),
      .submit =
          [](const std::string& code, InviteReply done) {
            post(false, "inviteSubmit", "/api/user/invite/submit", {{"code", code}}, std::move(done));
          },
      .refreshUserInfo =
          [ap](std::function<void(std::optional<std::string>)> done) {
            ap->loginCompletion().refreshUserInfo(std::move(done));
          },
      // This platform hands no referrer text to App.
      .referrer = [] { return std::string(); },
  });

  cardTimer_ = std::make_unique<kit::InviteCardTimer>(&sched_, &cardOneShot_, deadlineMs(), true,
                                                     [this] { emit homeCardChanged(); });
  // The timer gets the new deadline before the signal, so views that read the card again find it
  // already set.
  subs_.push_back(account.session().subscribe([this](const SessionState&) {
    cardTimer_->setDeadline(deadlineMs());
    emit homeCardChanged();
  }));
  subs_.push_back(c.read(shell.uiPrefsStoreProvider)->subscribe([this](const UiPrefsState&) { emit homeCardChanged(); }));
  // This hook and the next hold a bare this and belong to objects that live longer, which is why
  // the destructor sets them back to null.
  shell.firstLaunchReferrer = [this] { codes_->handleFirstLaunchReferrer(); };
  account.invalidateInvite = [this] { ctl_->invalidate(); };
  subs_.push_back(auth->subscribe([this](const AuthState&) { emit changed(); }));
  subs_.push_back(account.session().subscribe([this](const SessionState&) { emit changed(); }));
  subs_.push_back(c.read(vpnSnapshotStoreProvider)->subscribe([this](const VpnSnapshot&) { emit tvPaneChanged(); }));
}

// The session keeps seconds and the card works in milliseconds: 1'700'000'000 becomes
// 1'700'000'000'000. Zero, negative values and those at or above the upper bound become 0, meaning
// no offer; the bound also keeps the product well inside 64 bits.
std::int64_t InviteBridge::deadlineMs() const {
  const std::int64_t d = account_.session().state().inviteDeadline;
  return d > 0 && d < 8'640'000'000'000 ? d * 1000 : 0;
}

// Dismissals are kept by user id, so one account's dismissal does not hide the card of another.
// container() is not const, hence the cast; state is only read.
bool InviteBridge::homeCardDismissedByUser() const {
  auto& c = const_cast<AppShell&>(shell_).container();
  const auto& ids = c.read(shell_.uiPrefsStoreProvider)->state().dismissedHomeInviteCardUserIdList;
  const std::int64_t user = c.read(shell_.authStoreProvider)->state().userId;
  return std::find(ids.begin(), ids.end(), user) != ids.end();
}

// There is no separate flag: a non-empty acceptInviteCode in the UI preferences is the pending
// state, and the subscription on that store signals a change.
bool InviteBridge::homeCardPending() const {
  return !const_cast<AppShell&>(shell_).container().read(shell_.uiPrefsStoreProvider)->state().acceptInviteCode.empty();
}

// The card needs a signed-in user, a deadline and an account not yet invited; if one is missing it
// is hidden whatever homeInviteCardView says. The other values are filled in even then, so the map
// has the same keys each time.
QVariantMap InviteBridge::homeCardView(double collapseProgress, bool reducedMotion) const {
  const bool offered = signedIn() && deadlineMs() > 0 && !account_.session().state().invited;
  const HomeInviteCardView v =
      homeInviteCardView(deadlineMs(), cardTimer_->now(), homeCardDismissedByUser(), collapseProgress, reducedMotion);
  QVariantMap m;
  m["hidden"] = !offered || v.hidden;
  m["text"] = QString::fromStdString(shell_.localisation().translate(v.key, {{"days", std::to_string(v.days)}}));
  m["opacity"] = v.opacity;
  m["shiftY"] = v.shiftY;
  m["interactive"] = v.interactive;
  return m;
}

// The cast drops what is below a millisecond: 1.2345 seconds becomes 1234.
QString InviteBridge::remainingText(double seconds) const {
  const auto r = inviteRemaining(static_cast<std::int64_t>(seconds * 1000));
  return QString::fromStdString(shell_.localisation().translate(r.key, {{"days", std::to_string(r.days)}}));
}

// homeCardBusy_ stops a second tap and lasts until closeCodeSheet clears it. A deadline of 0
// counts as passed, so nothing happens without an offer. The flag is set before the sheet opens
// because the sheet's accepted callback reads it.
void InviteBridge::submitFromHomeCard() {
  if (homeCardBusy_ || deadlineMs() <= sched_.wallMs()) return;
  homeCardBusy_ = true;
  emit homeCardChanged();
  openCodeSheet();
}

void InviteBridge::dismissHomeCard() {
  auto& c = shell_.container();
  auto ui = c.read(shell_.uiPrefsStoreProvider);
  const std::int64_t user = c.read(shell_.authStoreProvider)->state().userId;
  UiPrefsState next = ui->state();
  next.dismissedHomeInviteCardUserIdList = withUser(next.dismissedHomeInviteCardUserIdList, user, true);
  // The state first, then the preference that keeps it across a restart.
  const auto ids = next.dismissedHomeInviteCardUserIdList;
  // next is moved away here, which is why the list was copied to ids for the write below.
  ui->replace(std::move(next));
  shell_.store().writeUserIds("com.tavo.cc/dismissedHomeInviteCardUserIdList", ids);
  emit homeCardDismissed();
}

void InviteBridge::undoDismissHomeCard() {
  if (deadlineMs() <= sched_.wallMs()) return;  // an expired offer is not brought back
  auto& c = shell_.container();
  auto ui = c.read(shell_.uiPrefsStoreProvider);
  const std::int64_t user = c.read(shell_.authStoreProvider)->state().userId;
  UiPrefsState next = ui->state();
  next.dismissedHomeInviteCardUserIdList = withUser(next.dismissedHomeInviteCardUserIdList, user, false);
  // The state first, then the preference that keeps it across a restart.
  const auto ids = next.dismissedHomeInviteCardUserIdList;
  ui->replace(std::move(next));
  shell_.store().writeUserIds("com.tavo.cc/dismissedHomeInviteCardUserIdList", ids);
}

// The hooks and the timer call into this object, so they are detached before its members go.
// sheet_ is dropped here, while codes_, on which it was built, still exists.
InviteBridge::~InviteBridge() {
  account_.invalidateInvite = nullptr;
  cardTimer_->dispose();
  shell_.firstLaunchReferrer = nullptr;
  sheet_.reset();
}

bool InviteBridge::signedIn() const {
  return const_cast<AppShell&>(shell_).container().read(shell_.authStoreProvider)->state().signedIn();
}

QVariantList InviteBridge::records() const {
  QVariantList out;
  for (const auto& r : ctl_->state().records) {
    QVariantMap m;
    m["date"] = QString::fromStdString(recordDate(r.time));
    m["status"] = QString::fromStdString(shell_.localisation().translate(r.userStatus));
    m["reward"] = QString::fromStdString(r.reward);
    // A pending reward is only muted; a revoked one is muted and struck through.
    m["muted"] = r.rewardStatus == "pending" || r.rewardStatus == "revoke";
    m["struck"] = r.rewardStatus == "revoke";
    out.push_back(m);
  }
  return out;
}

QString InviteBridge::rewardState() const {
  return QString::fromStdString(valueName(rewardAvailability(ctl_->state().rewardPreview)));
}

// Builds one HTML text: the share step, the code step, a step for each reward line when rewards
// are available, then unnumbered paragraphs. Translations and the code are escaped because they
// are joined with markup. The code and the mark carry the same "copy:code" address, so the page
// can treat a tap on either alike.
QString InviteBridge::stepsRichText() const {
  const auto& s = ctl_->state();
  const auto& loc = shell_.localisation();
  auto tr = [&](const std::string& k, const TextParams& p = {}) { return loc.translate(k, p); };
  std::vector<QString> steps;
  steps.push_back(esc(tr("share_step_share")));
  // The template keeps its placeholders: they become the code and the copy mark. The mark's
  // place is kept in the text as a blank 12 x 12 picture and the page draws the mark there as
  // an item of its own (`stepsMarkSource`): text layout draws an inline picture beside a
  // right-to-left run away from the place it keeps for it, over the words there.
  QString second;
  for (const auto& span : expandStepTemplate(tr("share_step_enter_code"), s.inviteCode)) {
    switch (span.kind) {
      case TemplateSpan::text:
        second += esc(span.value);
        break;
      case TemplateSpan::code:
        second += "<a href=\"copy:code\" style=\"color:#FFFFFF;text-decoration:none;font-weight:300\">" +
                  esc(span.value) + "</a>";
        break;
      case TemplateSpan::icon:
        second += QStringLiteral("<a href=\"copy:code\"><img src=\"image://shareaccent/space\" width=\"12\" height=\"12\"></a>");
        break;
    }
  }
  steps.push_back(second);
  // rewardPreview is dereferenced only in the available state, so rewardAvailability must not
  // return that for a missing preview.
  const InviteRewardState st = rewardAvailability(s.rewardPreview);
  if (st == InviteRewardState::available)
    for (const auto& line : account::rewardLines(*s.rewardPreview))
      steps.push_back(esc(renderCopy(line, [&](const std::string& k, const TextParams& p) { return tr(k, p); })));
  QString html;
  const QString spacer = "<br><span style=\"font-size:4px\"><br></span>";
  // Numbers come from the position, so reward lines follow the two fixed steps as 3, 4 and on. The
  // spacer's 4px line leaves a small gap.
  for (std::size_t i = 0; i < steps.size(); ++i) html += QString::number(i + 1) + ". " + steps[i] + spacer;
  for (const auto& p : shareParagraphs(s.rewardPreview)) html += esc(tr(p)) + spacer;
  return html;
}

QString InviteBridge::stepsMarkSource() const {
  // The check mark of a copied code in the accent colour, else the copy picture.
  return ctl_->state().codeCopied ? QStringLiteral("image://shareaccent/check")
                                  : QStringLiteral("qrc:/assets/images/share/copy.png");
}

// The reward lines as plain text, without numbers or escaping. Here the presence of the preview
// alone decides, and a missing one gives an empty list.
QStringList InviteBridge::rewardLines() const {
  QStringList out;
  const auto& s = ctl_->state();
  if (!s.rewardPreview) return out;
  for (const auto& line : account::rewardLines(*s.rewardPreview))
    out << QString::fromStdString(
        renderCopy(line, [&](const std::string& k, const TextParams& p) { return shell_.localisation().translate(k, p); }));
  return out;
}

// Without a link the source is empty, so no code is drawn. Otherwise the whole link is encoded,
// "/" becoming "%2F", so that it stays one piece inside the image address.
QString InviteBridge::qrSource() const {
  const std::string link = linkDisplayForm(ctl_->state().shortUrl);
  if (link.empty()) return {};
  return "image://inviteqr/" + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(link)));
}

// A ready text from the sheet goes before a translation key; with no sheet, or with neither of
// them, the status is empty.
QString InviteBridge::codeStatus() const {
  if (!sheet_) return {};
  const InviteCodeStatus st = sheet_->status();
  if (!st.text.empty()) return QString::fromStdString(st.text);
  if (st.key.empty()) return {};
  return QString::fromStdString(shell_.localisation().translate(st.key));
}

// Passes the session's deadline in its own unit, not through deadlineMs. The cap keeps the count
// within an int, and a missing count becomes 0.
int InviteBridge::profileHours() const {
  const auto h = profileInviteHours(account_.session().state().inviteDeadline,
                                    const_cast<kit::QtRuntimeScheduler&>(sched_).wallMs());
  return h ? static_cast<int>(std::min<std::int64_t>(*h, 1'000'000)) : 0;
}

void InviteBridge::pageShown() {
  ctl_->setPageShown(true);
  shell_.container().read(shell_.analyticsReporterProvider)->trackEvent("share_page_show", OrderedJson::object());
}

void InviteBridge::pageHidden() { ctl_->setPageShown(false); }

void InviteBridge::load() { ctl_->loadInviteInfo(); }

// A rectangle without width or height gives no position, so origin stays unset.
void InviteBridge::share(double x, double y, double width, double height) {
  shell_.container().read(shell_.analyticsReporterProvider)->trackEvent("share_page_copy", OrderedJson::object());
  std::optional<UiRect> origin;
  if (width > 0 && height > 0) origin = UiRect{x, y, width, height};
  ctl_->shareInvite(origin);
}

void InviteBridge::popupShown() {
  shell_.container().read(shell_.analyticsReporterProvider)->trackEvent("share_pop_show", OrderedJson::object());
  ctl_->loadInviteInfo();
}

void InviteBridge::popupShare(double x, double y, double width, double height) {
  std::optional<UiRect> origin;
  if (width > 0 && height > 0) origin = UiRect{x, y, width, height};
  ctl_->shareFromInvitePopup(origin);
}

void InviteBridge::popupDismissed() {
  shell_.container().read(shell_.analyticsReporterProvider)->trackEvent("share_pop_exit", OrderedJson::object());
}

void InviteBridge::copyLink() { ctl_->copyInviteLink(); }
void InviteBridge::copyCode() { ctl_->copyInviteCode(); }
void InviteBridge::toggleRecords() { ctl_->toggleInviteRecords(); }

void InviteBridge::closeShareSheet() {
  if (!shareOpen_) return;
  shareOpen_ = false;
  emit shareChanged();
}

// One sheet at a time: a call while one is open changes nothing. The sheet is handed dialogs_ as
// it is now, so register_invite_bridge has to run first. The publish callback uses a bare this,
// which holds because the bridge owns the sheet.
void InviteBridge::openCodeSheet() {
  if (sheet_) return;
  AppShell* sp = &shell_;
  // The sheet closes itself after the current step has finished.
  QPointer<InviteBridge> self(this);
  sheet_ = std::make_unique<InviteCodeSheet>(InviteCodeSheetDeps{
      .service = *codes_,
      .auth = shell_.container().read(shell_.authStoreProvider).get(),
      .session = account_.session(),
      .ui = shell_.container().read(shell_.uiPrefsStoreProvider).get(),
      .sched = sched_,
      .translate = [sp](const std::string& key, const TextParams& p) { return sp->localisation().translate(key, p); },
      .postNotice = [sp](const UiNotice& n) { sp->container().read(sp->uiEventBusProvider)->postUiEvent(n); },
      .goLocation = [sp](const std::string& l) { sp->go(QString::fromStdString(l)); },
      .dialogs = dialogs_,
      .close =
          [self] {
            // closeCodeSheet destroys the sheet, which must not happen inside its own callback, so
            // it waits for the event loop. If the bridge goes first, the call is dropped.
            QTimer::singleShot(0, self, [self] {
              if (self) self->closeCodeSheet();
            });
          },
      .publish = [this] { emit sheetChanged(); },
      .accepted =
          [self] {
            if (self && self->homeCardBusy_) emit self->homeCardCodeAccepted();
          },
  });
  emit sheetChanged();
}

// The sheet goes before the signal, so codeStatus read in answer to it is already empty. A run
// started from the home card ends here, whether or not a code was accepted: the flag is freed for
// the next tap and the card is drawn afresh.
void InviteBridge::closeCodeSheet() {
  if (!sheet_) return;
  sheet_.reset();
  emit sheetChanged();
  if (homeCardBusy_) {
    homeCardBusy_ = false;
    cardTimer_->refresh();
    emit homeCardChanged();
  }
}

// The sheet decides what the typed text becomes and the caller gets that back; without a sheet the
// text is returned unchanged.
QString InviteBridge::editCode(const QString& text) {
  if (!sheet_) return text;
  return QString::fromStdString(sheet_->edit(text.toStdString()));
}

void InviteBridge::confirmCode() {
  if (sheet_) sheet_->confirm();
}

// The answer can arrive after the bridge is gone; the guarded pointer then drops the signal.
void InviteBridge::refresh() {
  QPointer<InviteBridge> self(this);
  ctl_->loadInviteInfo([self] {
    if (self) emit self->refreshed();
  });
}

namespace {
// QRectF gives right() as x + width, without the one-pixel offset of QRect, so touching items
// share an edge: x 10 and width 20 give left 10 and right 30.
std::vector<tv::FocusRect> focusRects(const QVariantList& rects) {
  std::vector<tv::FocusRect> out;
  for (const auto& v : rects) {
    const QRectF r = v.toRectF();
    out.push_back({r.left(), r.top(), r.right(), r.bottom()});
  }
  return out;
}
}  // namespace

int InviteBridge::focusEnter(const QVariantList& rects, bool rightToLeft) const {
  const auto i = tv::enterPane(focusRects(rects), rightToLeft);
  return i ? static_cast<int>(*i) : -1;
}

// The result is an index into rects in the order passed. An unknown direction word gives -1, the
// same answer as when there is nowhere to move.
int InviteBridge::focusMove(const QRectF& current, const QVariantList& rects, const QString& direction,
                            bool rightToLeft) const {
  tv::FocusDirection d;
  if (direction == "up") d = tv::FocusDirection::up;
  else if (direction == "down") d = tv::FocusDirection::down;
  else if (direction == "left") d = tv::FocusDirection::left;
  else if (direction == "right") d = tv::FocusDirection::right;
  else return -1;
  const tv::FocusRect cur{current.left(), current.top(), current.right(), current.bottom()};
  const auto i = tv::moveFocus(cur, focusRects(rects), d, rightToLeft);
  return i ? static_cast<int>(*i) : -1;
}

// A missing or null latency is passed on as unset, which keeps it apart from a measured 0. A label
// without a key gets an empty text.
QVariantMap InviteBridge::latencyLabel(const QString& status, const QVariant& latencyMs, bool focused) const {
  std::optional<std::int64_t> ms;
  if (latencyMs.isValid() && !latencyMs.isNull()) ms = latencyMs.toLongLong();
  const tv::LatencyLabel l = tv::latencyLabel(status.toStdString(), ms, focused);
  QVariantMap m;
  m["kind"] = l.kind == tv::LatencyLabel::spinner ? "spinner" : l.kind == tv::LatencyLabel::text ? "text" : "nothing";
  m["text"] = l.key.empty() ? QString()
                            : QString::fromStdString(shell_.localisation().translate(
                                  l.key, {{"value", std::to_string(l.value)}}));
  m["colour"] = QString::fromStdString(l.colour);
  return m;
}

bool InviteBridge::appsAvailable() const {
  return const_cast<AppShell&>(shell_).container().read(routingFeaturesStoreProvider)->state().apps;
}

bool InviteBridge::appDiscovery() const {
  return const_cast<AppShell&>(shell_).container().read(vpnSnapshotStoreProvider)->state().view.appDiscovery;
}

QVariantList InviteBridge::settingsRows(const QString& localeTag) const {
  auto& c = const_cast<AppShell&>(shell_).container();
  const auto& ui = c.read(shell_.uiPrefsStoreProvider)->state();
  // The tag is cut to its language part: "zh-Hant" and "zh_TW" both become "zh".
  const std::string lang = localeTag.section(QRegularExpression("[-_]"), 0, 0).toLower().toStdString();
  QVariantList out;
  for (const auto& r : desktopSettingsRows(lang, ui.canUpgrade, shell_.appVersion().toStdString())) {
    QVariantMap m;
    m["group"] = r.group;
    m["key"] = QString::fromStdString(r.key);
    m["icon"] = QString::fromStdString(r.icon);
    m["route"] = QString::fromStdString(r.route);
    m["dot"] = r.dot;
    m["value"] = QString::fromStdString(r.value);
    out.push_back(m);
  }
  return out;
}

// The returned text tells the page what is left to do: a web address to open, a route to enter, or
// nothing when the login page was already opened here.
QString InviteBridge::settingsRowTapped(const QString& route) {
  const bool phone = shell_.layout() == "mobile";
  switch (settingsRowAction(route.toStdString(), phone, signedIn())) {
    case SettingsRowAction::openHelpSite: return QStringLiteral(TAVO_HELP_URL);
    case SettingsRowAction::openTelegram: return QStringLiteral(TAVO_TELEGRAM_URL);
    case SettingsRowAction::signIn: shell_.go("/login"); return {};
    case SettingsRowAction::navigate: return route;
  }
  return route;
}

// The engine takes ownership of both providers; the bridge and the dialogs stay with the caller
// and must live as long as QML uses them. The provider names have to match the image addresses
// built in qrSource, stepsRichText and stepsMarkSource. dialogs_ is set before "invite" becomes
// visible to QML, so a sheet opened from there has it.
void register_invite_bridge(InviteBridge& bridge, QQmlEngine& engine, AppDialogs& dialogs) {
  bridge.dialogs_ = &dialogs;
  engine.addImageProvider("inviteqr", new InviteQrProvider);
  engine.addImageProvider("shareaccent", new ShareAccentProvider);
  engine.rootContext()->setContextProperty("invite", &bridge);
}

}  // namespace tavo::ui::account
