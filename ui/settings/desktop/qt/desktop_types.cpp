/*
 * Puts the desktop interface's plain C++ rules behind Qt objects for QML. Timers, animations,
 * window calls and signals live here, while most decisions come from classes and functions such as
 * DockThumbSpring, PromptBroker and tabDockPlacement. register_desktop_types ties it together: it
 * registers the QML types and publishes the launcher, window controls and prompts as context
 * properties, which the two lookup functions at the end read back. Window controls do little until
 * setWindow has given them a window.
 */
#include "ui/settings/desktop/qt/desktop_types.hpp"

#include <QDesktopServices>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>
#include <QVariantAnimation>

#include "ui/kit/controls.hpp"
#include "ui/shell/app_shell.hpp"

namespace tavo::ui::settings {

namespace {
class DesktopUrlOpener : public UrlOpener {
 public:
  bool canOpen(const std::string& url) override {
    // Strict parsing rejects a malformed address instead of repairing it, so what passes here is
    // what the text really says.
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    // A mail address has no host: "mailto:" needs its recipient instead.
    if (u.isValid() && u.scheme().compare("mailto", Qt::CaseInsensitive) == 0) return !u.path().isEmpty();
    return u.isValid() && !u.host().isEmpty();
  }
  bool open(const std::string& url) override { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }
};
}  // namespace

QtUrlLauncher::QtUrlLauncher(AppShell& shell, QObject* parent) : QObject(parent) {
  // Created before launcher_, which is built on it.
  opener_ = std::make_unique<DesktopUrlOpener>();
  AppShell* sp = &shell;
  // The callback gets a text key and the address; the key is translated with the address filled in
  // as "url" and shown as a toast.
  launcher_ = std::make_unique<UrlLauncher>(*opener_, [sp](const std::string& key, const std::string& url) {
    emit sp->toast(sp->tr(QString::fromStdString(key), {{"url", QString::fromStdString(url)}}), "info");
  });
}

QtUrlLauncher::~QtUrlLauncher() = default;

bool QtUrlLauncher::launchUrl(const QString& url) { return launcher_->launchUrlSafely(url.toStdString()); }

QtDockThumb::QtDockThumb(QObject* parent) : QObject(parent) {
  // One clock runs for the object's whole life and times both animateTo and tick, so the spring's
  // time differences share one origin.
  clock_.start();
  ticker_.setInterval(16);
  connect(&ticker_, &QTimer::timeout, this, [this] {
    // changed is emitted after the last tick too, because that tick snaps the position onto the
    // target and QML must still read it.
    if (!spring_.tick(static_cast<double>(clock_.elapsed()))) ticker_.stop();
    emit changed();
  });
}

void QtDockThumb::setMaxPosition(int m) {
  if (m == spring_.maxPosition) return;
  spring_.maxPosition = m;
  emit changed();
}

void QtDockThumb::animateTo(double target, bool followFinger) {
  // Following the finger uses the stiffer spring (1600 against 520), which keeps the pill closer
  // to the pointer than the release does.
  spring_.animateTo(target, followFinger ? kFollowFinger : kRelease, static_cast<double>(clock_.elapsed()));
  if (!ticker_.isActive()) ticker_.start();
}

void QtDockThumb::jumpTo(double index) {
  spring_.jumpTo(index);
  ticker_.stop();
  // The ticker has just been stopped, so no tick will announce the new position.
  emit changed();
}

QtConfirmSheet::QtConfirmSheet(QObject* parent)
    : QObject(parent),
      state_({
          .stillShown = [this] { return shown_; },
          .changed = [this] { emit changed(); },
          .failed = [this](const std::string& e) { emit failed(QString::fromStdString(e)); },
      }) {}

// Carries a callback across to QML: done is kept under a fresh token, confirmRequested sends the
// token out, and finish(token, error) brings the result back to that callback.
bool QtConfirmSheet::pressPrimary() {
  return state_.pressPrimary([this](std::function<void(std::optional<std::string>)> done) {
    const int token = ++nextToken_;
    pending_[token] = std::move(done);
    emit confirmRequested(token);
  });
}

void QtConfirmSheet::finish(int token, const QString& error) {
  auto it = pending_.find(token);
  if (it == pending_.end()) return;  // answered already
  // Taken out of the map before it runs, so a second finish with the same token finds nothing, and
  // a new press made from inside done can add its own entry.
  auto done = std::move(it->second);
  pending_.erase(it);
  // An empty error text is passed on as nullopt, meaning that there was no error.
  done(error.isEmpty() ? std::nullopt : std::optional<std::string>(error.toStdString()));
}

// The hooks are built before any window is set. They look at window_ when they are called, and
// each that needs the window has an answer for its absence: not maximised, the standard width, or
// an exception from resize.
QtWindowControls::QtWindowControls(AppShell& shell, QObject* parent)
    : QObject(parent), shell_(shell), controls_([this] {
        WindowControlDeps d{
            .maximisedOrFullScreen =
                [this] {
                  return window_ && (window_->windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen));
                },
            .width = [this] { return window_ ? window_->width() : kStandardWindowWidth; },
            .resize =
                [this](int width, std::function<void()> done) {
                  if (!window_) throw std::runtime_error("no window");
                  // The end value respects the window's minimum: with a minimum of 600, a request
                  // for 400 animates to 600.
                  width = std::max(width, window_->minimumWidth());
                  // Animated over 180 ms; the request counts as running until the last step.
                  auto* a = new QVariantAnimation(this);
                  resizing_ = a;
                  a->setDuration(180);
                  a->setStartValue(window_->width());
                  a->setEndValue(width);
                  a->setEasingCurve(QEasingCurve::OutCubic);
                  connect(a, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
                    // The height is read afresh at each step, so a change of height during the
                    // animation is kept.
                    if (window_) window_->resize(v.toInt(), window_->height());
                  });
                  connect(a, &QVariantAnimation::finished, this, [this, a, done] {
                    // A newer resize may have replaced this animation in resizing_; the older one
                    // must not clear it when it finishes.
                    if (resizing_ == a) resizing_ = nullptr;
                    done();
                  });
                  a->start(QAbstractAnimation::DeleteWhenStopped);
                },
            .sidebarHidden = [this] { return shell_.sidebarHidden(); },
            .setSidebarHidden =
                [this](bool hidden) {
                  shell_.container().read(shell_.uiPrefsStoreProvider)->setDesktopSidebarHidden(hidden);
                },
        };
        return d;
      }()) {}

