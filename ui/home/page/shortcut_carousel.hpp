#pragma once
// The quick strip's horizontal carousel without its view: pulling the last item 64 points past
// the end opens the home sheet (once per pull), the list returns to its start 4 s after the
// last touch, and item taps pass a guard (no tap during or just after a drag, none within
// 400 ms of the last accepted one). The view reports its drags, scroll offsets and pointer
// events; this class answers with the pull indicator's values and the list moves it asks for.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/home/scheduler.hpp"

namespace tavo::ui::home {

class CarouselView {
 public:
  virtual ~CarouselView() = default;
  virtual bool hasPosition() = 0;
  virtual double offset() = 0;  // from the list's start
  virtual void jumpToStart() = 0;
  virtual void animateToStart(int durationMs) = 0;  // ease-out cubic
  virtual bool returnAnimating() = 0;
  virtual void haptic() = 0;
  virtual bool reduceMotion() = 0;
  virtual void indicatorChanged() = 0;  // the pull indicator's values changed
};

class ShortcutCarousel {
 public:
  enum class Pull { idle, pulling, committed, fading, opened };
  static constexpr double kPullDistance = 64;
  static constexpr std::int64_t kCommitHoldMs = 180;
  static constexpr std::int64_t kFadeMs = 120;
  static constexpr std::int64_t kReturnDelayMs = 4000;
  static constexpr int kReturnMs = 360;
  static constexpr std::int64_t kTapAfterDragMs = 220;
  static constexpr std::int64_t kTapRepeatMs = 400;

  ShortcutCarousel(RuntimeScheduler& sched, CarouselView& view, std::function<void()> onOpen);
  ~ShortcutCarousel();

  Pull pull() const { return pull_; }
  double pullProgress() const { return progress_; }
  bool pullActive() const { return active_; }
  bool dragging() const { return dragging_; }

  // A user drag of the list starts; its scroll updates (offset and the largest offset); the
  // scroll ends.
  void dragStart();
  void dragScroll(double pixels, double maxExtent);
  void scrollEnd();
  void pointerDown(bool scrollingNow);
  void pointerUp();
  void pointerCancel();
  // An item's tap: true when it passes the guard (the caller then runs the item's action).
  bool tap(bool scrollingNow);
  // The content key of a build; a change pulses (when asked) and returns to the start.
  void setContentKey(const std::string& key, bool pulse);

 private:
  void reset();
  void set(Pull p, double progress, bool active);
  void commit();
  void scheduleReturn();
  void returnToStart();

  RuntimeScheduler& sched_;
  CarouselView& view_;
  std::function<void()> onOpen_;
  std::shared_ptr<bool> alive_;
  OneShotTimer returnTimer_, step_;
  Pull pull_ = Pull::idle;
  double progress_ = 0;
  bool active_ = false;
  bool dragging_ = false;
  bool scrollingAtDown_ = false;
  bool tapsBlocked_ = false;
  std::int64_t lastDragMs_ = -1'000'000, lastTapMs_ = -1'000'000;
  bool haveKey_ = false;
  std::string key_;
};

}  // namespace tavo::ui::home
