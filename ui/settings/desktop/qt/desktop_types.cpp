#include "ui/settings/desktop/qt/desktop_types.hpp"

#include <QDesktopServices>
#include <QQmlContext>
#include <QQmlEngine>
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

void register_desktop_types(AppShell& shell, QQmlEngine& engine) {
  engine.rootContext()->setContextProperty("urlLauncher", new QtUrlLauncher(shell, &shell));
}

}  // namespace tavo::ui::settings
