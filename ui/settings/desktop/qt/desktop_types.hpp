#pragma once
// The desktop shell's objects inside App: "urlLauncher" (safe URL opening with its tips).
#include <QObject>
#include <QString>
#include <memory>

#include "ui/settings/desktop/url_launcher.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
}

namespace tavo::ui::settings {

class QtUrlLauncher : public QObject {
  Q_OBJECT
 public:
  QtUrlLauncher(AppShell& shell, QObject* parent = nullptr);
  ~QtUrlLauncher() override;
  // True when the address was opened; otherwise the user sees a tip with the address.
  Q_INVOKABLE bool launchUrl(const QString& url);

 private:
  std::unique_ptr<UrlOpener> opener_;
  std::unique_ptr<UrlLauncher> launcher_;
};

void register_desktop_types(AppShell& shell, QQmlEngine& engine);

}  // namespace tavo::ui::settings
