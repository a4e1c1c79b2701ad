/*
 * Backs the "homeSheet" object of QML: the sheet that slides over the phone home, its quick strip
 * and its shortcut carousel. Pointer, drag and scroll calls from QML go to sheet_, snap_, haptics_
 * and carousel_; sheet_ moves itself through animate(), whose values return to it by
 * animationStep(). The strip's contents take the other way: a VPN snapshot, a change of texts or a
 * page change runs rebuildStrip(), which refills the lists and emits stripChanged. The page state
 * exists only between the first attach() and the matching last detach(), while the sheet and its
 * helpers live as long as the model.
 */
#include "ui/home/qt/home_sheet_model.hpp"

#include <QEasingCurve>
#include <QPointF>
#include <QQmlContext>
#include <QQmlEngine>
#include <cmath>

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/home/home_state.hpp"
#include "ui/home/page/slide_up_guide.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui {

namespace {
const VpnSnapshot& snapshotOf(AppShell& shell) { return shell.container().read(vpnSnapshotStoreProvider)->state(); }
QString q(const std::string& s) { return QString::fromStdString(s); }
// Keeps three cases apart: true, false and no value. An empty optional becomes an invalid
// QVariant, which QML sees as undefined and not as false.
QVariant stateValue(const std::optional<bool>& s) { return s ? QVariant(*s) : QVariant(); }
}  // namespace

// What the home page state reaches of the phone home: the sheet as its panel, the router and
// the first-launch flag of the preferences. The page's start loads, its first frame's analytics
// flush and first-mark clearing, shortcuts, connect, the connection follow-up and the connect
// status refresh on a return to the front are the home page model's (with its connect
// controller and power switch), which every layout's home holds.
class HomeSheetModel::PageHost : public home::HomePageHost {
 public:
  explicit PageHost(HomeSheetModel& m) : m_(m) {}
  bool mounted() override { return m_.attached_ > 0; }
  // Above the home at the root: the confirmation sheet's dialog, shown or waiting its turn.
  bool rootCanPop() override { return m_.shell_.rootDialogOpen && m_.shell_.rootDialogOpen(); }
  // The pages pushed over the home.
  bool nearestCanPop() override { return m_.shell_.canPop(); }
  // Rebuilds the location with its query as one string: a path /home with the entries a=1 and b=2
  // gives /home?a=1&b=2. Without entries the path stays bare, as the separator is added per entry.
  std::string routerLocation() override {
    std::string location = m_.shell_.location().toStdString();
    char sep = '?';
    for (const auto& [k, v] : m_.shell_.query()) {
      location += sep + k + "=" + v;
      sep = '&';
    }
    return location;
  }
  // The model is the connection's context object, so Qt drops the connection when the model is
  // destroyed, even if the returned subscription is still held then.
  Subscription listenRouter(std::function<void()> changed) override {
    auto c = QObject::connect(&m_.shell_, &AppShell::locationChanged, &m_, [changed] { changed(); });
    return Subscription([c] { QObject::disconnect(c); });
  }
  home::HomePanelView* panel() override { return &m_; }
  void unfocus() override { emit m_.unfocusRequested(); }
  bool homeQuickSelectionCollapsed() override { return m_.storedCollapsed(); }
  bool needHomeFirstAnimation() override {
    return m_.shell_.container().read(m_.shell_.uiPrefsStoreProvider)->state().needHomeFirstAnimation;
  }
  // The check is not run here; the request leaves as a signal with its refresh flag unchanged.
  void scheduleAppLibraryOnboardingCheck(bool refreshCatalog) override {
    emit m_.onboardingCheckRequested(refreshCatalog);
  }
  void clearNeedHomeFirstAnimation() override {
    if (!m_.shell_.container().read(m_.shell_.uiPrefsStoreProvider)->setNeedHomeFirstAnimation(false))
      logWarn("[HomeSheet] the first-launch animation could not be stored as played");
  }

 private:
  HomeSheetModel& m_;
};

