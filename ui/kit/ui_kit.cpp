/*
 * Computes the layout numbers, colours and state changes behind the kit's views; drawing is left
 * to the views. The functions for sheets, latency dots and focus keep nothing between calls, while
 * the small classes hold state, and the animated ones are driven by the times passed to them. Work
 * that waits for a frame captures a weak pointer to alive_, so a callback arriving after its owner
 * is gone does nothing. A TabScrollController lends its positions to the SharedScrollController
 * while its tab is active, and dispose() undoes what it registered.
 */
#include "ui/kit/ui_kit.hpp"

#include <algorithm>
#include <cmath>

#include "ui/home/regions/region_codes.hpp"

namespace tavo::ui::kit {

DesktopLayout sizeClassFor(double windowWidth, bool desktopSidebarHidden) {
  // The narrow test comes first, so a hidden sidebar cannot make a 700-wide window wide. At 800
  // the sidebar decides: hidden gives wide, visible gives standard.
  if (windowWidth < 720) return DesktopLayout::narrow;
  if (desktopSidebarHidden || windowWidth >= 1040) return DesktopLayout::wide;
  return DesktopLayout::standard;
}

AdaptiveSheetForm adaptiveSheetFormFor(UiVariant variant, DesktopLayout sizeClass) {
  return variant == UiVariant::desktop && sizeClass != DesktopLayout::narrow
             ? AdaptiveSheetForm::dialog
             : AdaptiveSheetForm::bottomSheet;
}

DialogFormLayout dialogFormLayout(double windowHeight) {
  DialogFormLayout l;
  // The 80 equals the default insetVertical of 40 above and below: a window 600 high leaves 520.
  // Windows shorter than 80 give 0, not a negative height.
  l.scope.maxContentHeight = std::max(0.0, windowHeight - 80);
  return l;
}

BottomSheetLayout bottomSheetLayout(double windowWidth, double windowHeight, const WindowGeometry& geometry) {
  BottomSheetLayout l;
  if (windowWidth < 600) {
    l.floating = false;
    l.radiusTop = 36;
    l.radiusBottom = 0;
    l.marginLeft = l.marginRight = 0;
    l.marginTop = 12;
    l.marginBottom = 0;
  } else {
    l.floating = true;
    l.radiusTop = l.radiusBottom = 36;
    l.marginLeft = l.marginRight = l.marginTop = 12;
    l.marginBottom = 12;
  }
  if (activeVerticalDivision(geometry)) l.anchor = KitPoint{windowWidth, windowHeight};
  return l;
}

std::optional<WindowDivision> activeVerticalDivision(const WindowGeometry& g) {
  for (const auto& d : g.divisions) {
    // A square division does not count as vertical, because the comparison is strict.
    if (d.active && d.rect.height > d.rect.width) return d;
  }
  return std::nullopt;
}

// ---- tab-scoped scroll controllers ----

void SharedScrollController::attach(KitScrollPosition* p) {
  // One entry per position, so that a single detach removes it. Detaching one that is not here
  // changes nothing, which lets the tab controller detach without asking first.
  if (!isAttached(p)) positions_.push_back(p);
}
void SharedScrollController::detach(KitScrollPosition* p) {
  positions_.erase(std::remove(positions_.begin(), positions_.end(), p), positions_.end());
}
bool SharedScrollController::isAttached(const KitScrollPosition* p) const {
  return std::find(positions_.begin(), positions_.end(), p) != positions_.end();
}

TabScrollController::TabScrollController(std::string tabId, SharedScrollController* shared,
                                         home::RuntimeScheduler* frames)
    : tabId_(std::move(tabId)), shared_(shared), frames_(frames) {}

TabScrollController::~TabScrollController() { dispose(); }

bool TabScrollController::isAttached(const KitScrollPosition* p) const {
  return std::find(positions_.begin(), positions_.end(), p) != positions_.end();
}

void TabScrollController::attach(KitScrollPosition* p) {
  // A second attach must stop here: it would add another listener and overwrite the first id in
  // listenerIds_, leaving that listener impossible to remove.
  if (disposed_ || !p || isAttached(p)) return;
  positions_.push_back(p);
  listenerIds_[p] = p->addListener([this] { notify(); });
  // While the tab is inactive the position is kept in this controller alone; setActive(true) hands
  // it to the shared one later.
  if (active_ && shared_) shared_->attach(p);
}

void TabScrollController::detach(KitScrollPosition* p) {
  if (!isAttached(p)) return;
  positions_.erase(std::remove(positions_.begin(), positions_.end(), p), positions_.end());
  if (auto it = listenerIds_.find(p); it != listenerIds_.end()) {
    p->removeListener(it->second);
    listenerIds_.erase(it);
  }
  needsCheck_.erase(p);
  if (shared_) shared_->detach(p);
}

void TabScrollController::notify() {
  for (auto& l : listeners_) l();
}

void TabScrollController::setActive(bool active) {
  if (disposed_ || active == active_) return;
  active_ = active;
  for (auto* p : positions_) {
    if (!active) {
      // Released from the visible page: the shared controller stops following it, and its
      // range is checked when the tab comes back (it may have been left overscrolled).
      if (shared_) shared_->detach(p);
      needsCheck_.insert(p);
    } else {
      // Positions attached while the tab was inactive are not in needsCheck_, so the first
      // activation queues no range check for them.
      if (shared_) shared_->attach(p);
      if (needsCheck_.count(p) && frames_) {
        // The callback holds a raw this. Both dispose() and destruction release alive_, so the
        // expired() test has to come before any member is touched.
        std::weak_ptr<bool> alive = alive_;
        frames_->afterFrame([this, alive, p] {
          if (alive.expired()) return;
          checkTabOverscroll(p);
        });
      }
    }
  }
}

void TabScrollController::checkTabOverscroll(KitScrollPosition* p) {
  needsCheck_.erase(p);
  if (disposed_ || !active_ || !isAttached(p) || p->isScrolling()) return;
  const auto mn = p->minExtent(), mx = p->maxExtent(), off = p->offset();
  if (!mn || !mx || !off) return;
  const double t = p->tolerance();
  // With a range of 0 to 500 and a tolerance of 0.5, an offset of 500.4 is left alone, while 512
  // starts a ballistic move at zero velocity. Missing extents or a missing offset end the check
  // earlier.
  if (*off < *mn - t || *off > *mx + t) p->goBallistic(0.0);
}

void TabScrollController::dispose() {
  if (disposed_) return;
  // Must run before disposed_ is set, since setActive() returns at once on a disposed controller.
  // Positions still attached must be alive here, because their listeners are removed through them.
  setActive(false);
  disposed_ = true;
  for (auto& [p, id] : listenerIds_) p->removeListener(id);
  listenerIds_.clear();
  for (auto* p : positions_) if (shared_) shared_->detach(p);
  positions_.clear();
  needsCheck_.clear();
  listeners_.clear();
  alive_.reset();
}

void setActiveTab(TabScrollController& c, bool active) { c.setActive(active); }

// ---- small controls ----

void StatusPulseDot::setActive(bool active, std::int64_t nowMs) {
  // Repeating the current state must not restart the pulse, or the dot would jump back to full
  // opacity.
  if (active == active_) return;
  active_ = active;
  if (active) {
    // value 0 is full opacity; it runs to 1 (0.25) and back without end.
    anim_.reset();
    anim_.repeat(nowMs, true);
  } else {
    anim_.reset();  // stops at full opacity
  }
}

double StatusPulseDot::opacity(std::int64_t nowMs) {
  const double v = anim_.tick(nowMs);
  // Maps 0 to 1.0, 0.5 to 0.625 and 1 to 0.25.
  return 1.0 - 0.75 * v;
}

std::optional<Argb> StatusPulseDot::glowFor(Argb colour) {
  if (colour == kAccentGreen) return 0xCC16BD8C;
  return std::nullopt;
}

int latencyDotsLit(const std::optional<RegionSpeedResult>& r) {
  if (!r || r->status != ProxyRegionSpeedStatus::success || !r->latencyMs) return 0;
  const auto l = *r->latencyMs;
  // A latency of 250 or 400 lights two dots and 401 lights one, so a successful result with a
  // latency shows at least one.
  if (l < 250) return 3;
  if (l <= 400) return 2;
  return 1;
}

double latencyWaveMix(double v, int dot) {
  // Each dot owns a third of the wave and fades from full to nothing during it. fmod keeps the
  // sign of its dividend, hence the added 3. At v = 0.5, dot 0 gets 1.5 and is dark, dot 1 gets
  // 0.5 and is half mixed, and dot 2 gets -0.5, which becomes 2.5 and is dark.
  double m = std::fmod(3 * v - dot, 3.0);
  if (m < 0) m += 3.0;
  return m < 1.0 ? 1.0 - m : 0.0;
}

std::vector<Argb> latencyDotColours(const std::optional<RegionSpeedResult>& r, double waveValue) {
  std::vector<Argb> out(3, kMutedDot);
  if (r && r->status == ProxyRegionSpeedStatus::loading) {
    for (int i = 0; i < 3; ++i) out[i] = lerpColour(kMutedDot, kAccentGreen, latencyWaveMix(waveValue, i));
    return out;
  }
  const int lit = latencyDotsLit(r);
  for (int i = 0; i < lit; ++i) out[i] = kAccentGreen;
  return out;
}

bool tvAppTileDotLit(const std::optional<std::string>& storedRouteCode, bool connected) {
  return home::regions::isProxiedRegionCode(storedRouteCode.value_or("ready"), connected);
}

double breathingScaleAt(std::int64_t msSinceShown) {
  if (msSinceShown <= 0) return 1.0;
  const auto phase = msSinceShown % 2000;
  // A triangle wave over 2000 ms: 500 ms gives 0.5, 1000 ms gives 1, and 1500 ms gives 0.5 again
  // on the way down.
  const double t = phase < 1000 ? phase / 1000.0 : (2000 - phase) / 1000.0;
  return 1.0 + 0.05 * kEaseInOut.transform(t);
}

bool AttentionWobble::request(std::int64_t nowMs) {
  // A request during a running wobble returns false, so the caller gives no second haptic pulse
  // and the motion is not restarted.
  if (!canRun() || wobbling_) return false;
  wobbling_ = true;
  anim_.setValue(0.5);
  anim_.repeat(nowMs, true);
  // repeat() begins upward from the current value (0.5), as the mid-value start asks.
  return true;
}

void AttentionWobble::halt() {
  wobbling_ = false;
  anim_.setValue(0.5);
}

void AttentionWobble::setEnabled(bool enabled, std::int64_t) {
  // Enabling again does not resume a halted wobble; it takes a new request(). The same holds for
  // setMotionAllowed().
  enabled_ = enabled;
  if (!enabled) halt();
}

void AttentionWobble::setMotionAllowed(bool reduceMotionOff, bool tickerEnabled, std::int64_t) {
  motionAllowed_ = reduceMotionOff && tickerEnabled;
  if (!motionAllowed_) halt();
}

void AttentionWobble::interact(std::int64_t) {
  stopped_ = true;
  halt();
}

double AttentionWobble::angle(std::int64_t nowMs) {
  // At rest the value sits at 0.5; the curve is not symmetric about it, so rest is drawn
  // as no rotation explicitly.
  if (!wobbling_) return 0.0;
  const double v = anim_.tick(nowMs);
  // The eased value lies 0.5 either side of the middle at its extremes, so the rotation peaks at
  // 0.006 rad each way.
  return (kEaseInOutQuart.transform(v) - 0.5) * 0.012;
}

std::int64_t AnimatedVectorState::playDurationMs(std::int64_t assetDurationMicros) {
  // The division drops part milliseconds before the doubling: 1999 µs becomes 1 ms and then 2 ms,
  // not 4. Negative durations count as 0.
  const std::int64_t ms = std::max<std::int64_t>(0, assetDurationMicros) / 1000;
  return static_cast<std::int64_t>(std::llround(static_cast<double>(ms) / 0.5));
}

int AnimatedVectorState::frameAt(double progress, int inFrame, int outFrame) {
  if (outFrame <= inFrame) return inFrame;
  const int count = outFrame - inFrame;
  // NaN and infinities fall back to the first frame, as they must not reach the cast to int.
  const double p = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
  // For frames [10, 40), progress 0.5 gives 25. Progress 1 would give 40, which is outside the
  // range, so the min holds it at 39.
  return inFrame + std::min(count - 1, static_cast<int>(std::floor(p * count)));
}

std::optional<AnimatedVectorState::PlayRequest> AnimatedVectorState::requestPlay(PlayRequest r) {
  if (failed_) return std::nullopt;
  // Set even while the request waits for loading, so playing() is true before any frame moves. A
  // later request replaces the waiting one; after a failure, requests are refused until reload().
  playing_ = true;
  if (!loaded_) {
    pending_ = r;
    return std::nullopt;
  }
  return r;
}

void AnimatedVectorState::reload() {
  loaded_ = failed_ = false;
  durationMs_ = 0;
  // A run of the old file ends here, but a request still waiting for a load keeps the state at
  // playing.
  playing_ = pending_.has_value();
}

void AnimatedVectorState::stop() {
  playing_ = false;
  pending_.reset();
}

std::optional<AnimatedVectorState::PlayRequest> AnimatedVectorState::onLoaded(std::int64_t micros, bool fullSpeed) {
  durationMs_ = fullSpeed ? std::max<std::int64_t>(0, micros) / 1000 : playDurationMs(micros);
  loaded_ = true;
  // Taken out and cleared, so the request is handed over once. After stop() there is none to
  // return.
  auto p = pending_;
  pending_.reset();
  return p;
}

void AnimatedVectorState::onLoadFailed() {
  failed_ = true;
  playing_ = false;
  pending_.reset();
}

bool AnimatedVectorState::onRunEnded() {
  playing_ = false;
  return true;
}

void ImageFallbackState::setSource(const std::string& source) {
  if (source == source_) return;
  source_ = source;
  failed_ = false;
  recordPending_ = false;
  // Makes a failure queued for the previous source recognisable as stale.
  ++generation_;
}

void ImageFallbackState::onLoadError() {
  if (failed_ || recordPending_) return;
  recordPending_ = true;
  const auto gen = generation_;
  std::weak_ptr<bool> alive = alive_;
  frames_->afterFrame([this, alive, gen] {
    // A stale callback leaves recordPending_ alone: setSource() has already cleared it, and it may
    // now belong to an error of the new source.
    if (alive.expired() || gen != generation_) return;
    recordPending_ = false;
    // A failure while hidden is dropped, not kept. With recordPending_ already cleared, a later
    // error can be recorded.
    if (!shown_ || failed_) return;
    failed_ = true;
    if (onChanged) onChanged();
  });
}

NoticeToastTiming::NoticeToastTiming(Deps deps, int displaySeconds, bool foreground, bool reduceMotion)
    : d_(std::move(deps)), displayMs_(std::int64_t{std::max(0, displaySeconds)} * 1000),
      reduceMotion_(reduceMotion), remainingMs_(displayMs_) {
  if (!foreground) reasons_.insert("lifecycle");
}

NoticeToastTiming::~NoticeToastTiming() {
  if (d_.timer->active()) d_.timer->cancel();
}

void NoticeToastTiming::onSurroundings() {
  if (entranceStarted_) return;
  entranceStarted_ = true;
  d_.startEntrance();
}

void NoticeToastTiming::onEntranceCompleted() {
  if (!shown_ || dismissing_) return;
  entranceDone_ = true;
  startTimerIfAllowed();
}

void NoticeToastTiming::startTimerIfAllowed() {
  // Reached when the entrance completes and when the last pause reason goes, whichever comes later
  // starts the timer. It runs for remainingMs_, so time already shown is not repeated.
  if (!reasons_.empty() || dismissing_ || !entranceDone_ || displayMs_ <= 0) return;
  stopwatchStart_ = d_.clock->monotonicMs();
  stopwatchRunning_ = true;
  d_.timer->start(remainingMs_, [this] { dismiss(); });
}

void NoticeToastTiming::addPauseReason(const std::string& reason) {
  // Reasons form a set, so one added twice needs a single removal. A 4000 ms toast paused after
  // 1500 ms keeps 2500; a second reason subtracts nothing more because the stopwatch has stopped.
  if (!reasons_.insert(reason).second) return;
  if (d_.timer->active()) d_.timer->cancel();
  if (stopwatchRunning_) {
    stopwatchRunning_ = false;
    const auto elapsed = d_.clock->monotonicMs() - stopwatchStart_;
    remainingMs_ = std::max<std::int64_t>(0, remainingMs_ - elapsed);
  }
}

void NoticeToastTiming::removePauseReason(const std::string& reason) {
  if (reasons_.erase(reason) == 0) return;
  if (reasons_.empty()) startTimerIfAllowed();
}

void NoticeToastTiming::onLifecycle(bool resumed) {
  if (resumed) removePauseReason("lifecycle");
  else addPauseReason("lifecycle");
}

void NoticeToastTiming::dismiss() {
  if (dismissing_ || !shown_) return;
  // Set before anything else, so that neither a removed pause reason nor a late entrance can start
  // the timer again during the exit.
  dismissing_ = true;
  d_.timer->cancel();
  if (stopwatchRunning_) {
    stopwatchRunning_ = false;
    remainingMs_ = std::max<std::int64_t>(0, remainingMs_ - (d_.clock->monotonicMs() - stopwatchStart_));
  }
  d_.startExit();
}

void NoticeToastTiming::onExitFinished(bool cancelled) {
  // dismissing_ stays true after a cancelled exit, and a later uncancelled finish can still report
  // the dismissal, once.
  if (cancelled) return;
  if (!shown_ || dismissed_) return;
  dismissed_ = true;
  d_.onDismissed();
}

std::optional<KitRect> focusHighlightRect(const FocusSnapshot& s) {
  if (!s.enabled || !s.hasPrimaryFocus || !s.onScreen || s.isScope || !s.traditionalHighlight ||
      s.excludedByAncestor)
    return std::nullopt;
  // Sides are floored at 0 so that two negative ones cannot multiply into a positive area. On a
  // 1000 by 800 overlay, a box of 800 by 500 is exactly half and is still outlined; anything
  // larger is not.
  const double area = std::max(0.0, s.box.width()) * std::max(0.0, s.box.height());
  if (area > s.overlayWidth * s.overlayHeight / 2) return std::nullopt;
  return s.box;
}

}  // namespace tavo::ui::kit
