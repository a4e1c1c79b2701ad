#pragma once
// The draggable sheet of the phone home: its three stops (collapsed, middle, open) as fractions
// of the available height, the progress values its parts draw from, drags and releases, the
// handle's tap, what it reports to the home UI state (each report only on a change, deferred
// to after the frame and scheduled at most once per frame) and the remembered collapsed flag.
// The view only lays out and animates: every decision is made here, on the scheduler, so
// tests run it on virtual time.
#include <functional>
#include <optional>
#include <vector>

#include "ui/home/home_state.hpp"
#include "ui/home/scheduler.hpp"

namespace tavo::ui::home {

// Layout "A" or "B" of the home's lower area.
enum class HomeSheetLayout { a, b };

struct HomeSheetStops {
  double min = 0, mid = 0, max = 1;
  // The middle stop is a stop of its own only when it lies strictly between the others.
  bool midSeparate() const { return mid - min > 0.001 && max - mid > 0.001; }
  // The stops the sheet may rest at, ascending.
  std::vector<double> restingStops() const;
  bool operator==(const HomeSheetStops&) const = default;
};

// Stops for available height H and the top and bottom safe insets (points).
HomeSheetStops homeSheetStops(HomeSheetLayout layout, double height, double topInset, double bottomInset);

struct HomeSheetProgress {
  double open = 0;      // minStop..maxStop as 0..1
  double aboveMid = 0;  // midStop..maxStop as 0..1
  double midness = 0;   // 1 at midStop, 0 at both ends
  double shown = 0;     // layout A: open, B: aboveMid
  double reveal = 0;    // shown over its first 0.3
  bool operator==(const HomeSheetProgress&) const = default;
};
HomeSheetProgress homeSheetProgress(const HomeSheetStops& s, HomeSheetLayout layout, double size);

// Where a released sheet goes: within 24 points of the middle stop the middle stop; otherwise
// with a release faster than 120 points per second the next stop in that direction, else the
// nearest stop (the lower one on a tie). velocityDown is in points per second, positive
// downwards.
double homeSheetReleaseTarget(const HomeSheetStops& s, double size, double height, double velocityDown);
// The handle's tap: below the middle stop to it, between it and the top to the top, from the
// top back to the middle.
double homeSheetHandleTarget(const HomeSheetStops& s, double size);

// What the sheet needs of its surroundings.
class HomeSheetPort {
 public:
  virtual ~HomeSheetPort() = default;
  virtual bool foreground() = 0;
  virtual void unfocus() = 0;
  // Reports to the home UI state.
  virtual void reportAboveThreshold(bool v) = 0;
  virtual void reportAtTop(bool v) = 0;
  virtual void reportInteracting(bool v) = 0;
  // Layout A: the tap strip above the header toggles the home UI flag.
  virtual void toggleHeaderFlag() = 0;
  // The stored collapsed flag and its write (false: not saved).
  virtual bool storedCollapsed() = 0;
  virtual bool saveCollapsed(bool collapsed) = 0;
  // Animates the size from `from` to `to`; the view calls HomeSheet::animationStep with each
  // value and `done` at the end (not when a newer animation or a drag took over).
  virtual void animate(double from, double to, int durationMs, Cubic curve, std::function<void()> done) = 0;
  virtual void stopAnimation() = 0;
  // The size or the stops changed: the view lays out again.
  virtual void changed() = 0;
};

class HomeSheet {
 public:
  static constexpr double kReleaseDistance = 24;   // points around the middle stop
  static constexpr double kReleaseSpeed = 120;     // points per second
  static constexpr int kAnimationMs = 300;

  // startCollapsed: the stored flag, read once.
  HomeSheet(RuntimeScheduler& sched, HomeSheetPort& port, bool startCollapsed);
  ~HomeSheet();

  // Every layout: the available height and the safe insets. The first one places the sheet.
  void layout(HomeSheetLayout layout, double height, double topInset, double bottomInset);

  bool laidOut() const { return laidOut_; }
  HomeSheetLayout sheetLayout() const { return layout_; }
  const HomeSheetStops& stops() const { return stops_; }
  double size() const { return size_; }
  double height() const { return height_; }
  HomeSheetProgress progress() const { return homeSheetProgress(stops_, layout_, size_); }
  // Height of the sheet in points and the quick strip container's header fraction.
  double sizePoints() const { return size_ * height_; }
  double headerFraction() const;
  // How far the background rises with the sheet (0..108 points).
  double backgroundLift() const;
  // The body takes touches only while the sheet shows it.
  bool bodyInteractive() const { return progress().shown > 0.001; }
  std::optional<double> animationTarget() const { return animating_; }

  // The vertical drag callbacks of the header, the handle and the body (dy and velocity in
  // points, positive downwards).
  void dragStart();
  void dragUpdate(double dy);
  void dragEnd(double velocityDown);
  // The handle registers a hook that runs on every drag update.
  void setDragHook(std::function<void()> hook) { dragHook_ = std::move(hook); }
  void tapHandle();
  // Layout A's tap strip.
  void tapHeaderStrip();
  // The quick strip's onExpand: open fully.
  void expand() { animateTo(stops_.max); }
  // Above the rest size that applies (the collapsed stop while the collapsed flag is stored,
  // else the middle one) by more than 0.001.
  bool raised() const { return laidOut_ && size_ > (port_.storedCollapsed() ? stops_.min : stops_.mid) + 0.001; }
  // Inner list scrolling (a user drag of the list or a fling).
  void scrollStart();
  void scrollEnd(bool afterUserDrag);

  // One value of a running animation.
  void animationStep(double size);
  // Animates to a stop (clamped to the stops) and removes the focus afterwards.
  void animateTo(double target, int durationMs = kAnimationMs);
  // done follows once the sheet stands at the target; a later move that takes over drops it.
  void animateTo(double target, int durationMs, std::function<void()> done);
  // Stores whether the sheet is left collapsed when it comes to rest at the target (later, on
  // the event loop; a failed save is logged).
  void rememberCollapsedFor(double target);
  // Back to the stored extent: the collapsed stop while the collapsed flag is stored, else the
  // middle one. The flag itself stays as stored.
  void syncExtent();

  // The home body shows a layout without the sheet: its reports go back to false.
  void resetReports();

 private:
  void setSize(double s);
  void scheduleReports();
  void runReports();
  void report(std::optional<bool>& last, bool v, void (HomeSheetPort::*fn)(bool));
  void reportInteracting(bool v);

  RuntimeScheduler& sched_;
  HomeSheetPort& port_;
  std::shared_ptr<bool> alive_;
  bool startCollapsed_;
  bool laidOut_ = false;
  HomeSheetLayout layout_ = HomeSheetLayout::b;
  HomeSheetStops stops_;
  double height_ = 0, size_ = 0;
  std::optional<double> animating_;
  std::uint64_t animation_ = 0;
  std::function<void()> dragHook_;
  bool reportsScheduled_ = false;
  bool jumpScheduled_ = false;
  bool userScroll_ = false;
  // The home UI state starts with all three false.
  std::optional<bool> aboveThreshold_ = false, atTop_ = false, interacting_ = false;
};

}  // namespace tavo::ui::home