// The sheet is made first because the callbacks of the carousel, the animation and the snap helper
// all reach it. The helpers get lambdas instead of values, so each question is answered with the
// state at that moment.
HomeSheetModel::HomeSheetModel(AppShell& shell, bridges::AppBridges& bridges, home::RuntimeScheduler& sched,
                               QObject* parent)
    : QObject(parent), shell_(shell), bridges_(bridges), sched_(sched) {
  auto& c = shell_.container();
  sheet_ = std::make_unique<home::HomeSheet>(sched_, static_cast<home::HomeSheetPort&>(*this),
                                             c.read(shell_.uiPrefsStoreProvider)->state().homeQuickSelectionCollapsed);
  carousel_ = std::make_unique<home::ShortcutCarousel>(sched_, static_cast<home::CarouselView&>(*this),
                                                       [this] { sheet_->expand(); });
  QObject::connect(&animation_, &QVariantAnimation::valueChanged, this,
                   [this](const QVariant& v) { sheet_->animationStep(v.toDouble()); });
  QObject::connect(&animation_, &QVariantAnimation::finished, this, [this] {
    // The slot is emptied before the callback runs. A callback that starts the next animation can
    // then store its own done in animationDone_ without losing it when this one returns.
    if (auto done = std::exchange(animationDone_, nullptr)) done();
  });
  haptics_ = std::make_unique<home::SheetStopHaptics>(sched_, [this] {
    ++hapticTicks_;
    emit hapticTick();
  });
  snap_ = std::make_unique<home::SheetSnapOnRelease>(
      sched_, home::SheetSnapOnRelease::Sheet{
                  .attached = [this] { return sheet_ && sheet_->laidOut(); },
                  .size = [this] { return sheet_->size(); },
                  .height = [this] { return sheet_->height(); },
                  .innerOffset = [this] { return innerOffset_; },
                  .onSnap = [this](double t) { sheet_->rememberCollapsedFor(t); },
                  .animateTo = [this](double t) { sheet_->animateTo(t, home::SheetSnapOnRelease::kSnapMs); },
              });
  subs_.push_back(c.read(vpnSnapshotStoreProvider)->subscribe([this](const VpnSnapshot&) { rebuildStrip(); }));
  // The guide follows the stored flag (set back to false, it shows again).
  subs_.push_back(c.read(shell_.uiPrefsStoreProvider)->subscribe([this, seen = guideSeen()](const UiPrefsState& s) mutable {
    // The store reports changes of other preferences too. The lambda keeps its own copy of the
    // flag, so sheetChanged goes out only when the guide's flag itself flips, in either direction.
    if (s.haveShowHomeSlideUpGuide == seen) return;
    seen = s.haveShowHomeSlideUpGuide;
    emit sheetChanged();
  }));
  subs_.push_back(c.read(home::homeUiControllerProvider)->subscribe([this](const home::HomeUiState& s) {
    if (s.flag2 == panelFlag_) return;
    panelFlag_ = s.flag2;
    emit panelFlagChanged();
  }));
  // Takes the flag's present value without a signal; later changes are compared with it.
  panelFlag_ = c.read(home::homeUiControllerProvider)->state().flag2;
  QObject::connect(&shell_, &AppShell::textsChanged, this, [this] { rebuildStrip(); });
  rebuildStrip();
}

// The order matters: the page state works on the host, so it is disposed and released before it.
// The subscriptions go before the helpers that their callbacks use, and sheet_ goes last because
// the snap and carousel callbacks point to it.
HomeSheetModel::~HomeSheetModel() {
  if (pageState_) pageState_->dispose();
  pageState_.reset();
  pageHost_.reset();
  animation_.stop();
  animationDone_ = nullptr;
  subs_.clear();
  snap_.reset();
  haptics_.reset();
  carousel_.reset();
  sheet_.reset();
}

// Names the stop at which the sheet rests, with a tolerance of 0.001 for rounding: with a middle
// stop of 0.6, a size of 0.6005 is "middle" and 0.602 is "moving". The middle counts only when it
// is separate from the other stops. Before the first layout there are no stops to compare, so the
// answer is "moving".
QString HomeSheetModel::stop() const {
  if (!sheet_ || !sheet_->laidOut()) return "moving";
  const auto& s = sheet_->stops();
  const double v = sheet_->size();
  if (std::abs(v - s.min) <= 0.001) return "collapsed";
  if (std::abs(v - s.max) <= 0.001) return "open";
  if (s.midSeparate() && std::abs(v - s.mid) <= 0.001) return "middle";
  return "moving";
}

bool HomeSheetModel::connected() const { return snapshotOf(shell_).connect.status == ConnectStatus::connected; }

void HomeSheetModel::changed() {
  // The new stops go in before the size, so the haptics judge the size against the layout it
  // belongs to.
  updateGestureStops();
  if (sheet_->laidOut()) haptics_->sizeChanged(true, sheet_->size());
  emit sheetChanged();
}

