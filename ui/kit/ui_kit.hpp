#pragma once
// The shared presentation logic of the UI kit: size class, adaptive sheet choice and layout,
// window divisions, tab-scoped scroll controllers and the state of the small animated
// controls. The QML views in qml/kit/ read these through the Kit singleton (qt/kit_types.cpp).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/kit/kit_base.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/router.hpp"

namespace tavo::ui::kit {

inline constexpr Argb kAccentGreen = 0xFF16BD8C;
inline constexpr Argb kMutedDot = 0x4DEBEBF5;

// ---- size class and adaptive sheet ----

// Window width below 720 → narrow; else wide when the sidebar is hidden or width ≥ 1040.
DesktopLayout sizeClassFor(double windowWidth, bool desktopSidebarHidden);

enum class AdaptiveSheetForm { dialog, bottomSheet };
AdaptiveSheetForm adaptiveSheetFormFor(UiVariant variant, DesktopLayout sizeClass);

// Marker around dialog-form content; equal when the maximum heights are equal.
struct AdaptiveDialogScope {
  bool inDialog = true;
  double maxContentHeight = 0;
  friend bool operator==(const AdaptiveDialogScope& a, const AdaptiveDialogScope& b) {
    return a.maxContentHeight == b.maxContentHeight;
  }
};

struct DialogFormLayout {
  Argb barrier = 0x99000000;  // black at 60 %
  Argb background = 0xFF1F1F1F;
  double insetHorizontal = 24, insetVertical = 40;
  double radius = 20;
  double contentWidth = 440;
  AdaptiveDialogScope scope;
};
DialogFormLayout dialogFormLayout(double windowHeight);

struct BottomSheetLayout {
  Argb barrier = 0xD1000000;
  Argb surface = 0xFF1C1C1E;
  double maxWidth = 640;
  bool floating = false;
  double radiusTop = 36, radiusBottom = 0;
  // The body's margins with no keyboard up: the keyboard-safe area inside the body keeps the
  // content above the keyboard and hands it the bottom safe-area inset while the keyboard is down.
  double marginLeft = 0, marginTop = 12, marginRight = 0, marginBottom = 0;
  double dragHandleTop = 6;
  std::optional<KitPoint> anchor;  // window bottom-right when a vertical division is active
};
BottomSheetLayout bottomSheetLayout(double windowWidth, double windowHeight, const WindowGeometry& geometry);

// First active division, in list order, taller than wide.
std::optional<WindowDivision> activeVerticalDivision(const WindowGeometry& g);

// ---- tab-scoped scroll controllers ----

// A scroll position as the tab controller sees it (a Flickable adapter, or a fake in tests).
class KitScrollPosition {
 public:
  virtual ~KitScrollPosition() = default;
  virtual bool isScrolling() const = 0;
  virtual std::optional<double> minExtent() const = 0;
  virtual std::optional<double> maxExtent() const = 0;
  virtual std::optional<double> offset() const = 0;
  virtual double tolerance() const = 0;        // the physics' distance tolerance
  virtual void goBallistic(double velocity) = 0;
  virtual int addListener(std::function<void()> fn) = 0;
  virtual void removeListener(int id) = 0;
};

// The page's controller that drives its header and scroll effects.
class SharedScrollController {
 public:
  void attach(KitScrollPosition* p);
  void detach(KitScrollPosition* p);
  bool isAttached(const KitScrollPosition* p) const;
  const std::vector<KitScrollPosition*>& positions() const { return positions_; }

 private:
  std::vector<KitScrollPosition*> positions_;
};

class TabScrollController {
 public:
  TabScrollController(std::string tabId, SharedScrollController* shared, home::RuntimeScheduler* frames);
  ~TabScrollController();
  TabScrollController(const TabScrollController&) = delete;
  TabScrollController& operator=(const TabScrollController&) = delete;

  const std::string& tabId() const { return tabId_; }
  bool active() const { return active_; }
  bool disposed() const { return disposed_; }
  const std::vector<KitScrollPosition*>& positions() const { return positions_; }
  bool isAttached(const KitScrollPosition* p) const;
  bool needsRangeCheck(const KitScrollPosition* p) const { return needsCheck_.count(p) > 0; }

