/*
 * Connects the VPN permission pages to the app: it fills VpnPermissionPages with callbacks into
 * the shell and gateway and forwards the QML calls to it. A request goes out through the gateway,
 * and the answer comes back through the callback stored there. The object also watches the
 * application state, so the pages hear of a return from elsewhere, such as a system dialog.
 */
#include "ui/settings/qt/vpn_permission_pages.hpp"

#include <QGuiApplication>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>

#include "ui/shell/app_shell.hpp"

namespace tavo::ui::settings {

// The stores are passed as borrowed pointers, so they must outlive pages_.
QtVpnPermission::QtVpnPermission(AppShell& shell, QObject* parent) : QObject(parent), shell_(shell) {
  AppShell* sp = &shell;
  VpnPermissionDeps d{
      .request =
          [this, sp](bool lock) {
            emit askingChanged();
            sp->gateway().requestVpnPermission(lock);
          },
      .setCallback =
          [this, sp](std::function<void(bool)> cb) {
            // The gateway may outlive this object: a late answer then reaches nobody.
            QPointer<QtVpnPermission> self(this);
            // The answer is handled before the signal goes out, so QML reads the state that
            // follows from it.
            sp->gateway().vpnPermissionCallback = [self, cb = std::move(cb)](bool granted) {
              if (!self) return;
              cb(granted);
              emit self->askingChanged();
            };
          },
      .uiPrefs = shell.container().read(shell.uiPrefsStoreProvider).get(),
      .vpnSettings = shell.container().read(shell.vpnSettingsStoreProvider).get(),
      .track =
          [sp](const std::string& name, const OrderedJson& params) {
            sp->container().read(sp->analyticsReporterProvider)->trackEvent(name, params);
          },
      .location = [sp] { return sp->location().toStdString(); },
      .query = [sp] { return sp->query(); },
      .go = [sp](const std::string& loc) { sp->go(QString::fromStdString(loc)); },
  };
  pages_ = std::make_unique<VpnPermissionPages>(std::move(d));
  // Without a QGuiApplication the cast gives null and returns to the foreground are not tracked.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // Returning to the foreground: active again after having been active and left (the first
    // activation at start is no return).
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
      // At start, active gives no return. Going inactive then sets left_, and the next active
      // calls onForeground() once. An inactive state before the first activation leaves left_
      // false.
      if (s != Qt::ApplicationActive) {
        left_ = everActive_;
        return;
      }
      const bool returning = everActive_ && left_;
      everActive_ = true;
      left_ = false;
      if (returning) pages_->onForeground();
    });
  }
}

QtVpnPermission::~QtVpnPermission() = default;

void QtVpnPermission::pageShown() { pages_->askOnShow(); }
void QtVpnPermission::retry() { pages_->retry(); }
void QtVpnPermission::skip() { pages_->skip(); }

// Gives QML three pieces of a translated step. splitStepText gets a lookup so it can translate
// further keys itself, and its result must hold at least three pieces.
QStringList QtVpnPermission::stepPieces(const QString& key) const {
  const auto text = shell_.localisation().translate(key.toStdString());
  const auto pieces = splitStepText(text, [this](const std::string& k) { return shell_.localisation().translate(k); });
  return {QString::fromStdString(pieces[0]), QString::fromStdString(pieces[1]), QString::fromStdString(pieces[2])};
}

void register_vpn_permission_pages(AppShell& shell, QQmlEngine& engine) {
  // The shell is the parent and deletes the object.
  engine.rootContext()->setContextProperty("vpnPermission", new QtVpnPermission(shell, &shell));
}

}  // namespace tavo::ui::settings