QtWindowControls::~QtWindowControls() = default;

void QtWindowControls::loadButtonsFrame() {
  // The frame arrives through a callback, possibly after this object is gone; the QPointer then
  // reads as null. Without a frame the stored one stays as it is.
  QPointer<QtWindowControls> self(this);
  shell_.gateway().windowButtonsFrame([self](std::optional<WindowButtonsFrame> f) {
    if (!self || !f) return;
    self->buttonsFrame_ = {{"left", f->left}, {"top", f->top}, {"right", f->right}, {"bottom", f->bottom}};
    emit self->buttonsFrameChanged();
  });
}

void QtWindowControls::setWindow(QQuickWindow* w) {
  window_ = w;
  if (w) connect(w, &QWindow::windowStateChanged, this, [this] { emit windowStateChanged(); });
}

bool QtWindowControls::maximized() const {
  // Full screen counts as maximised, so toggleMaximize brings a full-screen window back to normal
  // as well.
  return window_ && (window_->windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen));
}

int QtWindowControls::sidebarIndex(const QString& location) const { return sidebarDestinationFor(location.toStdString()); }

QStringList QtWindowControls::titleBarActions(const QString& sizeClass, bool sidebarHidden) const {
  QStringList out;
  for (const auto& a : settings::titleBarActions(sizeClass.toStdString(), sidebarHidden)) out << QString::fromStdString(a);
  return out;
}

// Edges missing from buttonsFrame_ keep the defaults of WindowButtonsFrame, so a width can be
// worked out before loadButtonsFrame has its answer. A size class other than "standard" or
// "narrow" counts as wide.
double QtWindowControls::sidebarWidth(const QString& sizeClass) const {
  WindowButtonsFrame f;
  f.left = buttonsFrame_.value("left", f.left).toDouble();
  f.top = buttonsFrame_.value("top", f.top).toDouble();
  f.right = buttonsFrame_.value("right", f.right).toDouble();
  f.bottom = buttonsFrame_.value("bottom", f.bottom).toDouble();
  const auto size = sizeClass == "standard" ? DesktopLayout::standard
                    : sizeClass == "narrow" ? DesktopLayout::narrow
                                            : DesktopLayout::wide;
  return kit::desktopSidebarWidth(size, true, f);
}

