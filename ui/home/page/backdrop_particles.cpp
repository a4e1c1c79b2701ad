/*
 * Simulates a field of dots that age, are reborn at random places and now and then twinkle, and
 * decides when a frame is worth drawing. The level, 0 to 1, sets how fast dots age; it moves
 * towards a target that drops to 0 in the background or when the battery disallows it. After
 * start(), changes of level, lifecycle or battery record the new state and update the ticker,
 * while frame() does the stepping. particleDraw() reads a dot without changing it.
 */
#include "ui/home/page/backdrop_particles.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::ui::home {

namespace {
constexpr double kSizes[] = {0.3, 0.7, 1.0};
constexpr double kBrightness[] = {0.1, 0.3, 0.6, 0.8, 1.0};
constexpr double kSettled = 0.0001;
}  // namespace

BackdropParticles::BackdropParticles(std::uint64_t seed, int maxTwinkles)
    : gen_(seed), maxTwinkles_(std::max(0, maxTwinkles)) {}

double BackdropParticles::random() {
  const std::uint64_t a = std::uniform_int_distribution<std::uint64_t>(0, (1ull << 26) - 1)(gen_);
  const std::uint64_t b = std::uniform_int_distribution<std::uint64_t>(0, (1ull << 27) - 1)(gen_);
  // 26 high and 27 low bits make a 53-bit integer, divided by 2^53: the result lies in [0, 1) and
  // fits a double exactly.
  return (static_cast<double>(a) * 134217728.0 + static_cast<double>(b)) / 9007199254740992.0;
}

// twinkleStart is left alone, so a twinkling dot goes on twinkling and the count in twinkling_
// stays right.
void BackdropParticles::rebirth(BackdropParticle& p) {
  // Sums of four draws: a bell-shaped spread around the centre.
  p.x = (random() + random() + random() + random()) * 0.5 - 1;
  p.y = (random() + random() + random() + random()) * 0.5 - 1;
  p.life = random() * 0.5 + 0.5;
  p.size = kSizes[std::min(2, static_cast<int>(random() * 3))];
  p.brightness = kBrightness[std::min(4, static_cast<int>(random() * 5))];
  p.speed = random() * 0.6 + 0.3;
  p.drawA = 1.0;
  p.drawB = -1.0;
}

double BackdropParticles::targetLevel() const {
  return foreground_ && batteryAllows() ? target_ : 0.0;
}

void BackdropParticles::start(bool foreground, BatteryState battery) {
  foreground_ = foreground;
  // Made once; dots are reborn in place from then on.
  particles_.assign(kParticles, BackdropParticle{});
  for (auto& p : particles_) {
    rebirth(p);
    p.life = random() * 1.2 + 0.3;  // the first frame shows dots at mixed brightness
  }
  battery_ = battery;
  level_ = targetLevel();
  tr_ = Transition{level_, level_, 0, 0, kit::kLinear};
  started_ = true;
  updateTicker();
}

void BackdropParticles::setBackdropLevel(double level) {
  // NaN and infinity count as 0; clamp alone would not catch NaN.
  target_ = std::clamp(std::isfinite(level) ? level : 0.0, 0.0, 1.0);
  // A level rising from 0 needs the ticker again; the frame step starts the transition.
  updateTicker();
}

void BackdropParticles::onLifecycle(bool foreground) {
  if (foreground == foreground_) return;
  foreground_ = foreground;
  if (!foreground) {
    // Leaving the foreground: dark at once, no transition.
    level_ = 0;
    // With tr_.to at 0, a return to the foreground starts a fresh transition from dark.
    tr_ = Transition{0, 0, 0, 0, kit::kLinear};
  }
  if (!twinklesAllowed()) endTwinkles();
  needsDraw_ = true;
  updateTicker();
}

void BackdropParticles::onBattery(BatteryState battery) {
  if (battery == battery_) return;
  battery_ = battery;
  // The frame step re-targets the level (towards 0 on battery power).
  if (!twinklesAllowed()) endTwinkles();
  needsDraw_ = true;
  updateTicker();
}

void BackdropParticles::endTwinkles() {
  for (auto& p : particles_) p.twinkleStart = 0;
  twinkling_ = 0;
}

