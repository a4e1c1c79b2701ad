/*
 * Works out easing, card fading, animation values and colour mixes from numbers the caller passes
 * in, with no clock or display of its own. The curve and colour functions keep no state.
 * KitAnimation does: starting a run sets the direction and the time reached, and tick spends the
 * time since then on moving the value, so a running value is current only after a tick.
 */
#include "ui/kit/kit_base.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::ui::kit {

namespace {
double bez(double a, double b, double s) {
  // Cubic Bézier coordinate with end points 0 and 1 and control values a, b.
  const double u = 1 - s;
  return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
}
double bezSlope(double a, double b, double s) {
  const double u = 1 - s;
  return 3 * u * u * a + 6 * u * s * (b - a) + 3 * s * s * (1 - b);
}
}  // namespace

double CubicCurve::transform(double t) const {
  t = std::clamp(t, 0.0, 1.0);
  if (t == 0.0 || t == 1.0) return t;
  // Find s with x(s) = t: Newton steps, then bisection when the slope is too flat.
  double s = t;
  for (int i = 0; i < 8; ++i) {
    const double err = bez(x1, x2, s) - t;
    if (std::fabs(err) < 1e-9) return bez(y1, y2, s);
    const double d = bezSlope(x1, x2, s);
    // Dividing by a nearly zero slope would throw s far away, so the search goes to bisection
    // instead.
    if (std::fabs(d) < 1e-6) break;
    s -= err / d;
    if (s < 0 || s > 1) break;
  }
  // Halving relies on x(s) rising throughout, which holds for x1 and x2 within [0, 1]; y1 and y2
  // may lie outside, as 1.2 does in kEaseOutBack.
  double lo = 0, hi = 1;
  s = t;
  for (int i = 0; i < 60; ++i) {
    const double x = bez(x1, x2, s);
    if (std::fabs(x - t) < 1e-10) break;
    if (x < t) lo = s; else hi = s;
    s = (lo + hi) / 2;
  }
  return bez(y1, y2, s);
}

CardHide cardHideEffect(double progress, bool reduceMotion) {
  // Progress 0.7 gives t = 0.5, so opacity 0.5 and a shift of -30.
  const double t = std::clamp((progress - 0.4) / 0.6, 0.0, 1.0);
  return {1 - kEaseInOut.transform(t), reduceMotion ? 0.0 : -60 * t};
}

KitAnimation::KitAnimation(double forwardMs, double reverseMs, double lower, double upper, double initial)
    : fwdMs_(forwardMs), revMs_(reverseMs), lower_(lower), upper_(upper),
      value_(std::clamp(initial, lower, upper)) {}

void KitAnimation::forward(std::int64_t nowMs, std::optional<double> from) {
  // Without `from` the run goes on from the current value and takes a proportional part of the
  // duration.
  if (from) value_ = std::clamp(*from, lower_, upper_);
  running_ = true; repeat_ = false; goingUp_ = true;
  status_ = AnimStatus::forward;
  startMs_ = nowMs;
  if (value_ >= upper_) { running_ = false; status_ = AnimStatus::completed; }
}

void KitAnimation::reverse(std::int64_t nowMs, std::optional<double> from) {
  if (from) value_ = std::clamp(*from, lower_, upper_);
  running_ = true; repeat_ = false; goingUp_ = false;
  status_ = AnimStatus::reverse;
  startMs_ = nowMs;
  if (value_ <= lower_) { running_ = false; status_ = AnimStatus::dismissed; }
}

void KitAnimation::repeat(std::int64_t nowMs, bool turnRound) {
  running_ = true; repeat_ = true; turnRound_ = turnRound; goingUp_ = true;
  status_ = AnimStatus::forward;
  startMs_ = nowMs;
  // Laps of no length use up no time, so such a repeat is not run and the value stays put.
  if (fwdMs_ <= 0 || (turnRound && revMs_ <= 0)) { running_ = false; }
}

void KitAnimation::stop(std::int64_t nowMs) {
  tick(nowMs);
  running_ = false;
}

void KitAnimation::reset() { setValue(lower_); }

void KitAnimation::setValue(double v) {
  running_ = false;
  value_ = std::clamp(v, lower_, upper_);
  status_ = value_ <= lower_ ? AnimStatus::dismissed
          : value_ >= upper_ ? AnimStatus::completed
                             : AnimStatus::forward;
}

double KitAnimation::tick(std::int64_t nowMs) {
  if (!running_) return value_;
  double remaining = static_cast<double>(nowMs - startMs_);
  startMs_ = nowMs;
  const double span = upper_ - lower_;
  if (span <= 0) { running_ = false; return value_; }
  // Time left over from one leg carries into the next. With 100 ms up and 50 ms down over 0 to 1,
  // a turning repeat ticked 130 ms after starting at 0 spends 100 ms going up and 30 ms going
  // down, ending at 0.4.
  while (remaining > 0 && running_) {
    const double dur = goingUp_ ? fwdMs_ : revMs_;
    const double need = dur <= 0 ? 0 : (goingUp_ ? upper_ - value_ : value_ - lower_) / span * dur;
    if (dur > 0 && remaining < need) {
      value_ += (goingUp_ ? 1 : -1) * remaining / dur * span;
      break;
    }
    remaining -= need;
    if (goingUp_) {
      value_ = upper_;
      if (repeat_ && turnRound_) { goingUp_ = false; status_ = AnimStatus::reverse; }
      else if (repeat_) value_ = lower_;
      else { running_ = false; status_ = AnimStatus::completed; }
    } else {
      value_ = lower_;
      if (repeat_ && turnRound_) { goingUp_ = true; status_ = AnimStatus::forward; }
      else { running_ = false; status_ = AnimStatus::dismissed; }
    }
    // setDurations can bring in a zero duration mid-run; without this the loop could spin forever.
    if (dur <= 0 && repeat_) { running_ = false; }
  }
  return value_;
}

Argb withOpacity(Argb c, double opacity) {
  const double o = std::clamp(opacity, 0.0, 1.0);
  const auto a = static_cast<std::uint32_t>(std::floor(o * 255.0));
  return (a << 24) | (c & 0x00FFFFFFu);
}

Argb lerpColour(Argb a, Argb b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  Argb out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const double x = static_cast<double>((a >> shift) & 0xFF);
    const double y = static_cast<double>((b >> shift) & 0xFF);
    // Rounds to nearest: halfway from 0 to 255 is 127.5, giving 128.
    const auto v = static_cast<std::uint32_t>(std::lround(x + (y - x) * t));
    out |= (std::min<std::uint32_t>(v, 255)) << shift;
  }
  return out;
}

}  // namespace tavo::ui::kit