void HomeSheetModel::updateGestureStops() {
  const auto& s = sheet_->stops();
  // The haptics get only the middle and top stops, so the collapsed one is not among them; the
  // snap helper gets the resting stops as the sheet defines them.
  haptics_->setStops({s.mid, s.max});
  snap_->setStops(s.restingStops());
}

void HomeSheetModel::sheetPointerDown(int pointer) {
  const bool attached = sheet_->laidOut();
  haptics_->pointerDown(pointer, attached, sheet_->size());
  snap_->pointerDown(pointer);
}

void HomeSheetModel::sheetPointerUp(int pointer, bool hasInner, double innerOffset) {
  // Must be stored before snap_ hears of the release, as snap_ reads it through its innerOffset
  // callback. No inner list gives nullopt, which differs from a list standing at offset 0.
  innerOffset_ = hasInner ? std::optional<double>(innerOffset) : std::nullopt;
  haptics_->pointerUp(pointer);
  snap_->pointerUp(pointer);
}

void HomeSheetModel::pagePointerDown() {
  // Does nothing while the page is detached, as no page state exists then.
  if (pageState_) pageState_->cancelFirstHomeAnimation();
}

void HomeSheetModel::sheetPointerCancel(int pointer) {
  haptics_->pointerCancel(pointer);
  snap_->pointerCancel(pointer);
}

QVariantMap HomeSheetModel::modePopupPlacement(const QString& style, double screenWidth, double anchorX,
                                               double anchorY) const {
  // Any style other than "opaque" is treated as floating, an unknown or empty one included.
  const auto p = home::modePopupPlacement(
      style == QStringLiteral("opaque") ? home::ModePopupStyle::opaque : home::ModePopupStyle::floating, screenWidth,
      anchorX, anchorY);
  return {{"width", p.width}, {"left", p.left}, {"top", p.top}};
}

// Each opening starts with a fresh choice, so a selection or dismissal of the previous popup does
// not carry over.
void HomeSheetModel::modePopupOpened() { modeChoice_ = {}; }
bool HomeSheetModel::modePopupSelect(const QString& mode) { return modeChoice_.select(mode.toStdString()); }
void HomeSheetModel::modePopupDismissed() { modeChoice_.dismiss(); }

bool HomeSheetModel::globalBody() const { return snapshotOf(shell_).view.mode == VpnMode::global; }

// Derives all strip data from one snapshot and announces it with a single signal at the end, so
// QML is told only once the header, pages, items, rows and paused note match each other.
void HomeSheetModel::rebuildStrip() {
  const VpnSnapshot& s = snapshotOf(shell_);
  const home::TranslateFn tr = [this](const std::string& k) { return shell_.localisation().translate(k); };
  header_ = home::quickStripHeader(s, appsPageSelected_, tr);
  pages_ = home::lanePages(s.routing.effective, appsPageSelected_);
  stripItems_.clear();
  if (header_.appsMode) {
    for (const auto& a : home::quickAppItems(s)) {
      const auto look = home::appRouteTileLook(a.name, a.routeCode, a.locationLabel, a.active, tr);
      // Both kinds of tile carry kind, key, label, iconUrl, state and selected, so one delegate
      // can read either. Application tiles are never selected; their on or off sits in state,
      // which region tiles leave invalid.
      stripItems_ << QVariantMap{{"kind", "app"}, {"key", q(a.name)}, {"label", q(a.name)}, {"iconUrl", q(a.iconUrl)},
                                 {"state", stateValue(a.state)}, {"selected", false},
                                 {"accelerated", look.accelerated}, {"shortCode", q(look.shortCode)},
                                 {"accessibleName", q(look.accessibleName)}};
    }
  } else {
    for (const auto& i : home::shortcutItems(s, tr))
      stripItems_ << QVariantMap{{"kind", i.code == "intelligent" ? "auto" : "region"}, {"key", q(i.code)},
                                 {"label", q(i.label)}, {"iconUrl", QString()}, {"state", QVariant()},
                                 {"selected", i.selected}};
  }
  appRows_.clear();
  for (const auto& r : home::homeAppRows(s, tr))
    appRows_ << QVariantMap{{"name", q(r.name)}, {"iconUrl", q(r.iconUrl)}, {"routeLabel", q(r.routeLabel)},
                            {"state", stateValue(r.state)}};
  pausedNote_ = home::homeAppsPausedNote(s);
  carousel_->setContentKey(home::carouselKey(header_), !header_.appsMode);
  emit stripChanged();
}