  // A list of the tab attaches its position (also to the shared controller while active);
  // it detaches it before the position goes away.
  void attach(KitScrollPosition* p);
  void detach(KitScrollPosition* p);
  void addListener(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }

  void setActive(bool active);
  void dispose();

 private:
  void checkTabOverscroll(KitScrollPosition* p);
  void notify();

  std::string tabId_;
  SharedScrollController* shared_;
  home::RuntimeScheduler* frames_;
  std::vector<KitScrollPosition*> positions_;
  bool active_ = false, disposed_ = false;
  std::set<const KitScrollPosition*> needsCheck_;
  std::map<KitScrollPosition*, int> listenerIds_;
  std::vector<std::function<void()>> listeners_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void setActiveTab(TabScrollController& c, bool active);

// ---- small controls ----

// StatusPulseDot: opacity 1.0 → 0.25 → 1.0, 500 ms each way, while active; 1.0 when not.
class StatusPulseDot {
 public:
  static constexpr double kHalfPeriodMs = 500;
  void setActive(bool active, std::int64_t nowMs);
  double opacity(std::int64_t nowMs);
  bool animating() const { return anim_.isAnimating(); }
  static std::optional<Argb> glowFor(Argb colour);  // #CC16BD8C, blur 12, for the accent only

 private:
  bool active_ = false;
  KitAnimation anim_{kHalfPeriodMs, kHalfPeriodMs};
};

// LatencyDots of a region speed result (ui/shell/models.hpp).
int latencyDotsLit(const std::optional<RegionSpeedResult>& r);
double latencyWaveMix(double v, int dot);  // v ∈ [0, 1) of the 900 ms wave
// The colours of the three dots; `waveValue` is read only while loading.
std::vector<Argb> latencyDotColours(const std::optional<RegionSpeedResult>& r, double waveValue);
inline constexpr double kLatencyWaveMs = 900;

// The TV application tile's status dot: lit when the stored route code (none reads as "ready")
// is a proxied region code while connected.
bool tvAppTileDotLit(const std::optional<std::string>& storedRouteCode, bool connected);

// BreathingScale: 1.0 → 1.05 → 1.0, 1000 ms each way, ease-in-out, from the moment shown.
double breathingScaleAt(std::int64_t msSinceShown);

// AttentionWobble: rotation (c(v) − 0.5) × 0.012 rad; 160 ms each way from the mid value.
class AttentionWobble {
 public:
  static constexpr double kHalfPeriodMs = 160;
  // The owner asks for a wobble; returns true when it starts (caller gives a haptic pulse).
  bool request(std::int64_t nowMs);
  void setEnabled(bool enabled, std::int64_t nowMs);
  void setMotionAllowed(bool reduceMotionOff, bool tickerEnabled, std::int64_t nowMs);
  // A user interaction stops it for good.
  void interact(std::int64_t nowMs);
  bool wobbling() const { return wobbling_; }
  bool stoppedForGood() const { return stopped_; }
  double angle(std::int64_t nowMs);

 private:
  bool canRun() const { return enabled_ && motionAllowed_ && !stopped_; }
  void halt();
  bool enabled_ = true, motionAllowed_ = true, stopped_ = false, wobbling_ = false;
  KitAnimation anim_{kHalfPeriodMs, kHalfPeriodMs, 0.0, 1.0, 0.5};
};

// AnimatedVectorView state: play requests before loading wait for the load.
class AnimatedVectorState {
 public:
  // Half speed: floor(µs / 1000) / 0.5, rounded to whole milliseconds.
  static std::int64_t playDurationMs(std::int64_t assetDurationMicros);
  // The frame of the file [inFrame, outFrame) shown at a run's progress (0 to 1): the last
  // frame at the end of a run, the first at its start.
  static int frameAt(double progress, int inFrame, int outFrame);
  struct PlayRequest { bool forward = true; bool fromStart = true; bool repeat = false; };

