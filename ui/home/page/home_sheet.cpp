/*
 * Computes the home sheet's resting stops as fractions of the height, and moves the sheet between
 * them by drag, tap, scroll and animation. layout must run first, since it sets the stops and
 * height that the gestures rely on. Size changes after that go mostly through setSize, which tells
 * the port and schedules one round of reports after the frame. Deferred work checks alive_ before
 * touching the sheet, and animation_ numbers the animations so that a replaced one cannot finish.
 */
#include "ui/home/page/home_sheet.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "ui/shell/logger.hpp"

namespace tavo::ui::home {

namespace {
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
// A divisor below 0.001 counts as 0.001.
double divisor(double v) { return std::max(v, 0.001); }
}  // namespace

std::vector<double> HomeSheetStops::restingStops() const {
  std::vector<double> out{min};
  if (midSeparate()) out.push_back(mid);
  if (max - min > 0.001) out.push_back(max);
  return out;
}

HomeSheetStops homeSheetStops(HomeSheetLayout layout, double height, double topInset, double bottomInset) {
  const double h = std::max(height, 1.0);
  // For layout b, height 800, top inset 40 and bottom inset 20: base is 118, min 0.1475, mid 226 /
  // 800 = 0.2825 and max 708 / 800 = 0.885.
  const double base = layout == HomeSheetLayout::a ? 195 : 98 + bottomInset;
  HomeSheetStops s;
  s.min = base / h;
  // On a very low window min can exceed 1; capping the lower bound keeps std::clamp valid, and the
  // next line pulls min down to max. The order min <= mid <= max therefore holds.
  s.max = std::clamp((h - (topInset + 52)) / h, std::min(s.min, 1.0), 1.0);
  s.min = std::min(s.min, s.max);
  s.mid = layout == HomeSheetLayout::a ? s.max : std::clamp((base + 108) / h, s.min, s.max);
  return s;
}

HomeSheetProgress homeSheetProgress(const HomeSheetStops& s, HomeSheetLayout layout, double size) {
  HomeSheetProgress p;
  p.open = clamp01((size - s.min) / divisor(s.max - s.min));
  p.aboveMid = clamp01((size - s.mid) / divisor(s.max - s.mid));
  // With three separate stops this is 1 at mid and falls to 0 towards either end.
  p.midness = size < s.mid ? clamp01((size - s.min) / divisor(s.mid - s.min))
                           : clamp01((s.max - size) / divisor(s.max - s.mid));
  p.shown = layout == HomeSheetLayout::a ? p.open : p.aboveMid;
  // The reveal finishes early: shown at 0.15 gives 0.5, and anything above 0.3 gives 1.
  p.reveal = p.shown < 0 ? 0 : p.shown > 0.3 ? 1 : p.shown / 0.3;
  return p;
}

double homeSheetReleaseTarget(const HomeSheetStops& s, double size, double height, double velocityDown) {
  // Closeness to mid is measured in points and wins over the release speed.
  if (std::abs(size - s.mid) * height <= HomeSheet::kReleaseDistance) return s.mid;
  const auto stops = s.restingStops();
  // Velocity counts downwards, so an upward fling is negative. The 0.001 margin keeps the stop the
  // sheet already rests on from being picked.
  if (-velocityDown > HomeSheet::kReleaseSpeed) {
    for (double stop : stops)
      if (stop > size + 0.001) return stop;
    return s.max;
  }
  if (velocityDown > HomeSheet::kReleaseSpeed) {
    for (auto it = stops.rbegin(); it != stops.rend(); ++it)
      if (*it < size - 0.001) return *it;
    return s.min;
  }
  // A slow release takes the nearest stop: with 0.1, 0.3 and 0.9, a size of 0.65 goes to 0.9,
  // which is 0.25 away against 0.35.
  double best = stops.front();
  for (double stop : stops)
    if (std::abs(stop - size) < std::abs(best - size)) best = stop;  // ascending: a tie keeps the lower
  return best;
}

double homeSheetHandleTarget(const HomeSheetStops& s, double size) {
  if (size < s.mid - 0.001) return s.mid;
  if (std::abs(size - s.max) > 0.01) return s.max;
  return s.mid;
}

HomeSheet::HomeSheet(RuntimeScheduler& sched, HomeSheetPort& port, bool startCollapsed)
    : sched_(sched), port_(port), alive_(std::make_shared<bool>(true)), startCollapsed_(startCollapsed) {}

HomeSheet::~HomeSheet() { *alive_ = false; }

double HomeSheet::headerFraction() const {
  // Grows over the 108 points above 98, so 152 points gives 0.5, but midness caps it and takes it
  // back towards the top.
  return std::min(std::clamp((sizePoints() - 98) / 108, 0.0, 1.0), progress().midness);
}

double HomeSheet::backgroundLift() const { return std::clamp((size_ - stops_.min) * height_, 0.0, 108.0); }

void HomeSheet::layout(HomeSheetLayout layout, double height, double topInset, double bottomInset) {
  const HomeSheetStops next = homeSheetStops(layout, height, topInset, bottomInset);
  if (!laidOut_) {
    laidOut_ = true;
    layout_ = layout;
    stops_ = next;
    height_ = height;
    size_ = startCollapsed_ ? stops_.min : stops_.mid;
    port_.changed();
    scheduleReports();
    return;
  }
  const HomeSheetStops old = stops_;
  const bool layoutChanged = layout != layout_;
  // Measured against the old stops, because the question is where the sheet rested before the
  // window changed.
  const bool wasAtTop = std::abs(size_ - old.max) <= 0.01;
  const bool wasAtMin = std::abs(size_ - old.min) <= 0.01;
  if (next == old && !layoutChanged && height == height_) return;
  layout_ = layout;
  stops_ = next;
  height_ = height;
  std::optional<double> jump;
  if (std::abs(next.max - old.max) > 0.001 && wasAtTop) jump = next.max;
  if (layoutChanged && wasAtMin) jump = next.min;
  // A running animation keeps writing the size and animationStep clamps it to the new stops, so it
  // is not touched here.
  if (!animating_) size_ = std::clamp(size_, stops_.min, stops_.max);
  port_.changed();
  if (jump && !jumpScheduled_) {
    jumpScheduled_ = true;
    const bool toTop = jump == next.max && !(layoutChanged && wasAtMin);
    sched_.afterFrame([this, alive = alive_, toTop] {
      if (!*alive) return;
      jumpScheduled_ = false;
      // The stops are read when the task runs, so a further layout in between still lands the
      // sheet on a current stop.
      setSize(toTop ? stops_.max : stops_.min);
    });
  }
  scheduleReports();
}

void HomeSheet::setSize(double s) {
  if (s == size_) return;
  size_ = s;
  port_.changed();
  scheduleReports();
}

void HomeSheet::dragStart() {
  if (!port_.foreground()) return;
  if (animating_) {
    // The new number makes the stopped animation's completion fail its id check, even if stopping
    // calls it.
    ++animation_;
    animating_.reset();
    port_.stopAnimation();
  }
  reportInteracting(true);
}

void HomeSheet::dragUpdate(double dy) {
  if (!port_.foreground()) {
    reportInteracting(false);
    return;
  }
  if (dragHook_) dragHook_();
  if (height_ <= 0) return;
  // Dragging down shrinks the sheet: 80 points on a height of 800 takes off 0.1.
  setSize(std::clamp(size_ - dy / height_, stops_.min, stops_.max));
}

void HomeSheet::dragEnd(double velocityDown) {
  reportInteracting(false);
  if (!port_.foreground()) return;
  const double target = homeSheetReleaseTarget(stops_, size_, height_, velocityDown);
  // Stores where the sheet will land, not where the finger let go.
  rememberCollapsedFor(target);
  animateTo(target);
}

void HomeSheet::tapHandle() {
  const double target = homeSheetHandleTarget(stops_, size_);
  rememberCollapsedFor(target);
  animateTo(target);
}

void HomeSheet::tapHeaderStrip() {
  if (layout_ == HomeSheetLayout::a) port_.toggleHeaderFlag();
}

void HomeSheet::scrollStart() {
  userScroll_ = true;
  sched_.afterFrame([this, alive = alive_] {
    if (*alive) reportInteracting(true);
  });
}

void HomeSheet::scrollEnd(bool afterUserDrag) {
  // Read before the flag is cleared on the next line.
  const bool settle = userScroll_ && afterUserDrag;
  userScroll_ = false;
  sched_.afterFrame([this, alive = alive_] {
    if (*alive) reportInteracting(false);
  });
  if (settle) rememberCollapsedFor(size_);
}

void HomeSheet::syncExtent() {
  if (!laidOut_) return;
  animateTo(port_.storedCollapsed() ? stops_.min : stops_.mid, kAnimationMs);
}

void HomeSheet::animateTo(double target, int durationMs) { animateTo(target, durationMs, [] {}); }

void HomeSheet::animateTo(double target, int durationMs, std::function<void()> done) {
  const double t = std::clamp(target, stops_.min, stops_.max);
  const std::uint64_t id = ++animation_;
  animating_ = t;
  port_.animate(size_, t, durationMs, kPanelCurve, [this, alive = alive_, id, t, done = std::move(done)] {
    if (!*alive || id != animation_) return;
    animating_.reset();
    // Lands exactly on the target, whatever the last step delivered.
    setSize(t);
    port_.unfocus();
    done();
  });
}

void HomeSheet::animationStep(double size) {
  if (!animating_) return;
  setSize(std::clamp(size, stops_.min, stops_.max));
}

void HomeSheet::rememberCollapsedFor(double target) {
  // Decided now, since the stops may change before the posted task runs.
  const bool collapsed = target <= stops_.min + 0.001;
  sched_.post([this, alive = alive_, collapsed] {
    if (!*alive) return;
    try {
      if (port_.storedCollapsed() == collapsed) return;
      if (!port_.saveCollapsed(collapsed))
        logError("[Home] Unable to save shortcut presentation", "the preference could not be written");
    } catch (const std::exception& e) {
      logError("[Home] Unable to save shortcut presentation", e.what());
    }
  });
}

void HomeSheet::scheduleReports() {
  // Several size changes within one frame share a single report, which reads the final size.
  if (reportsScheduled_) return;
  reportsScheduled_ = true;
  sched_.afterFrame([this, alive = alive_] {
    if (!*alive) return;
    reportsScheduled_ = false;
    runReports();
  });
}

void HomeSheet::runReports() {
  const double over = layout_ == HomeSheetLayout::b ? stops_.mid : stops_.min;
  report(aboveThreshold_, size_ - over > 0.001, &HomeSheetPort::reportAboveThreshold);
  report(atTop_, std::abs(size_ - stops_.max) <= 0.01, &HomeSheetPort::reportAtTop);
}

void HomeSheet::report(std::optional<bool>& last, bool v, void (HomeSheetPort::*fn)(bool)) {
  // An unset value differs from false, so the first report goes out even when it is false.
  if (last == v) return;
  last = v;
  (port_.*fn)(v);
}

void HomeSheet::reportInteracting(bool v) {
  if (interacting_ == v) return;
  interacting_ = v;
  port_.reportInteracting(v);
  port_.unfocus();
}

void HomeSheet::resetReports() {
  report(aboveThreshold_, false, &HomeSheetPort::reportAboveThreshold);
  report(atTop_, false, &HomeSheetPort::reportAtTop);
  report(interacting_, false, &HomeSheetPort::reportInteracting);
}

}  // namespace tavo::ui::home