void HomeSheetModel::attach() {
  // Counts the attached pages: only the step from 0 to 1 goes on. As the count is raised first,
  // mounted() already answers true while the page state is being created.
  if (attached_++ != 0) return;
  rebuildStrip();
  // The host must exist first, since the page state is created on a reference to it.
  pageHost_ = std::make_unique<PageHost>(*this);
  pageState_ = home::HomePageState::create(shell_.container(), *pageHost_);
}

void HomeSheetModel::detach() {
  // A detach too many is ignored, so the count cannot fall below zero. After two attaches the
  // first detach only lowers the count to 1, and the second one takes the page state down.
  if (attached_ > 0 && --attached_ == 0) {
    if (pageState_) pageState_->dispose();
    pageState_.reset();
    pageHost_.reset();
    animation_.stop();
    animationDone_ = nullptr;
    sheet_->resetReports();
  }
}

void HomeSheetModel::animateTo(double size, int durationMs, home::Cubic, std::function<void()> done) {
  // The sheet animates on its own curve; done follows once that time is over.
  if (!attached()) return done();
  sheet_->animateTo(size, durationMs);
  sched_.startTimer(durationMs, false, std::move(done));
}

void HomeSheetModel::raiseTo(double size, std::function<void()> done) {
  if (!attached()) return done();
  sheet_->animateTo(size, home::kPanelAnimationMs, std::move(done));
}

void HomeSheetModel::setGeometry(double height, double topInset, double bottomInset) {
  const auto& prefs = shell_.container().read(shell_.uiPrefsStoreProvider)->state();
  // Layout "A" only when this session's variant says so; "B" is the default.
  const auto layout = prefs.homeBottomMainAreaUiType == "A" ? home::HomeSheetLayout::a : home::HomeSheetLayout::b;
  // A height of zero or less is no usable layout; the sheet keeps the geometry it had.
  if (height <= 0) return;
  sheet_->layout(layout, height, topInset, bottomInset);
}

void HomeSheetModel::dragStart() {
  // Dragging or tapping the handle shows that the user knows the gesture, so both mark the guide
  // as seen before the sheet moves.
  markGuideSeen();
  sheet_->dragStart();
}
void HomeSheetModel::dragUpdate(double dy) { sheet_->dragUpdate(dy); }
void HomeSheetModel::dragEnd(double velocityDown) { sheet_->dragEnd(velocityDown); }
void HomeSheetModel::tapHandle() {
  markGuideSeen();
  sheet_->tapHandle();
}

bool HomeSheetModel::guideSeen() const {
  return shell_.container().read(shell_.uiPrefsStoreProvider)->state().haveShowHomeSlideUpGuide;
}
bool HomeSheetModel::guideShown() const { return home::slideUpGuideLook(guideSeen(), open()).guide; }
double HomeSheetModel::guideOpacity() const { return home::slideUpGuideLook(guideSeen(), open()).opacity; }

void HomeSheetModel::markGuideSeen() {
  auto& c = shell_.container();
  // A failed write is only logged; the drag or tap that led here goes on.
  if (!home::markSlideUpGuideSeen(*c.read(shell_.uiPrefsStoreProvider), *c.read(shell_.keyValueStoreProvider)))
    logWarn("[HomeSheet] the slide-up guide could not be stored as seen");
}
void HomeSheetModel::tapHeaderStrip() { sheet_->tapHeaderStrip(); }
void HomeSheetModel::expand() { sheet_->expand(); }
bool HomeSheetModel::raised() const { return sheet_ && sheet_->raised(); }
// Asks for a running animation's target, so it can differ from the "moving" of stop(), which
// judges the size alone.
bool HomeSheetModel::moving() const { return sheet_ && sheet_->animationTarget().has_value(); }
void HomeSheetModel::syncExtent() { sheet_->syncExtent(); }
void HomeSheetModel::closeLanePanel() { shell_.container().read(home::homeUiControllerProvider)->requestLowerSheet(); }
bool HomeSheetModel::panelFlag() const { return panelFlag_; }
void HomeSheetModel::bodyScrollStart() { sheet_->scrollStart(); }
void HomeSheetModel::bodyScrollEnd() { sheet_->scrollEnd(true); }

