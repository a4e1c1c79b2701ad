/*
 * Turns home screen requests into new store states and plays the one-time panel animation of a
 * shown home page. Requests are counters, so an observer detects one by comparing a state with the
 * one before; the page does this for the two sheet requests. create() subscribes the page to the
 * store and the router and queues the animation for the first frame. The animation then runs
 * through timers whose callbacks hold the page weakly, and skips, failures and timeouts also lead
 * to onFirstHomeAnimationDone().
 */
#include "ui/home/home_state.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "ui/shell/logger.hpp"

namespace tavo::ui::home {

namespace {

// Only logs; the caller goes on and must still end its own wait.
void reportToGuardedZone(const std::exception& e) { logError("[main] runZonedGuarded", e.what()); }

}  // namespace

std::uint64_t newViewHandle() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

// ---- home screen state ----

void HomeUiController::setBusy(bool v) {
  auto s = state().copy();
  s.busy = v;
  replace(std::move(s));
}
void HomeUiController::bumpRevision() {
  auto s = state().copy();
  ++s.revision;
  replace(std::move(s));
}
void HomeUiController::requestSearch() {
  auto s = state().copy();
  // Counting up makes two searches in a row two distinct states, which a flag left at true would
  // not.
  ++s.searchRequest;
  replace(std::move(s));
}
void HomeUiController::requestSelectorScroll() {
  auto s = state().copy();
  ++s.selectorScrollRequests;
  replace(std::move(s));
}
void HomeUiController::toggleConnection() {
  auto s = state().copy();
  ++s.connectToggle;
  replace(std::move(s));
}
void HomeUiController::requestConnect(std::optional<std::string> regionChoice) {
  auto s = state().copy();
  // Without a choice the stored region stays, but connectRequest still rises.
  if (regionChoice) s.regionChoice = std::move(regionChoice);
  ++s.connectRequest;
  replace(std::move(s));
}
void HomeUiController::requestLowerSheet() {
  auto s = state().copy();
  ++s.lowerSheetRequests;
  replace(std::move(s));
}
void HomeUiController::requestRestSheetOpen() {
  auto s = state().copy();
  ++s.restSheetRequests;
  replace(std::move(s));
}
void HomeUiController::setPanelDragging(bool v) {
  auto s = state().copy();
  s.panelDragging = v;
  replace(std::move(s));
}
// copy() itself drops both one-copy marks, so nothing else needs to be set.
void HomeUiController::clearFirstMark() { replace(state().copy()); }
void HomeUiController::setSheetAboveThreshold(bool v) {
  if (state().flag2 == v) return;
  auto s = state().copy();
  s.flag2 = v;
  replace(std::move(s));
}
void HomeUiController::setSheetAtTop(bool v) {
  if (state().flag3 == v) return;
  auto s = state().copy();
  s.flag3 = v;
  replace(std::move(s));
}
void HomeUiController::toggleSheetFlag() {
  auto s = state().copy();
  s.flag4 = !s.flag4;
  replace(std::move(s));
}
void HomeUiController::toggleRegionLabels() {
  auto s = state().copy();
  s.showRegionLabels = !s.showRegionLabels;
  replace(std::move(s));
}

const Provider<HomeUiController> homeUiControllerProvider{
    "homeUiControllerProvider", [](ProviderContainer&) { return std::make_shared<HomeUiController>(); }};

// ---- pending home shortcut ----

const Provider<PendingShortcut> pendingHomeShortcutProvider{
    "pendingHomeShortcutProvider",
    [](ProviderContainer&) { return std::make_shared<PendingShortcut>(std::nullopt); }};

std::optional<std::string> takePendingHomeShortcut(ProviderContainer& c) {
  auto p = c.read(pendingHomeShortcutProvider);
  // The value is copied before the store is cleared, so a second take returns nullopt.
  auto v = p->state();
  if (v) p->replace(std::nullopt);
  return v;
}

SwitchModeRequest newSwitchModeRequest(VpnMode mode) {
  return SwitchModeRequest{VpnCommandSource::homeB, mode, true, true};
}

// ---- home page state ----

HomePageState::HomePageState(ProviderContainer& c, HomePageHost& host)
    : fireworkViewKey(newViewHandle()),
      panelKey(newViewHandle()),
      container_(c),
      host_(host),
      deps_(c.read(runtimeDepsProvider)),
      controller_(c.read(homeUiControllerProvider)),
      seen_(controller_->state()) {}

HomePageState::~HomePageState() { dispose(); }

std::shared_ptr<HomePageState> HomePageState::create(ProviderContainer& c, HomePageHost& host) {
  // weak_from_this() gives a usable pointer only once a shared_ptr owns the object, so attach()
  // cannot run in the constructor.
  std::shared_ptr<HomePageState> self(new HomePageState(c, host));
  self->attach();
  return self;
}

void HomePageState::attach() {
  // The page's start loads, its pending home actions, its connect requests and the connection
  // follow-up are the home page model's, which every layout's home holds.
  std::weak_ptr<HomePageState> weak = weak_from_this();
  deps_->scheduler->afterFrame([weak] {
    if (auto self = weak.lock()) self->onFirstFrame();
  });
  controllerWatch_ = controller_->subscribe([weak](const HomeUiState& s) {
    if (auto self = weak.lock()) self->onControllerState(s);
  });
  router_ = host_.listenRouter([weak] {
    if (auto self = weak.lock()) self->onHomeLocationChanged();
  });
}

void HomePageState::dispose() {
  // Set first, so a callback that still reaches the living page returns without acting.
  disposed_ = true;
  router_.reset();
  controllerWatch_.reset();
}

void HomePageState::onFirstFrame() {
  if (disposed_) return;
  runFirstHomeAnimationStep();
}

void HomePageState::onControllerState(const HomeUiState& s) {
  if (disposed_) return;
  // seen_ moves on before any reaction, so a nested store change compares with the newest state.
  // It starts as the state at construction, so older requests are not replayed.
  const HomeUiState prev = std::exchange(seen_, s);
  if (s.lowerSheetRequests != prev.lowerSheetRequests) {
    if (auto* p = host_.panel(); p && p->attached()) {
      // With a rest size of 0.4, a sheet at 0.4005 stays and one at 0.402 is lowered.
      const double rest = host_.homeQuickSelectionCollapsed() ? p->minSize() : p->middleSize();
      // Raised: more than 0.001 above the rest size that applies.
      if (p->currentSize() > rest + 0.001) syncHomePanelExtent(*p);
    }
  }
  if (s.restSheetRequests != prev.restSheetRequests) {
    if (auto* p = host_.panel(); p && p->attached())
      p->animateTo(p->middleSize(), kPanelAnimationMs, kPanelCurve, [] {});
  }
}

void HomePageState::runFirstHomeAnimationStep() {
  auto ended = std::make_shared<bool>(false);
  std::weak_ptr<HomePageState> weak = weak_from_this();
  // Shared by the limit timer and the animation: the first to arrive ends the step, the other
  // finds ended already set.
  auto finish = [weak, ended] {
    if (std::exchange(*ended, true)) return;
    if (auto self = weak.lock()) self->onFirstHomeAnimationDone();
  };
  // Started before the animation, which may complete at once and then needs this id to cancel. The
  // planned course takes at most 600 + 700 + 600 + 300 = 2200 ms, inside the 3000 ms limit.
  const auto limit = deps_->scheduler->startTimer(kFirstAnimationLimitMs, false, finish);
  RuntimeScheduler* sched = deps_->scheduler.get();
  try {
    runFirstHomeAnimation([finish, sched, limit] {
      sched->cancelTimer(limit);
      finish();
    });
  } catch (const std::exception& e) {
    // The failure still ends the wait; the error itself goes to the guarded zone.
    reportToGuardedZone(e);
    sched->cancelTimer(limit);
    finish();
  }
}

void HomePageState::runFirstHomeAnimation(std::function<void()> completed) {
  if (!host_.needHomeFirstAnimation() || !host_.panel()) {
    completed();
    return;
  }
  // Cleared before the first pause, so the animation is not tried again even if a later check
  // calls it off.
  host_.clearNeedHomeFirstAnimation();
  std::weak_ptr<HomePageState> weak = weak_from_this();
  RuntimeScheduler* sched = deps_->scheduler.get();
  sched->startTimer(kFirstAnimationPauseMs, false, [weak, completed, sched] {
    auto self = weak.lock();
    if (!self) return completed();
    try {
      auto* panel = self->host_.panel();
      // Asked only after the pause, during which a touch or a route change may have cancelled the
      // animation.
      if (!panel || !self->isFirstHomeAnimationDue()) return completed();
      // The pause before the return counts from the raise's end (its frames may come slowly),
      // waited for at most kFirstAnimationRaiseLimitMs.
      auto raised = std::make_shared<bool>(false);
      auto pause = [weak, completed, sched, raised] {
        // The raise's end and raiseLimit both lead here; only the first starts the second pause.
        if (std::exchange(*raised, true)) return;
        sched->startTimer(kFirstAnimationPauseMs, false, [weak, completed] {
          auto s = weak.lock();
          if (!s) return completed();
          try {
            auto* p = s->host_.panel();
            // A sheet being dragged or already at a snap size is left alone, and completed follows
            // directly.
            if (p && !isPanelAtSnapSize(*p) && !s->controller_->state().panelDragging) {
              // The animation ends when the panel's resize ends.
              s->syncHomePanelExtent(*p, completed);
              return;
            }
          } catch (const std::exception& e) {
            reportToGuardedZone(e);
          }
          completed();
        });
      };
      // raiseTo() does not report back when another move takes the sheet over; this timer then
      // carries the sequence on.
      const auto raiseLimit = sched->startTimer(kFirstAnimationRaiseLimitMs, false, pause);
      try {
        panel->raiseTo(kFirstAnimationRaise, [sched, raiseLimit, pause] {
          sched->cancelTimer(raiseLimit);
          pause();
        });
      } catch (...) {
        // Otherwise pause would still run after the outer catch has already completed the step.
        sched->cancelTimer(raiseLimit);
        throw;
      }
    } catch (const std::exception& e) {
      reportToGuardedZone(e);
      completed();
    }
  });
}

void HomePageState::onFirstHomeAnimationDone() {
  if (disposed_) return;
  firstHomeAnimationDone_ = true;
  host_.scheduleAppLibraryOnboardingCheck(true);
}

bool HomePageState::isFirstHomeAnimationDue() {
  // Cancellation is lasting: returning to /home does not make the animation due again.
  if (disposed_ || !host_.mounted() || firstHomeAnimationCancelled_) return false;
  if (host_.routerLocation() != "/home") return false;
  if (host_.rootCanPop()) return false;
  if (host_.nearestCanPop()) return false;
  return true;
}

bool HomePageState::isPanelAtSnapSize(const HomePanelView& panel) {
  if (!panel.attached()) return true;
  const double c = panel.currentSize();
  for (double s : {panel.minSize(), panel.middleSize(), panel.maxSize()}) {
    const double d = std::fabs(c - s);
    // The extra 1e-12 absorbs rounding: 0.6 - 0.59 comes out slightly above 0.01 and still
    // matches.
    if (!std::isnan(d) && d <= 0.01 + 1e-12) return true;
  }
  return false;
}

void HomePageState::syncHomePanelExtent(HomePanelView& panel) { syncHomePanelExtent(panel, [] {}); }

void HomePageState::syncHomePanelExtent(HomePanelView& panel, std::function<void()> after) {
  double target = host_.homeQuickSelectionCollapsed() ? panel.minSize() : panel.middleSize();
  target = std::max(panel.minSize(), std::min(target, panel.maxSize()));
  std::weak_ptr<HomePageState> weak = weak_from_this();
  panel.animateTo(target, kPanelAnimationMs, kPanelCurve, [weak, after = std::move(after)] {
    auto self = weak.lock();
    // Unfocusing needs a live, mounted page; after() runs regardless, since the first animation
    // waits for it.
    if (self && !self->disposed_ && self->host_.mounted()) self->host_.unfocus();
    after();
  });
}

void HomePageState::onHomeLocationChanged() {
  if (disposed_) return;
  if (host_.routerLocation() != "/home") firstHomeAnimationCancelled_ = true;
  host_.scheduleAppLibraryOnboardingCheck(true);
}

}  // namespace tavo::ui::home