bool BackdropParticles::advanceLevel(double dt) {
  const double target = targetLevel();
  // Compared with tr_.to, not level_, so a running transition is not restarted each frame; a new
  // target starts from the level reached so far.
  if (std::fabs(tr_.to - target) > kSettled)
    tr_ = Transition{level_, target, 0, kTransitionSeconds, target > level_ ? kit::kEaseIn : kit::kEaseOutBack};
  if (tr_.duration == 0) {
    const bool changed = std::fabs(level_ - target) > kSettled;
    level_ = target;
    return changed;
  }
  tr_.elapsed = std::min(tr_.duration, tr_.elapsed + std::max(0.0, dt));
  const double t = std::clamp(tr_.elapsed / tr_.duration, 0.0, 1.0);
  // Clamped because an ease-out-back curve overshoots: 1.1 on the way from 1 to 0 would give a
  // level of -0.1.
  level_ = tr_.from + (tr_.to - tr_.from) * std::clamp(tr_.curve.transform(t), 0.0, 1.0);
  if (t >= 1) {
    level_ = target;
    tr_ = Transition{level_, level_, 0, 0, kit::kLinear};
  }
  return true;
}

bool BackdropParticles::frame(double tickerMs) {
  if (!started_) return false;
  if (tickerMs < lastFrameMs_) lastFrameMs_ = 0;  // a restarted ticker counts from zero
  const double elapsedMs = tickerMs - lastFrameMs_;
  // lastFrameMs_ stays put, so short ticks add up until a full step is due.
  if (elapsedMs < kFrameMs) return false;
  lastFrameMs_ = tickerMs;
  const double now = tickerMs / 1000.0;

  bool changed = advanceLevel(elapsedMs / 1000.0);
  const bool twinkles = twinklesAllowed();
  // 33.7 ms at level 0.5 costs a dot 0.033 * 0.5 = 0.0165 of its life.
  const double fade = std::floor(elapsedMs) / 1000.0 * level_;
  for (auto& p : particles_) {
    if (level_ > 0) {
      p.life -= fade;
      if (p.life < 0.1) rebirth(p);
      changed = true;
    }
    if (!twinkles) continue;
    if (p.twinkleStart > 0) {
      // A speed of 0.5 gives a twinkle of 2 s, one half sine wave in particleDraw().
      if (now - p.twinkleStart >= 1.0 / p.speed) {
        p.twinkleStart = 0;
        --twinkling_;
        changed = true;
      }
    } else if (twinkling_ < maxTwinkles_ && random() < kTwinkleChance) {
      p.twinkleStart = now;
      ++twinkling_;
      changed = true;
    }
  }

  bool redraw = false;
  if (changed || needsDraw_ || level_ > 0 || targetLevel() > 0 || (twinkles && twinkling_ > 0)) {
    lastDrawn_ = now;
    redraw = true;
  }
  // Cleared before updateTicker(), which would otherwise keep the ticker running for a draw
  // already requested.
  needsDraw_ = false;
  updateTicker();
  return redraw;
}

kit::ParticleDraw BackdropParticles::particleDraw(std::size_t i, double time, double width, double height) const {
  const auto& d = particles_[i];
  if (d.life < 0.1) return {};  // dark
  double twinkle = 1.0;
  if (d.twinkleStart > 0) twinkle = 1.0 - std::fabs(std::sin(M_PI * d.speed * (time - d.twinkleStart)));
  // At brightness 0.8 and full life alpha is 0.44, falling to 0.154 at mid-twinkle; life above 1
  // adds nothing.
  const double alpha = std::clamp(d.brightness * std::min(1.0, d.life) * (0.35 + 0.65 * twinkle), 0.0, 1.0) * 0.55;
  if (alpha <= 0.004) return {};
  // The size stands for the dot's depth: nearer dots are larger.
  return {kit::KitPoint{width / 2 + d.x * width / 2, height / 2 + d.y * height / 2}, 2.0 + 5.0 * d.size, alpha};
}

void BackdropParticles::updateTicker() {
  const bool transitioning = tr_.duration > 0;
  // needsDraw_ alone keeps the ticker on until the next frame step, so a backdrop gone dark is
  // still drawn once.
  const bool should = started_ && (level_ > 0 || targetLevel() > 0 || twinklesAllowed() || transitioning ||
                                   needsDraw_ || std::fabs(level_ - targetLevel()) > kSettled);
  if (should == ticking_) return;
  ticking_ = should;
  if (should) lastFrameMs_ = 0;
  if (onTickerChanged) onTickerChanged();
}

}  // namespace tavo::ui::home
