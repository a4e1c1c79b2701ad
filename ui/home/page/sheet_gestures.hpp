#pragma once
// Two pointer listeners of the home's draggable sheet. `SheetStopHaptics` gives one haptic tick
// when a gesture pulls the sheet up to a stop it started below (once per stop and gesture).
// `SheetSnapOnRelease` settles the sheet on a stop when the finger lifts: near the middle stop
// on it, after a pull down (with the inner list at its top) on the stop at or below it. Sizes
// are fractions of the available height; both run on the scheduler, so tests use virtual time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "ui/home/scheduler.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::home {

class SheetStopHaptics {
 public:
  static constexpr double kReach = 0.002;  // a stop counts as reached this close below it
  static constexpr int kResetMs = 400;

  SheetStopHaptics(RuntimeScheduler& sched, std::function<void()> tick);
  ~SheetStopHaptics();

  // The ordered stop sizes (the middle and the open stop of the home sheet).
  void setStops(std::vector<double> stops) { stops_ = std::move(stops); }
  // attached: the sheet's size controller is attached.
  void pointerDown(int pointer, bool attached, double size);
  void sizeChanged(bool attached, double size);
  void pointerUp(int pointer);
  void pointerCancel(int pointer);
  // A new size controller: the state starts over.
  void controllerChanged() { reset(); }

 private:
  void reset();
  RuntimeScheduler& sched_;
  std::function<void()> tick_;
  std::vector<double> stops_;
  std::optional<int> pointer_;
  std::optional<double> start_, last_;
  std::set<std::size_t> passed_;
  RuntimeScheduler::TimerId timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class SheetSnapOnRelease {
 public:
  static constexpr double kMiddleReach = 24;  // points around the middle stop
  static constexpr double kMinMove = 3;       // points moved before the middle stop snaps
  static constexpr double kPullDown = 18;     // points down before a lower stop snaps
  static constexpr int kSnapMs = 240;

  // What the listener needs of its sheet, every step required. onSnap runs first with the
  // stop a release snaps to (the home sheet remembers its collapsed state for it); animateTo
  // then runs kSnapMs with the ease-out cubic curve.
  struct Sheet {
    Hook<bool()> attached;
    Hook<double()> size;
    Hook<double()> height;  // points of the available height
    // The inner list's scroll offset; none without a scroll position.
    Hook<std::optional<double>()> innerOffset;
    Hook<void(double)> onSnap;
    Hook<void(double)> animateTo;
  };

  SheetSnapOnRelease(RuntimeScheduler& sched, Sheet sheet);
  ~SheetSnapOnRelease();

  // The ascending stops: [collapsed, (middle,) open].
  void setStops(std::vector<double> stops) { stops_ = std::move(stops); }
  void pointerDown(int pointer);
  void pointerCancel(int pointer);
  void pointerUp(int pointer);
  // Where a release from start to current goes; none to leave the sheet where it is.
  static std::optional<double> target(const std::vector<double>& stops, double start, double current, double height,
                                      std::optional<double> innerOffset);

 private:
  RuntimeScheduler& sched_;
  Sheet sheet_;
  std::vector<double> stops_;
  std::optional<int> pointer_;
  std::optional<double> start_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavo::ui::home
