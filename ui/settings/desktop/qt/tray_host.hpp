#pragma once
// The desktop tray on Linux: a QSystemTrayIcon (a StatusNotifierItem over D-Bus where a
// watcher runs, XEmbed otherwise) showing the tray controller's menu. Activating the icon
// freezes the window state and pops the menu up; where the panel shows the menu itself, the
// pop-up ends when the menu hides or after a timeout. Without any tray the application runs
// window-only (logged once).
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>

#include "ui/kit/qt/kit_bindings.hpp"
#include "ui/settings/desktop/tray_controller.hpp"

class QWindow;

namespace tavo::ui {
class AppShell;
}
namespace tavo::ui::bridges {
class AppBridges;
}

namespace tavo::ui::settings {

class QtTrayFacility : public QObject, public TrayFacility {
  Q_OBJECT
 public:
  explicit QtTrayFacility(QObject* parent = nullptr);
  ~QtTrayFacility() override;
  // Events go to the controller from here on.
  void setController(TrayController* c) { controller_ = c; }
  bool available() const { return icon_ != nullptr; }

  void setIcon(double alpha) override;
  void setMenu(const TrayMenu& menu) override;
  void popUp(std::function<void()> closed) override;
  void destroy() override;

  // The menu as the facility shows it (tests and the object tree).
  QMenu* menu() { return &menu_; }
  // A chosen item, by id first and then by key, through the submenus.
  void choose(std::int64_t id, const QString& key);

 private:
  void fill(QMenu& into, const std::vector<TrayMenuItem>& items);
  void finishPopUp();
  void resetCheckables();
  QPixmap pixmapFor(int alphaStep);

  TrayController* controller_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QMenu menu_;
  std::vector<std::unique_ptr<QMenu>> submenus_;
  struct Entry {
    QPointer<QAction> action;
    bool checked = false;
    std::string key;
  };
  std::map<std::int64_t, Entry> byId_;
  std::map<QString, std::int64_t> idByKey_;
  std::map<int, QPixmap> pixmaps_;  // by alpha step of 0.05
  int lastAlphaStep_ = -1;
  bool darkPanel_ = false;
  std::function<void()> closed_;
  bool shownByPanel_ = false;
  QTimer popUpTimeout_;
};

// The tray of App's desktop window: controller, facility and their wiring to the stores, the
// VPN actions and the window. Absent in the phone and TV layouts. The controller is the
// container's `trayControllerProvider` while the tray lives.
class DesktopTray {
 public:
  DesktopTray(AppShell& shell, bridges::AppBridges& bridges, QWindow* window);
  ~DesktopTray();
  TrayController* controller() { return controller_.get(); }
  QtTrayFacility* facility() { return facility_.get(); }

  Provider<TrayController> trayControllerProvider;

 private:
  AppShell& shell_;
  std::unique_ptr<kit::QtRuntimeScheduler> sched_;
  std::unique_ptr<QtTrayFacility> facility_;
  std::shared_ptr<TrayController> controller_;
  std::vector<Subscription> subs_;
};

}  // namespace tavo::ui::settings
