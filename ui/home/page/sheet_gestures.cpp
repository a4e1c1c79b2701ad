/*
 * Follows one pointer at a time on the sheet and turns its travel into haptic ticks and a snap on
 * release. Both classes note the sheet's size at pointer down and measure against it. Their
 * delayed work captures this, so it first checks through a weak pointer to alive_ that the object
 * still exists.
 */
#include "ui/home/page/sheet_gestures.hpp"

#include <cmath>

namespace tavo::ui::home {

SheetStopHaptics::SheetStopHaptics(RuntimeScheduler& sched, std::function<void()> tick)
    : sched_(sched), tick_(std::move(tick)) {}

SheetStopHaptics::~SheetStopHaptics() {
  *alive_ = false;
  sched_.cancelTimer(timer_);
}

void SheetStopHaptics::reset() {
  sched_.cancelTimer(std::exchange(timer_, 0));
  pointer_.reset();
  start_.reset();
  last_.reset();
  passed_.clear();
}

void SheetStopHaptics::pointerDown(int pointer, bool attached, double size) {
  // A second finger is ignored while the first is down.
  if (pointer_ || !attached) return;
  reset();
  pointer_ = pointer;
  start_ = last_ = size;
  // Stops already reached at the start are marked as passed. A stop at 0.5 counts as reached from
  // 0.498.
  for (std::size_t j = 0; j < stops_.size(); ++j)
    if (size >= stops_[j] - kReach) passed_.insert(j);
}

void SheetStopHaptics::sizeChanged(bool attached, double size) {
  if (!start_ || !attached) return;
  const bool grew = last_ && size > *last_;
  // Updated when the sheet shrinks too, so growth is measured against the previous size.
  last_ = size;
  if (!grew) return;
  bool added = false;
  for (std::size_t j = 0; j < stops_.size(); ++j) {
    if (*start_ < stops_[j] - kReach && size >= stops_[j] - kReach && passed_.insert(j).second) added = true;
  }
  // One size change that crosses two stops still gives a single tick.
  if (added && tick_) tick_();
}

void SheetStopHaptics::pointerUp(int pointer) {
  if (pointer_ != pointer) return;
  pointer_.reset();
  sched_.cancelTimer(timer_);
  // The start size is kept for 400 ms after the finger lifts, so a sheet that is still moving up
  // can tick.
  timer_ = sched_.startTimer(kResetMs, false, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    timer_ = 0;
    if (!pointer_) reset();
  });
}

void SheetStopHaptics::pointerCancel(int pointer) {
  if (pointer_ == pointer) reset();
}

SheetSnapOnRelease::SheetSnapOnRelease(RuntimeScheduler& sched, Sheet sheet) : sched_(sched), sheet_(std::move(sheet)) {}

SheetSnapOnRelease::~SheetSnapOnRelease() { *alive_ = false; }

void SheetSnapOnRelease::pointerDown(int pointer) {
  if (pointer_ || !sheet_.attached()) return;
  pointer_ = pointer;
  start_ = sheet_.size();
}

void SheetSnapOnRelease::pointerCancel(int pointer) {
  if (pointer_ != pointer) return;
  pointer_.reset();
  start_.reset();
}

std::optional<double> SheetSnapOnRelease::target(const std::vector<double>& stops, double start, double current,
                                                 double height, std::optional<double> innerOffset) {
  const auto px = [height](double fraction) { return fraction * height; };
  const double down = px(start - current);
  const double moved = std::abs(px(current - start));
  // Works in both directions, but only with three stops. At height 800 and a middle stop of 0.5, a
  // release at 0.52 is 16 points away and snaps to 0.5.
  if (stops.size() == 3 && moved > kMinMove && std::abs(px(current - stops[1])) <= kMiddleReach) return stops[1];
  if (down < kPullDown) return std::nullopt;
  // A scrolled inner list, or one without a scroll position, leaves the sheet where it is.
  if (!innerOffset || std::abs(*innerOffset) > 0.5) return std::nullopt;
  std::optional<double> at;
  // The stops ascend, so the last match is the nearest at or below. Pulled from 0.9 to 0.7 with
  // stops 0.2, 0.5 and 0.9, the sheet goes to 0.5.
  for (double s : stops)
    if (s <= current + 0.001) at = s;
  return at;
}

void SheetSnapOnRelease::pointerUp(int pointer) {
  if (pointer_ != pointer || !start_) return;
  const double start = *start_;
  pointer_.reset();
  start_.reset();
  if (!sheet_.attached()) return;
  const auto t = target(stops_, start, sheet_.size(), sheet_.height(), sheet_.innerOffset());
  if (!t) return;
  // After the gesture's own end has run.
  sched_.post([this, alive = std::weak_ptr<bool>(alive_), t = *t] {
    // A finger put down before this task runs takes over, and the snap is dropped.
    if (alive.expired() || pointer_ || !sheet_.attached()) return;
    sheet_.onSnap(t);
    sheet_.animateTo(t);
  });
}

}  // namespace tavo::ui::home
