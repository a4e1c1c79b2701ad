#pragma once
// Display-free building blocks shared by the kit, the effects and the screen hooks: easing
// curves, a forward/reverse animation on caller-supplied time and a small drawing interface
// that the Qt views implement over QPainter (so painters can be checked without a display).
// Timers, clocks and after-frame work come from the UI's one scheduler (ui/home/scheduler.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/home/scheduler.hpp"

namespace tavo::ui::kit {

// ---- easing ----

// Cubic Bézier easing through (0,0), (x1,y1), (x2,y2), (1,1), as CSS and Qt's Easing.Bezier.
struct CubicCurve {
  double x1 = 0, y1 = 0, x2 = 1, y2 = 1;
  double transform(double t) const;  // t clamped to [0, 1]; 0 → 0, 1 → 1
};
inline constexpr CubicCurve kLinear{0, 0, 1, 1};
inline constexpr CubicCurve kEaseInOut{0.42, 0.0, 0.58, 1.0};
inline constexpr CubicCurve kEaseIn{0.42, 0.0, 1.0, 1.0};
inline constexpr CubicCurve kEaseOutCubic{0.215, 0.61, 0.355, 1.0};
inline constexpr CubicCurve kEaseOutBack{0.175, 0.885, 0.32, 1.2};
inline constexpr CubicCurve kEaseInOutQuart{0.77, 0.0, 0.175, 1.0};

// ---- home cards dragged away ----

// How a home card (the notice banner, the live traffic card, the invite card) looks while the
// user drags the home's sheet over it: progress 0 at rest, towards 1 as it is pushed away.
// Nothing changes up to 0.4; from there t = (progress − 0.4) / 0.6 fades it out along the
// ease-in-out curve and moves it up by 60 × t (only fades with reduced motion).
struct CardHide {
  double opacity = 1;
  double shiftY = 0;
};
CardHide cardHideEffect(double progress, bool reduceMotion);

// ---- animation on caller time ----

enum class AnimStatus { dismissed, forward, reverse, completed };

// A controller value in [lower, upper] driven by explicit timestamps (milliseconds). Forward
// runs lower → upper over `forwardMs`, reverse upper → lower over `reverseMs`. With repeat the
// run restarts (or turns round with `reverse`) without end. The value is linear in time; the
// curve is applied by whoever reads it.
class KitAnimation {
 public:
  KitAnimation(double forwardMs, double reverseMs, double lower = 0.0, double upper = 1.0,
               double initial = 0.0);

  void forward(std::int64_t nowMs, std::optional<double> from = std::nullopt);
  void reverse(std::int64_t nowMs, std::optional<double> from = std::nullopt);
  // Runs without end; with `turnRound` forward then back, else restarting at lower.
  void repeat(std::int64_t nowMs, bool turnRound);
  void stop(std::int64_t nowMs);  // keeps the current value
  void reset();                    // stops at lower
  void setValue(double v);         // stops at v

  // Advances to `nowMs` and returns the value.
  double tick(std::int64_t nowMs);
  double value() const { return value_; }
  AnimStatus status() const { return status_; }
  bool isAnimating() const { return running_; }
  void setDurations(double forwardMs, double reverseMs) { fwdMs_ = forwardMs; revMs_ = reverseMs; }

 private:
  double fwdMs_, revMs_, lower_, upper_, value_;
  AnimStatus status_ = AnimStatus::dismissed;
  bool running_ = false, repeat_ = false, turnRound_ = false, goingUp_ = true;
  std::int64_t startMs_ = 0;
  double startValue_ = 0;
};

// ---- geometry and drawing ----

struct KitPoint {
  double x = 0, y = 0;
  friend bool operator==(const KitPoint&, const KitPoint&) = default;
};
struct KitRect {
  double left = 0, top = 0, right = 0, bottom = 0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  friend bool operator==(const KitRect&, const KitRect&) = default;
};

using Argb = std::uint32_t;  // #AARRGGBB
Argb withOpacity(Argb c, double opacity);  // alpha byte replaced by floor(opacity × 255)
Argb lerpColour(Argb a, Argb b, double t);

enum class PaintStyle { fill, stroke };
enum class BlendMode { srcOver, plus };

struct Paint {
  Argb colour = 0xFFFFFFFF;
  double strokeWidth = 1.0;
  PaintStyle style = PaintStyle::fill;
  BlendMode blend = BlendMode::srcOver;
  bool roundCap = false;
  bool roundJoin = false;
};

struct PathCmd {
  enum Kind { move, line, cubic, close } kind = move;
  KitPoint p, c1, c2;  // end point; control points for cubic
};
struct KitPath {
  std::vector<PathCmd> cmds;
  bool evenOdd = false;  // fill rule; winding otherwise
  void moveTo(double x, double y) { cmds.push_back({PathCmd::move, {x, y}, {}, {}}); }
  void lineTo(double x, double y) { cmds.push_back({PathCmd::line, {x, y}, {}, {}}); }
  void cubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y) {
    cmds.push_back({PathCmd::cubic, {x, y}, {c1x, c1y}, {c2x, c2y}});
  }
  void close() { cmds.push_back({PathCmd::close, {}, {}, {}}); }
};

// A vertical two-stop gradient fill (top colour to bottom colour) between y0 and y1.
struct VerticalGradient {
  double y0 = 0, y1 = 0;
  Argb top = 0, bottom = 0;
};

// What painters draw on. The Qt views implement it over QPainter; tests record the calls.
class KitCanvas {
 public:
  virtual ~KitCanvas() = default;
  virtual void fillRect(const KitRect& r, Argb colour) = 0;
  virtual void line(KitPoint a, KitPoint b, const Paint& p) = 0;
  virtual void circle(KitPoint c, double radius, const Paint& p) = 0;
  virtual void path(const KitPath& path, const Paint& p) = 0;
  virtual void roundRect(const KitRect& r, double radius, const Paint& p) = 0;
  virtual void gradientPath(const KitPath& path, const VerticalGradient& g) = 0;
  virtual void dashedLine(KitPoint a, KitPoint b, double dash, double period, const Paint& p) = 0;
  // Draws the image `imageId` stretched into `dst` at `opacity` with `blend`.
  virtual void image(int imageId, const KitRect& dst, double opacity, BlendMode blend) = 0;
  virtual void save() = 0;
  virtual void clipRect(const KitRect& r) = 0;
  virtual void restore() = 0;
};

}  // namespace tavo::ui::kit