QVariantMap QtWindowControls::dockPlacement(const QVariant& barInset, double bottomInset) const {
  std::optional<kit::VerticalBarInset> bar;
  // A null value, or one that is not a map, leaves bar empty, and tabDockPlacement is then asked
  // for a placement without a vertical bar.
  if (barInset.canConvert<QVariantMap>() && !barInset.isNull()) {
    const QVariantMap m = barInset.toMap();
    bar = kit::VerticalBarInset{m.value("left").toDouble(), m.value("width").toDouble(), m.value("top").toDouble()};
  }
  const auto p = tabDockPlacement(bar, bottomInset);
  return {{"floating", p.floating}, {"left", p.left}, {"bottom", p.bottom}, {"width", p.width}};
}

void QtWindowControls::startMove() {
  if (window_) window_->startSystemMove();
}

void QtWindowControls::startResize(int edges) {
  // edges is a set of Qt::Edge bits, so a corner is two of them combined.
  if (window_) window_->startSystemResize(Qt::Edges(edges));
}

void QtWindowControls::minimize() {
  if (window_) window_->showMinimized();
}

void QtWindowControls::toggleMaximize() {
  if (!window_) return;
  if (maximized()) window_->showNormal();
  else window_->showMaximized();
}

int QtWindowControls::mainTabIndex(const QString& location) const {
  // QML gets -1 for a location that is not a main tab.
  return mainTabIndexOf(location.toStdString()).value_or(-1);
}

// Rebuilds the full location with its query before remembering it: "/home" with a = "x y" and b =
// "1" becomes "/home?a=x%20y&b=1". Keys and values are encoded so that a "&" or "=" inside them is
// not read as a separator.
void QtWindowControls::rememberLocation() {
  std::string location = shell_.location().toStdString();
  char sep = '?';
  for (const auto& [k, v] : shell_.query()) {
    location += sep + QUrl::toPercentEncoding(QString::fromStdString(k)).toStdString() + "=" +
                QUrl::toPercentEncoding(QString::fromStdString(v)).toStdString();
    sep = '&';
  }
  branches_.remember(location);
}

// Returns true when the back press was used up by going to "/home". False means the location is no
// main tab, or the tab's rule is to leave, and the caller has to deal with the press.
bool QtWindowControls::tabBack(const QString& location) {
  const auto tab = mainTabIndexOf(location.toStdString());
  if (!tab || tabBackAction(*tab) == TabBack::leave) return false;
  shell_.go(QStringLiteral("/home"));
  return true;
}

QString QtWindowControls::homeBack(bool panelFlag, bool bodyHasOwnBackAction) const {
  switch (settings::homeBack(panelFlag, bodyHasOwnBackAction)) {
    case HomeBackResult::pop: return QStringLiteral("pop");
    case HomeBackResult::bodyHandles: return QStringLiteral("body");
    case HomeBackResult::syncPanelExtent: return QStringLiteral("panel");
  }
  // Reached only if the enum holds a value outside the three cases.
  return QStringLiteral("pop");
}

void QtWindowControls::close() {
  if (!window_) return;
  // Hiding keeps the window object, so it can be shown again later.
  if (hideOnClose_) window_->hide();
  else window_->close();
}

