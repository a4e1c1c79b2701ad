#pragma once
// The desktop shell's objects inside App: "urlLauncher" (safe URL opening with its tips).
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

#include "ui/settings/desktop/dock_bar.hpp"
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

// The glass dock bar's pill spring on a 16 ms ticker (QML type `DockThumb` of Tavo.Desktop).
class QtDockThumb : public QObject {
  Q_OBJECT
  Q_PROPERTY(double position READ position NOTIFY changed)
  Q_PROPERTY(double stretch READ stretch NOTIFY changed)
  Q_PROPERTY(int maxPosition READ maxPosition WRITE setMaxPosition NOTIFY changed)
 public:
  explicit QtDockThumb(QObject* parent = nullptr);
  double position() const { return spring_.position; }
  double stretch() const { return spring_.stretch; }
  int maxPosition() const { return spring_.maxPosition; }
  void setMaxPosition(int m);
  // followFinger: the pressed spring, else the release spring.
  Q_INVOKABLE void animateTo(double target, bool followFinger);
  Q_INVOKABLE void jumpTo(double index);
  Q_INVOKABLE double indexAt(double x, double width, int itemCount, bool rightToLeft) const {
    return dockIndexAt(x, width, itemCount, rightToLeft);
  }
 signals:
  void changed();

 private:
  DockThumbSpring spring_;
  QTimer ticker_;
  QElapsedTimer clock_;
};

void register_desktop_types(AppShell& shell, QQmlEngine& engine);

}  // namespace tavo::ui::settings
