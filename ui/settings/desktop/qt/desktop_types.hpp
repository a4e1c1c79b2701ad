#pragma once
// The desktop shell's objects inside App: "urlLauncher" (safe URL opening with its tips).
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ui/settings/desktop/dock_bar.hpp"
#include "ui/settings/desktop/prompts.hpp"
#include "ui/settings/desktop/url_launcher.hpp"
#include "ui/settings/desktop/window_controls.hpp"
#include "ui/settings/home_frame.hpp"
#include "ui/settings/screen_blocks.hpp"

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

// The edit mode of the home's live-traffic card (QML type `LiveTrafficEdit` of Tavo.Desktop).
class QtLiveTrafficEdit : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool editing READ editing NOTIFY changed)
  Q_PROPERTY(bool wiggling READ wiggling NOTIFY changed)
  Q_PROPERTY(bool badgeShown READ badgeShown NOTIFY changed)
  Q_PROPERTY(bool interactive READ interactive WRITE setInteractive NOTIFY changed)
  Q_PROPERTY(bool pointerMode READ pointerMode WRITE setPointerMode NOTIFY changed)
  Q_PROPERTY(bool hovered READ hovered WRITE setHovered NOTIFY changed)
  Q_PROPERTY(bool wiggleBlocked READ wiggleBlocked WRITE setWiggleBlocked NOTIFY changed)
 public:
  explicit QtLiveTrafficEdit(QObject* parent = nullptr) : QObject(parent) {}
  bool editing() const { return edit_.editing(); }
  bool wiggling() const { return edit_.wiggling(); }
  bool badgeShown() const { return edit_.badgeShown(); }
  bool interactive() const { return edit_.interactive(); }
  bool pointerMode() const { return edit_.pointerMode(); }
  bool hovered() const { return edit_.hovered(); }
  void setInteractive(bool v) { edit_.setInteractive(v); emit changed(); }
  void setPointerMode(bool v) { edit_.setPointerMode(v); emit changed(); }
  void setHovered(bool v) { edit_.setHovered(v); emit changed(); }
  bool wiggleBlocked() const { return edit_.wiggleBlocked(); }
  void setWiggleBlocked(bool v) { edit_.setWiggleBlocked(v); emit changed(); }
  Q_INVOKABLE bool pressGesture() { const bool r = edit_.pressGesture(); emit changed(); return r; }
  Q_INVOKABLE bool tapCard() { const bool r = edit_.tapCard(); emit changed(); return r; }
  Q_INVOKABLE void tapOutside() { edit_.tapOutside(); emit changed(); }
  Q_INVOKABLE bool back() { const bool r = edit_.back(); emit changed(); return r; }
  Q_INVOKABLE void removePressed() { edit_.removePressed(); emit changed(); }
  Q_INVOKABLE double wiggleAngleDegrees(double v) const {
    return LiveTrafficCardEdit::wiggleAngle(v) * 57.29577951308232;
  }
 signals:
  void changed();

 private:
  LiveTrafficCardEdit edit_;
};

// The confirmation sheet's state (QML type `ConfirmSheetState` of Tavo.Desktop): a primary
// press asks the sheet's owner for the confirm action with a token (`confirmRequested`); the
// owner answers `finish(token, error)`, an empty error for success. One confirm at a time.
class QtConfirmSheet : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY changed)
 public:
  explicit QtConfirmSheet(QObject* parent = nullptr);
  bool busy() const { return state_.busy(); }
  bool shown() const { return shown_; }
  void setShown(bool v) { shown_ = v; emit changed(); }
  Q_INVOKABLE bool pressPrimary();
  Q_INVOKABLE void finish(int token, const QString& error);
 signals:
  void changed();
  void confirmRequested(int token);
  void failed(const QString& error);

 private:
  ConfirmSheetState state_;
  bool shown_ = true;
  int nextToken_ = 0;
  std::map<int, std::function<void(std::optional<std::string>)>> pending_;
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
  // The tab of a location of the main tabs (0 home, 1 invites, 2 settings), −1 for other pages.
  Q_INVOKABLE int mainTabIndex(const QString& location) const;
  // A back request on the main tabs: true when it was taken (another tab returned to home).
  Q_INVOKABLE bool tabBack(const QString& location);
  // A back request on the home page: "pop" (the route may go), "body" (the home body takes it
  // with a back step of its own) or "panel" (the home sheet goes back to its stored extent).
  Q_INVOKABLE QString homeBack(bool panelFlag, bool bodyHasOwnBackAction) const;
  // Where a dock selection of a tab goes: the branch's last location, or its first route.
  // The shell's current location with its query, kept for its tab.
  Q_INVOKABLE void rememberLocation();
  Q_INVOKABLE QString tabTarget(int index) const { return QString::fromStdString(branches_.target(index)); }
  Q_INVOKABLE QStringList titleBarActions(const QString& sizeClass, bool sidebarHidden) const;
  // The sidebar's width at a size class ("narrow", "standard", "wide"), with its outer margin:
  // compact beside the window's buttons at the standard size, 230 otherwise.
  Q_INVOKABLE double sidebarWidth(const QString& sizeClass) const;
  // Where the main tabs' dock sits ({floating, left, bottom, width}) beside the window's vertical
  // button bar (windowScope.verticalBarInset, null for none) and above the bottom inset.
  Q_INVOKABLE QVariantMap dockPlacement(const QVariant& barInset, double bottomInset) const;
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
  TabBranchMemory branches_;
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
  // The app dialog's confirm press: its action runs; `actionEnded(id)` follows once it ended.
  Q_INVOKABLE void confirmAction(int id) { broker_.confirmAction(id); }
  // A confirmation dialog from QML; `confirmed(id)` or `declined(id)` follow with the token.
  Q_INVOKABLE void confirm(const QString& token, const QString& confirmKey, const QString& titleKey,
                           const QString& messageKey, bool destructive);
  // A page's own confirmation, its texts translated: {title, message, confirmLabel, icon,
  // destructive, focusOnConfirm}. Returns its id; `answered(id, confirmed)` follows once (at
  // once, false, without a root view).
  Q_INVOKABLE int ask(const QVariantMap& request);
  // The asking page went away: its confirmation is dropped and closed when shown.
  Q_INVOKABLE void withdraw(int id) { broker_.withdraw(id); }
 signals:
  void showDialog(int id, const QString& kind, const QString& title, const QString& message, const QString& confirmLabel,
                  bool destructive, bool focusConfirm, const QString& icon, const QString& image,
                  const QString& cancelLabel, bool showCancel);
  void answered(int id, bool confirmed);
  void closeDialog();
  void actionEnded(int id);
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