QtPrompts::QtPrompts(AppShell& shell, QtUrlLauncher& urls, QObject* parent)
    : QObject(parent), broker_([&] {
        // Pointers are copied into the hooks because these outlive the lambda that builds them,
        // along with its local names.
        AppShell* sp = &shell;
        QtUrlLauncher* up = &urls;
        // tv is fixed here from the layout at construction, whereas rootMounted is asked again for
        // each request.
        PromptDeps d{
            .rootMounted = [this] { return mounted_; },
            .show =
                [this, sp](const PromptDialog& p) {
                  const auto text = [&](const std::string& s) {
                    const QString q = QString::fromStdString(s);
                    // Literal texts are already translated, and an empty one stays empty instead
                    // of being looked up as a key.
                    return p.literal || q.isEmpty() ? q : sp->tr(q);
                  };
                  emit showDialog(p.id, QString::fromStdString(p.kind), text(p.titleKey), text(p.messageKey),
                                  text(p.confirmKey), p.destructive, p.focusConfirm, QString::fromStdString(p.icon),
                                  QString::fromStdString(p.image), text(p.cancelLabel), p.showCancel);
                },
            .closeShown = [this] { emit closeDialog(); },
            .actionEnded = [this](int id) { emit actionEnded(id); },
            .launchUrl = [up](const std::string& url) { return up->launchUrl(QString::fromStdString(url)); },
            .postNotice =
                [sp](const UiNotice& n) { sp->container().read(sp->uiEventBusProvider)->postUiEvent(n); },
            .tv = shell.layout() == "tv",
        };
        return d;
      }()) {}

void QtPrompts::confirm(const QString& token, const QString& confirmKey, const QString& titleKey,
                        const QString& messageKey, bool destructive) {
  broker_.showConfirmDialog(confirmKey.toStdString(), titleKey.toStdString(), messageKey.toStdString(), destructive,
                            false, [this, token](bool ok) { emit confirmFinished(token, ok); });
}

int QtPrompts::ask(const QVariantMap& request) {
  PromptDialog d;
  d.titleKey = request.value(QStringLiteral("title")).toString().toStdString();
  d.messageKey = request.value(QStringLiteral("message")).toString().toStdString();
  d.confirmKey = request.value(QStringLiteral("confirmLabel")).toString().toStdString();
  d.icon = request.value(QStringLiteral("icon")).toString().toStdString();
  d.image = request.value(QStringLiteral("image")).toString().toStdString();
  d.cancelLabel = request.value(QStringLiteral("cancelLabel")).toString().toStdString();
  // A request that does not mention showCancel gets a cancel button; the flags below are false
  // when absent.
  d.showCancel = request.value(QStringLiteral("showCancel"), true).toBool();
  d.destructive = request.value(QStringLiteral("destructive")).toBool();
  d.focusConfirm = request.value(QStringLiteral("focusOnConfirm")).toBool();
  // Without a root view the answer comes at once, before the id exists: the caller takes the
  // id 0 as that answer.
  auto id = std::make_shared<int>(0);
  // The answer may come long after this call, so the signal is sent only if the object still
  // exists.
  QPointer<QtPrompts> self(this);
  *id = broker_.askConfirm(std::move(d), [self, id](bool ok) {
    if (self && *id != 0) emit self->answered(*id, ok);
  });
  return *id;
}

void register_desktop_types(AppShell& shell, QQmlEngine& engine) {
  qmlRegisterType<QtDockThumb>("Tavo.Desktop", 1, 0, "DockThumb");
  qmlRegisterType<QtLiveTrafficEdit>("Tavo.Desktop", 1, 0, "LiveTrafficEdit");
  qmlRegisterType<QtConfirmSheet>("Tavo.Desktop", 1, 0, "ConfirmSheetState");
  // The launcher, controls and prompts are children of shell, which deletes them with itself. The
  // launcher comes first because the prompts open their addresses through it.
  auto* urls = new QtUrlLauncher(shell, &shell);
  engine.rootContext()->setContextProperty("urlLauncher", urls);
  auto* controls = new QtWindowControls(shell, &shell);
  // Only the desktop layout asks for the frame of the window buttons.
  if (shell.layout() == "desktop") controls->loadButtonsFrame();
  engine.rootContext()->setContextProperty("windowControls", controls);
  engine.rootContext()->setContextProperty("prompts", new QtPrompts(shell, *urls, &shell));
}

QtPrompts* desktopPrompts(QQmlEngine& engine) {
  // Gives null when the property is not set on this engine, so call register_desktop_types first;
  // the same holds for desktopWindowControls.
  return qobject_cast<QtPrompts*>(engine.rootContext()->contextProperty("prompts").value<QObject*>());
}

QtWindowControls* desktopWindowControls(QQmlEngine& engine) {
  return qobject_cast<QtWindowControls*>(engine.rootContext()->contextProperty("windowControls").value<QObject*>());
}

}  // namespace tavo::ui::settings