  // The owner's handle commands the view through these.
  // Returns the request to carry out now, or none when it waits for loading.
  std::optional<PlayRequest> requestPlay(PlayRequest r);
  // Stops a run or forgets a pending one; the view returns to the first frame.
  void stop();
  // A new file is about to load: a play asked for before keeps waiting for it.
  void reload();
  // Loaded: the pending request (if any) runs after the next frame. A full-speed view plays
  // the file at its own speed, otherwise at half speed.
  std::optional<PlayRequest> onLoaded(std::int64_t assetDurationMicros, bool fullSpeed = false);
  void onLoadFailed();
  // A run completed or returned to its start; returns true when on-finished should run.
  bool onRunEnded();

  bool loaded() const { return loaded_; }
  bool failed() const { return failed_; }
  bool playing() const { return playing_; }
  std::int64_t durationMs() const { return durationMs_; }

 private:
  bool loaded_ = false, failed_ = false, playing_ = false;
  std::int64_t durationMs_ = 0;
  std::optional<PlayRequest> pending_;
};
inline constexpr const char* kLottieDir = "assets/images/lottie/";
inline constexpr const char* kLottieErrorLog = "[GlobalLottie]errorBuilder";
inline constexpr Argb kLottieErrorBox = 0xFFEEEEEE;
inline constexpr Argb kLottieErrorIcon = 0xFFF44336;

// ImageWithFallback: one recorded failure per source, recorded after the frame.
class ImageFallbackState {
 public:
  explicit ImageFallbackState(home::RuntimeScheduler* frames) : frames_(frames) {}
  ImageFallbackState(const ImageFallbackState&) = delete;
  ImageFallbackState& operator=(const ImageFallbackState&) = delete;
  void setSource(const std::string& source);
  void onLoadError();  // schedules the record (once per source)
  void setShown(bool shown) { shown_ = shown; }
  bool showFallback() const { return failed_; }
  const std::string& source() const { return source_; }
  std::function<void()> onChanged;

 private:
  home::RuntimeScheduler* frames_;
  std::string source_;
  bool failed_ = false, recordPending_ = false, shown_ = true;
  std::uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // the frame work checks it
};

// NoticeToastView timing: entrance, dismiss timer with pause reasons, dismissal.
class NoticeToastTiming {
 public:
  struct Deps {
    Ref<home::RuntimeScheduler> clock;
    Ref<home::OneShotTimer> timer;
    Hook<void()> startEntrance;  // the view runs the entrance animation
    Hook<void()> startExit;      // the view runs the exit animation back to its start
    Hook<void()> onDismissed;
  };
  NoticeToastTiming(Deps deps, int displaySeconds, bool foreground, bool reduceMotion);
  ~NoticeToastTiming();  // a pending dismiss timer must not fire into a gone toast
  NoticeToastTiming(const NoticeToastTiming&) = delete;
  NoticeToastTiming& operator=(const NoticeToastTiming&) = delete;

  int entranceMs() const { return reduceMotion_ ? 100 : 180; }
  void onSurroundings();  // the first call starts the entrance
  void onEntranceCompleted();
  void addPauseReason(const std::string& reason);
  void removePauseReason(const std::string& reason);
  void onLifecycle(bool resumed);
  void dismiss();
  void onExitFinished(bool cancelled);
  void setShown(bool shown) { shown_ = shown; }

  bool dismissing() const { return dismissing_; }
  bool dismissed() const { return dismissed_; }
  std::int64_t remainingMs() const { return remainingMs_; }
  const std::set<std::string>& pauseReasons() const { return reasons_; }

 private:
  void startTimerIfAllowed();
  Deps d_;
  std::int64_t displayMs_;
  bool reduceMotion_;
  bool entranceStarted_ = false, entranceDone_ = false, dismissing_ = false, dismissed_ = false;
  bool shown_ = true, stopwatchRunning_ = false;
  std::int64_t remainingMs_, stopwatchStart_ = 0;
  std::set<std::string> reasons_;
};

// FocusHighlightOverlay: the rectangle to outline, if any.
struct FocusSnapshot {
  bool enabled = false;            // the enabled predicate
  bool hasPrimaryFocus = false;
  bool onScreen = false;
  bool isScope = false;
  bool traditionalHighlight = false;  // keyboard or remote, not touch
  bool excludedByAncestor = false;
  KitRect box;                     // in the overlay's coordinates
  double overlayWidth = 0, overlayHeight = 0;
};
std::optional<KitRect> focusHighlightRect(const FocusSnapshot& s);

}  // namespace tavo::ui::kit
