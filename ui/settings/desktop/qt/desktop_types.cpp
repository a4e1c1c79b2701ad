#include "ui/settings/desktop/qt/desktop_types.hpp"

#include <QDesktopServices>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml>
#include <QUrl>

#include "ui/shell/app_shell.hpp"

namespace tavo::ui::settings {

namespace {
class DesktopUrlOpener : public UrlOpener {
 public:
  bool canOpen(const std::string& url) override {
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    return u.isValid() && !u.host().isEmpty();
  }
  bool open(const std::string& url) override { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }
};
}  // namespace

QtUrlLauncher::QtUrlLauncher(AppShell& shell, QObject* parent) : QObject(parent) {
  opener_ = std::make_unique<DesktopUrlOpener>();
  AppShell* sp = &shell;
  launcher_ = std::make_unique<UrlLauncher>(*opener_, [sp](const std::string& key, const std::string& url) {
    emit sp->toast(sp->tr(QString::fromStdString(key), {{"url", QString::fromStdString(url)}}), "info");
  });
}

QtUrlLauncher::~QtUrlLauncher() = default;

bool QtUrlLauncher::launchUrl(const QString& url) { return launcher_->launchUrlSafely(url.toStdString()); }

QtDockThumb::QtDockThumb(QObject* parent) : QObject(parent) {
  clock_.start();
  ticker_.setInterval(16);
  connect(&ticker_, &QTimer::timeout, this, [this] {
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
  spring_.animateTo(target, followFinger ? kFollowFinger : kRelease, static_cast<double>(clock_.elapsed()));
  if (!ticker_.isActive()) ticker_.start();
}

void QtDockThumb::jumpTo(double index) {
  spring_.jumpTo(index);
  ticker_.stop();
  emit changed();
}

void register_desktop_types(AppShell& shell, QQmlEngine& engine) {
  qmlRegisterType<QtDockThumb>("Tavo.Desktop", 1, 0, "DockThumb");
  engine.rootContext()->setContextProperty("urlLauncher", new QtUrlLauncher(shell, &shell));
}

}  // namespace tavo::ui::settings