void HomeSheetModel::pageChanged(int index) {
  const auto choice = home::lanePageChoice(snapshotOf(shell_).routing.effective, appsPageSelected_, index);
  // An empty choice means that this index changes nothing, so focus and strip stay as they are.
  if (!choice) return;
  emit unfocusRequested();
  appsPageSelected_ = *choice;
  rebuildStrip();
}

void HomeSheetModel::carouselDragStart() { carousel_->dragStart(); }
void HomeSheetModel::carouselScroll(double pixels, double maxExtent) { carousel_->dragScroll(pixels, maxExtent); }
void HomeSheetModel::carouselScrollEnd() { carousel_->scrollEnd(); }
void HomeSheetModel::carouselPointerDown(bool scrolling) { carousel_->pointerDown(scrolling); }
void HomeSheetModel::carouselPointerUp() { carousel_->pointerUp(); }
void HomeSheetModel::carouselPointerCancel() { carousel_->pointerCancel(); }
bool HomeSheetModel::carouselTap(bool scrolling) { return carousel_->tap(scrolling); }
// Only stores the position reported from outside; it neither moves the carousel nor emits a
// signal.
void HomeSheetModel::carouselPosition(bool hasPosition, double offset, bool returning) {
  carouselHasPosition_ = hasPosition;
  carouselOffset_ = offset;
  carouselReturning_ = returning;
}

bool HomeSheetModel::foreground() {
  auto deps = shell_.container().read(home::runtimeDepsProvider);
  return !deps->appInBackground();
}

// The reports go into the shared home controller. The constructor's subscription to it compares
// flag2 alone, so a report that leaves flag2 as it was emits no panelFlagChanged.
void HomeSheetModel::reportAboveThreshold(bool v) {
  shell_.container().read(home::homeUiControllerProvider)->setSheetAboveThreshold(v);
}
void HomeSheetModel::reportAtTop(bool v) { shell_.container().read(home::homeUiControllerProvider)->setSheetAtTop(v); }
void HomeSheetModel::reportInteracting(bool v) {
  shell_.container().read(home::homeUiControllerProvider)->setPanelDragging(v);
}
void HomeSheetModel::toggleHeaderFlag() { shell_.container().read(home::homeUiControllerProvider)->toggleSheetFlag(); }

bool HomeSheetModel::storedCollapsed() {
  return shell_.container().read(shell_.uiPrefsStoreProvider)->state().homeQuickSelectionCollapsed;
}
bool HomeSheetModel::saveCollapsed(bool collapsed) {
  return shell_.container().read(shell_.uiPrefsStoreProvider)->setHomeQuickSelectionCollapsed(collapsed);
}

// Runs one animation at a time: a new one replaces the running one, whose done is dropped and
// never called. With from equal to to, done is called before this returns, so it must be callable.
void HomeSheetModel::animate(double from, double to, int durationMs, home::Cubic curve, std::function<void()> done) {
  animation_.stop();
  animationDone_ = nullptr;
  if (from == to) {
    done();
    return;
  }
  QEasingCurve easing(QEasingCurve::BezierSpline);
  // The curve gives the two control points; Qt starts the segment at (0, 0) and it ends at (1, 1).
  // From 0.3 to 0.8, an eased progress of 0.5 hands 0.55 to animationStep().
  easing.addCubicBezierSegment(QPointF(curve.a, curve.b), QPointF(curve.c, curve.d), QPointF(1, 1));
  animation_.setEasingCurve(easing);
  animation_.setDuration(durationMs);
  animation_.setStartValue(from);
  animation_.setEndValue(to);
  // Stored before the start, because an animation of zero duration can finish inside start().
  animationDone_ = std::move(done);
  animation_.start();
}

void HomeSheetModel::stopAnimation() {
  // Cleared before the stop, so no finish signalled while stopping can run the callback.
  animationDone_ = nullptr;
  animation_.stop();
}

void register_home_sheet(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine) {
  auto deps = shell.container().read(home::runtimeDepsProvider);
  // Owned by the engine: it goes before the shell it reads.
  auto* sheet = new HomeSheetModel(shell, bridges, *deps->scheduler, &engine);
  // A context property takes no ownership of the object, which is why the model has the engine as
  // its parent. The model also keeps a reference to the scheduler, which must outlive it.
  engine.rootContext()->setContextProperty("homeSheet", sheet);
}

}  // namespace tavo::ui
