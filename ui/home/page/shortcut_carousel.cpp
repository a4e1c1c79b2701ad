/*
 * Drives a strip through drags, pulls past its end, item taps and an idle return to the start. A
 * pull goes from idle through pulling, committed and fading to opened; only pulling follows the
 * finger, and one shared step timer runs the two timed stages after it. Touches cancel the return
 * timer and releases start it again, while the drag flag holds taps and returns off.
 */
#include "ui/home/page/shortcut_carousel.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::ui::home {

ShortcutCarousel::ShortcutCarousel(RuntimeScheduler& sched, CarouselView& view, std::function<void()> onOpen)
    : sched_(sched),
      view_(view),
      onOpen_(std::move(onOpen)),
      alive_(std::make_shared<bool>(true)),
      returnTimer_(sched),
      step_(sched) {}

// A callback queued by setContentKey may run after this object is gone; it holds its own share of
// the flag and sees false.
ShortcutCarousel::~ShortcutCarousel() { *alive_ = false; }

void ShortcutCarousel::set(Pull p, double progress, bool active) {
  const bool differs = p != pull_ || progress != progress_ || active != active_;
  pull_ = p;
  progress_ = progress;
  active_ = active;
  if (differs) view_.indicatorChanged();
}

void ShortcutCarousel::reset() {
  step_.cancel();
  set(Pull::idle, 0, false);
}

void ShortcutCarousel::dragStart() {
  returnTimer_.cancel();
  // Also cancels the hold or fade of an earlier pull, so its callback can't open the sheet during
  // this drag.
  reset();
  set(Pull::pulling, 0, false);
  dragging_ = true;
}

void ShortcutCarousel::dragScroll(double pixels, double maxExtent) {
  if (pull_ != Pull::pulling) return;
  lastDragMs_ = sched_.monotonicMs();
  // Offsets short of the end clamp to 0; 16 past it gives 16 / 64 = 0.25. At 64 the pull commits,
  // and the state check above ignores later scrolls.
  const double d = std::clamp(pixels - maxExtent, 0.0, kPullDistance);
  set(Pull::pulling, d / kPullDistance, true);
  if (d >= kPullDistance) commit();
}

void ShortcutCarousel::commit() {
  set(Pull::committed, 1, true);
  returnTimer_.cancel();
  view_.haptic();
  step_.start(kCommitHoldMs, [this] {
    if (pull_ != Pull::committed) return;
    set(Pull::fading, 1, false);
    step_.start(view_.reduceMotion() ? 0 : kFadeMs, [this] {
      if (pull_ != Pull::fading) return;
      set(Pull::opened, 0, false);
      dragging_ = false;
      // Holds taps off until the next pointerDown.
      tapsBlocked_ = true;
      lastDragMs_ = sched_.monotonicMs();
      view_.jumpToStart();
      if (onOpen_) onOpen_();
    });
  });
}

void ShortcutCarousel::scrollEnd() {
  if (dragging_) {
    lastDragMs_ = sched_.monotonicMs();
    dragging_ = false;
    if (pull_ == Pull::pulling) reset();
  }
  if (!view_.returnAnimating()) scheduleReturn();
}

void ShortcutCarousel::pointerDown(bool scrollingNow) {
  returnTimer_.cancel();
  scrollingAtDown_ = scrollingNow;
  tapsBlocked_ = false;
}

void ShortcutCarousel::pointerUp() { scheduleReturn(); }

void ShortcutCarousel::pointerCancel() {
  dragging_ = false;
  reset();
  scheduleReturn();
}

bool ShortcutCarousel::tap(bool scrollingNow) {
  const std::int64_t now = sched_.monotonicMs();
  if (dragging_ || scrollingAtDown_ || scrollingNow || tapsBlocked_) return false;
  // Only an accepted tap moves lastTapMs_, so refused ones don't extend the 400 ms.
  if (now - lastDragMs_ < kTapAfterDragMs || now - lastTapMs_ < kTapRepeatMs) return false;
  lastTapMs_ = now;
  scheduleReturn();
  return true;
}

void ShortcutCarousel::scheduleReturn() {
  returnTimer_.cancel();
  if (pull_ == Pull::committed || pull_ == Pull::fading || pull_ == Pull::opened) return;
  returnTimer_.start(kReturnDelayMs, [this] { returnToStart(); });
}

void ShortcutCarousel::returnToStart() {
  if (!dragging_) reset();
  // With no position yet, or in mid-drag, tries again after another delay instead of giving up.
  if (!view_.hasPosition() || dragging_) {
    scheduleReturn();
    return;
  }
  if (std::abs(view_.offset()) < 0.5) return;
  if (view_.reduceMotion()) view_.jumpToStart();
  else view_.animateToStart(kReturnMs);
}

void ShortcutCarousel::setContentKey(const std::string& key, bool pulse) {
  // The first key is only stored: there is no older list to return from.
  if (!haveKey_) {
    haveKey_ = true;
    key_ = key;
    return;
  }
  if (key == key_) return;
  key_ = key;
  if (pulse) view_.haptic();
  sched_.afterFrame([this, alive = alive_] {
    if (!*alive) return;
    // The new list's return replaces a pending one; a return already under way goes on.
    returnTimer_.cancel();
    if (dragging_ || !view_.hasPosition() || std::abs(view_.offset()) < 0.5 || view_.returnAnimating()) return;
    if (view_.reduceMotion()) view_.jumpToStart();
    else view_.animateToStart(kReturnMs);
  });
}

}  // namespace tavo::ui::home
