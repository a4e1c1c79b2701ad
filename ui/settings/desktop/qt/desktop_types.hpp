#pragma once
// The desktop shell's objects inside App: "urlLauncher" (safe URL opening with its tips).
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <memory>

#include "ui/settings/desktop/dock_bar.hpp"
#include "ui/settings/desktop/prompts.hpp"
#include "ui/settings/desktop/url_launcher.hpp"
#include "ui/settings/desktop/window_controls.hpp"

class QQuickWindow;
class QVariantAnimation;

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

// The frameless window's title bar and sidebar ("windowControls" in QML): the drawn close,
// minimise and maximise buttons, moving and resizing through the window manager, the sidebar
// toggle and the widening (animated, one at a time).
class QtWindowControls : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool maximized READ maximized NOTIFY windowStateChanged)
  // The rectangle of the window's own buttons {left, top, right, bottom} as the host reports it
  // ("windowButtonsFrame"); {19, 18, 73, 34} while it reports none.
  Q_PROPERTY(QVariantMap buttonsFrame READ buttonsFrame NOTIFY buttonsFrameChanged)
 public:
  QtWindowControls(AppShell& shell, QObject* parent = nullptr);
  QVariantMap buttonsFrame() const { return buttonsFrame_; }
  // Asks the host for the buttons' rectangle once.
  void loadButtonsFrame();
  ~QtWindowControls() override;
  void setWindow(QQuickWindow* w);
  bool maximized() const;
  // The item of the sidebar lit for a location (0 home, 1 invite, 2 settings).
  Q_INVOKABLE int sidebarIndex(const QString& location) const;
  Q_INVOKABLE QStringList titleBarActions(const QString& sizeClass, bool sidebarHidden) const;
  Q_INVOKABLE void toggleSidebar() { controls_.toggleDesktopSidebar(); }
  Q_INVOKABLE void expandWindow() { controls_.expandDesktopWindow(); }
  Q_INVOKABLE void startMove();
  // edges: Qt::Edges bits (1 top, 2 left, 4 right, 8 bottom).
  Q_INVOKABLE void startResize(int edges);
  Q_INVOKABLE void minimize();
  Q_INVOKABLE void toggleMaximize();
  // Closing hides the window while a tray icon can bring it back; otherwise App ends.
  Q_INVOKABLE void close();
  void setHideOnClose(bool v) { hideOnClose_ = v; }
 signals:
  void windowStateChanged();
  void buttonsFrameChanged();

 private:
  AppShell& shell_;
  QVariantMap buttonsFrame_{{"left", 19.0}, {"top", 18.0}, {"right", 73.0}, {"bottom", 34.0}};
  QQuickWindow* window_ = nullptr;
  QVariantAnimation* resizing_ = nullptr;
  DesktopWindowControls controls_;
  bool hideOnClose_ = false;
};

// The root view's dialogs ("prompts" in QML): the VPN-configuration prompt, the approval
// prompt and confirmation dialogs, shown one at a time.
class QtPrompts : public QObject {
  Q_OBJECT
 public:
  QtPrompts(AppShell& shell, QtUrlLauncher& urls, QObject* parent = nullptr);
  PromptBroker& broker() { return broker_; }
  // The root view is up: from now on requests are shown.
  void setRootMounted(bool v) { mounted_ = v; }
  Q_INVOKABLE void answer(int id, bool confirmed) { broker_.answer(id, confirmed); }
  // A confirmation dialog from QML; `confirmed(id)` or `declined(id)` follow with the token.
  Q_INVOKABLE void confirm(const QString& token, const QString& confirmKey, const QString& titleKey,
                           const QString& messageKey, bool destructive);
 signals:
  void showDialog(int id, const QString& kind, const QString& title, const QString& message, const QString& confirmLabel,
                  bool destructive, bool focusConfirm);
  void closeDialog();
  void confirmFinished(const QString& token, bool confirmed);

 private:
  bool mounted_ = false;
  PromptBroker broker_;
};

void register_desktop_types(AppShell& shell, QQmlEngine& engine);
QtPrompts* desktopPrompts(QQmlEngine& engine);
// The window controls of App's window, once the window exists.
QtWindowControls* desktopWindowControls(QQmlEngine& engine);

}  // namespace tavo::ui::settings
