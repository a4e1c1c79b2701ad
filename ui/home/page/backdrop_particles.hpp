#pragma once
// The field of softly glowing dots behind the desktop and phone home. The page hands it its
// backdrop level (0.2 while connected, else 0): while the level is above zero the dots fade and
// are reborn at random places; a few of them twinkle. The field saves power: no motion in the
// background or on battery power, and no ticker at all when nothing needs one. Time comes in
// through `frame` (milliseconds since the ticker started), so tests run it on their own clock.
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "ui/home/runtime_monitors.hpp"
#include "ui/kit/kit_base.hpp"
#include "ui/kit/particle_layer.hpp"

namespace tavo::ui::home {

struct BackdropParticle {
  double x = 0, y = 0;  // -1..1 around the layer's centre, in half-sizes
  double life = 0;      // the remaining brightness; under 0.1 the dot is dark
  double size = 1.0;    // 0.3, 0.7 or 1.0
  double brightness = 1.0;
  double speed = 0.3;         // a twinkle lasts 1 / speed seconds
  double twinkleStart = 0;    // ticker seconds; 0 while not twinkling
  double drawA = 1.0, drawB = -1.0;  // the painter's own values, reset at every rebirth
};

// The field is the particle list the layer's painter reads in place.
class BackdropParticles final : public kit::ParticleList {
 public:
  static constexpr int kParticles = 60;
  static constexpr int kMaxTwinkles = 20;
  static constexpr double kFrameMs = 33;
  static constexpr double kTransitionSeconds = 1.5;
  static constexpr double kTwinkleChance = 0.01;

  explicit BackdropParticles(std::uint64_t seed = std::random_device{}(), int maxTwinkles = kMaxTwinkles);

  // Start: the life-cycle state (foreground unless the platform says otherwise) and the battery.
  void start(bool foreground, BatteryState battery);
  void setBackdropLevel(double level);
  void onLifecycle(bool foreground);
  void onBattery(BatteryState battery);
  // The glow image arrived: the layer draws again.
  void markForDrawing() { needsDraw_ = true; }

  // One ticker call; true when the layer should redraw.
  bool frame(double tickerMs);

  bool ticking() const { return ticking_; }
  // The ticker started or stopped; a started ticker counts its time from zero again.
  std::function<void()> onTickerChanged;

  double level() const { return level_; }
  double targetLevel() const;
  bool batteryAllows() const { return battery_ != BatteryState::discharging; }
  bool twinklesAllowed() const { return foreground_ && batteryAllows() && maxTwinkles_ > 0; }
  int twinkling() const { return twinkling_; }
  double lastDrawnSeconds() const { return lastDrawn_; }
  const std::vector<BackdropParticle>& particles() const { return particles_; }
  std::vector<BackdropParticle>& particles() { return particles_; }

  std::size_t particleCount() const override { return particles_.size(); }
  // Dot i at `time` (ticker seconds): dark dots draw nothing, twinkling ones dim and return.
  kit::ParticleDraw particleDraw(std::size_t i, double time, double width, double height) const override;

  // A uniform real in [0, 1) with 53 bits: (a * 2^27 + b) / 2^53, a below 2^26, b below 2^27.
  double random();

 private:
  struct Transition {
    double from = 0, to = 0, elapsed = 0, duration = 0;
    kit::CubicCurve curve = kit::kLinear;
  };
  void rebirth(BackdropParticle& p);
  // Advances the level by dt seconds; true when it changed.
  bool advanceLevel(double dt);
  void endTwinkles();
  void updateTicker();

  std::mt19937_64 gen_;
  int maxTwinkles_;
  std::vector<BackdropParticle> particles_;
  double target_ = 0;  // the page's backdrop level
  double level_ = 0;
  Transition tr_;
  int twinkling_ = 0;
  double lastFrameMs_ = 0;
  double lastDrawn_ = 0;
  bool needsDraw_ = false;
  bool foreground_ = true;
  BatteryState battery_ = BatteryState::unknown;
  bool started_ = false, ticking_ = false;
};

}  // namespace tavo::ui::home
