#pragma once
// The "homeSheet" object of the phone home: the draggable sheet's size and progress values,
// its quick strip (status line, quick applications or region shortcuts, the carousel's pull),
// the apps page's rows and the lane tabs' pages. The sheet's and the carousel's decisions are
// made by their Qt-free states; this object feeds them the view's gestures and runs the
// animations they ask for. While the sheet is shown it is the home page state's panel, which
// plays the first-launch animation once (the sheet rises to 0.6, then settles back).
#include <QObject>
#include <QString>
#include <QVariantAnimation>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <vector>

#include "ui/home/home_state.hpp"
#include "ui/home/page/home_sheet.hpp"
#include "ui/home/page/mode_popup.hpp"
#include "ui/home/page/sheet_gestures.hpp"
#include "ui/home/page/quick_strip.hpp"
#include "ui/home/page/shortcut_carousel.hpp"
#include "ui/shell/providers.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}

class HomeSheetModel : public QObject, private home::HomeSheetPort, private home::CarouselView,
                       private home::HomePanelView {
  Q_OBJECT
  Q_PROPERTY(bool laidOut READ laidOut NOTIFY sheetChanged)
  Q_PROPERTY(bool layoutA READ layoutA NOTIFY sheetChanged)
  Q_PROPERTY(double sheetHeight READ sheetHeight NOTIFY sheetChanged)
  Q_PROPERTY(double minHeight READ minHeight NOTIFY sheetChanged)
  Q_PROPERTY(double midHeight READ midHeight NOTIFY sheetChanged)
  Q_PROPERTY(double maxHeight READ maxHeight NOTIFY sheetChanged)
  Q_PROPERTY(double open READ open NOTIFY sheetChanged)
  Q_PROPERTY(double aboveMid READ aboveMid NOTIFY sheetChanged)
  Q_PROPERTY(double reveal READ reveal NOTIFY sheetChanged)
  Q_PROPERTY(double headerFraction READ headerFraction NOTIFY sheetChanged)
  Q_PROPERTY(double backgroundLift READ backgroundLift NOTIFY sheetChanged)
  Q_PROPERTY(bool bodyInteractive READ bodyInteractive NOTIFY sheetChanged)
  // "collapsed", "middle", "open" or "moving".
  Q_PROPERTY(QString stop READ stop NOTIFY sheetChanged)
  Q_PROPERTY(QString stripText READ stripText NOTIFY stripChanged)
  Q_PROPERTY(bool appsMode READ appsMode NOTIFY stripChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY stripChanged)
  Q_PROPERTY(QVariantList stripItems READ stripItems NOTIFY stripChanged)
  Q_PROPERTY(QString carouselKey READ carouselKey NOTIFY stripChanged)
  Q_PROPERTY(double pullProgress READ pullProgress NOTIFY pullChanged)
  Q_PROPERTY(bool pullActive READ pullActive NOTIFY pullChanged)
  Q_PROPERTY(QVariantList appRows READ appRows NOTIFY stripChanged)
  Q_PROPERTY(bool pausedNote READ pausedNote NOTIFY stripChanged)
  Q_PROPERTY(bool globalBody READ globalBody NOTIFY stripChanged)
  Q_PROPERTY(bool showTabs READ showTabs NOTIFY stripChanged)
  Q_PROPERTY(int effectivePage READ effectivePage NOTIFY stripChanged)
  // Stop ticks given so far (the vibration has no effect on this platform).
  Q_PROPERTY(int hapticTicks READ hapticTicks NOTIFY hapticTick)
  // The handle's slide-up guide until the sheet was first used: shown, and its marks' opacity.
  Q_PROPERTY(bool guideShown READ guideShown NOTIFY sheetChanged)
  Q_PROPERTY(double guideOpacity READ guideOpacity NOTIFY sheetChanged)
  // The home UI state's panel flag: the sheet stands above its threshold (the middle stop in
  // layout B, the collapsed one in layout A).
  Q_PROPERTY(bool panelFlag READ panelFlag NOTIFY panelFlagChanged)
  // The first-launch animation has ended (or was never due) on the shown sheet.
  Q_PROPERTY(bool firstAnimationDone READ firstAnimationDone NOTIFY onboardingCheckRequested)

 public:
  HomeSheetModel(AppShell& shell, bridges::AppBridges& bridges, home::RuntimeScheduler& sched, QObject* parent = nullptr);
  ~HomeSheetModel() override;

  bool laidOut() const { return sheet_ && sheet_->laidOut(); }
  bool layoutA() const { return sheet_ && sheet_->sheetLayout() == home::HomeSheetLayout::a; }
  double sheetHeight() const { return sheet_ ? sheet_->sizePoints() : 0; }
  double minHeight() const { return sheet_ ? sheet_->stops().min * sheet_->height() : 0; }
  double midHeight() const { return sheet_ ? sheet_->stops().mid * sheet_->height() : 0; }
  double maxHeight() const { return sheet_ ? sheet_->stops().max * sheet_->height() : 0; }
  double open() const { return sheet_ ? sheet_->progress().open : 0; }
  double aboveMid() const { return sheet_ ? sheet_->progress().aboveMid : 0; }
  double reveal() const { return sheet_ ? sheet_->progress().reveal : 0; }
  double headerFraction() const { return sheet_ ? sheet_->headerFraction() : 0; }
  double backgroundLift() const { return sheet_ ? sheet_->backgroundLift() : 0; }
  bool bodyInteractive() const { return sheet_ && sheet_->bodyInteractive(); }
  QString stop() const;
  QString stripText() const { return QString::fromStdString(header_.text); }
  bool appsMode() const { return header_.appsMode; }
  bool connected() const;
  QVariantList stripItems() const { return stripItems_; }
  QString carouselKey() const { return QString::fromStdString(home::carouselKey(header_)); }
  double pullProgress() const { return carousel_->pullProgress(); }
  bool pullActive() const { return carousel_->pullActive(); }
  QVariantList appRows() const { return appRows_; }
  bool pausedNote() const { return pausedNote_; }
  bool globalBody() const;
  bool showTabs() const { return pages_.showTabs; }
  int effectivePage() const { return pages_.effectivePage; }
  int hapticTicks() const { return hapticTicks_; }
  bool guideShown() const;
  double guideOpacity() const;
  bool panelFlag() const;

  // The page shows the sheet (or no longer does: its reports go back to false).
  Q_INVOKABLE void attach();
  Q_INVOKABLE void detach();
  // Every layout: available height and the safe insets.
  Q_INVOKABLE void setGeometry(double height, double topInset, double bottomInset);
  Q_INVOKABLE void dragStart();
  Q_INVOKABLE void dragUpdate(double dy);
  Q_INVOKABLE void dragEnd(double velocityDown);
  Q_INVOKABLE void tapHandle();
  // The sheet was used (a tap on its handle or a drag): the slide-up guide ends for good.
  Q_INVOKABLE void markGuideSeen();
  Q_INVOKABLE void tapHeaderStrip();
  Q_INVOKABLE void expand();
  Q_INVOKABLE bool raised() const;
  // The sheet is on its way to a size it was sent to (not dragged, not standing).
  Q_INVOKABLE bool moving() const;
  // The lane panel's close action (its header, its close control): the raised sheet goes back to
  // the rest size that applies.
  Q_INVOKABLE void closeLanePanel();
  // Back to the stored extent (the home page's back guard).
  Q_INVOKABLE void syncExtent();
  Q_INVOKABLE void bodyScrollStart();
  Q_INVOKABLE void bodyScrollEnd();
  // The lane tabs: a tab tap or a swipe settled on a page.
  Q_INVOKABLE void pageChanged(int index);
  // The carousel's gestures and its position.
  Q_INVOKABLE void carouselDragStart();
  Q_INVOKABLE void carouselScroll(double pixels, double maxExtent);
  Q_INVOKABLE void carouselScrollEnd();
  Q_INVOKABLE void carouselPointerDown(bool scrolling);
  Q_INVOKABLE void carouselPointerUp();
  Q_INVOKABLE void carouselPointerCancel();
  Q_INVOKABLE bool carouselTap(bool scrolling);
  Q_INVOKABLE void carouselPosition(bool hasPosition, double offset, bool returning);
  // Every pointer over the sheet (seen, not taken): the stop ticks and the snap on release.
  // innerOffset: the body list's offset at release (hasInner false without a list).
  Q_INVOKABLE void sheetPointerDown(int pointer);
  Q_INVOKABLE void sheetPointerUp(int pointer, bool hasInner, double innerOffset);
  Q_INVOKABLE void sheetPointerCancel(int pointer);
  // A pointer went down anywhere on the home page: a first-launch animation that has not begun
  // to raise the sheet no longer does (the user is already at the page).
  Q_INVOKABLE void pagePointerDown();
  // The mode pop-up: its place ({width, left, top}) for the style ("floating" or "opaque"),
  // the screen width and the anchor (x; its vertical centre for floating, its bottom for
  // opaque); one opening at a time, whose first selection is its answer.
  Q_INVOKABLE QVariantMap modePopupPlacement(const QString& style, double screenWidth, double anchorX,
                                             double anchorY) const;
  Q_INVOKABLE void modePopupOpened();
  Q_INVOKABLE bool modePopupSelect(const QString& mode);
  Q_INVOKABLE void modePopupDismissed();

 signals:
  void sheetChanged();
  void stripChanged();
  void pullChanged();
  void unfocusRequested();
  void carouselToStart(bool animated);
  void hapticTick();
  void panelFlagChanged();
  // The page state asks for the application-library onboarding check (its router moved, the
  // first-launch animation ended).
  void onboardingCheckRequested(bool refreshCatalog);

 private:
  void rebuildStrip();
  bool guideSeen() const;
  // HomeSheetPort
  bool foreground() override;
  void unfocus() override { emit unfocusRequested(); }
  void reportAboveThreshold(bool v) override;
  void reportAtTop(bool v) override;
  void reportInteracting(bool v) override;
  void toggleHeaderFlag() override;
  bool storedCollapsed() override;
  bool saveCollapsed(bool collapsed) override;
  void animate(double from, double to, int durationMs, home::Cubic curve, std::function<void()> done) override;
  void stopAnimation() override;
  void changed() override;
  void updateGestureStops();
  // CarouselView
  bool hasPosition() override { return carouselHasPosition_; }
  double offset() override { return carouselOffset_; }
  void jumpToStart() override { emit carouselToStart(false); }
  void animateToStart(int) override { emit carouselToStart(true); }
  bool returnAnimating() override { return carouselReturning_; }
  void haptic() override {}
  bool reduceMotion() override { return false; }
  void indicatorChanged() override { emit pullChanged(); }
  // HomePanelView: the sheet as the home page state's panel.
  bool attached() const override { return sheet_ && sheet_->laidOut(); }
  double currentSize() const override { return sheet_->size(); }
  double minSize() const override { return sheet_->stops().min; }
  double middleSize() const override { return sheet_->stops().mid; }
  double maxSize() const override { return sheet_->stops().max; }
  void animateTo(double size, int durationMs, home::Cubic curve, std::function<void()> done) override;
  void raiseTo(double size, std::function<void()> done) override;
  class PageHost;

  AppShell& shell_;
  bridges::AppBridges& bridges_;
  home::RuntimeScheduler& sched_;
  std::unique_ptr<home::HomeSheet> sheet_;
  std::unique_ptr<home::ShortcutCarousel> carousel_;
  home::ModePopupChoice modeChoice_;
  std::unique_ptr<home::SheetStopHaptics> haptics_;
  std::unique_ptr<home::SheetSnapOnRelease> snap_;
  std::optional<double> innerOffset_;
  int hapticTicks_ = 0;
  bool panelFlag_ = false;
  QVariantAnimation animation_;
  std::function<void()> animationDone_;
  home::QuickStripHeader header_;
  home::LanePages pages_;
  QVariantList stripItems_, appRows_;
  bool pausedNote_ = false;
  bool appsPageSelected_ = false;  // the home layout scope's page choice, for the App's life
  bool carouselHasPosition_ = false, carouselReturning_ = false;
  double carouselOffset_ = 0;
  int attached_ = 0;
  std::vector<Subscription> subs_;
  // The shown home page's state and what it reaches of the page, from the first attach to the
  // last detach.
  std::unique_ptr<PageHost> pageHost_;
  std::shared_ptr<home::HomePageState> pageState_;

 public:
  bool firstAnimationDone() const { return pageState_ && pageState_->firstHomeAnimationDone(); }
};

// Makes the "homeSheet" object for QML. Call once, after register_home_types.
void register_home_sheet(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine);

}  // namespace tavo::ui
