/*
 * Maps a pointer to a fractional dock index and moves the pill with a damped spring, frame by
 * frame. animateTo arms the spring, repeated ticks advance it until it snaps onto the target, and
 * jumpTo skips the motion.
 */
#include "ui/settings/desktop/dock_bar.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::ui::settings {

double dockIndexAt(double x, double width, int n, bool rightToLeft) {
  // Guards: no items, or no room between the margins, would divide by zero.
  if (n <= 0 || width <= 8) return 0;
  const double slot = (width - 8) / n;
  // Half a slot is taken off so that an item's centre gives its whole index: width 308 with 3
  // items makes slots of 100, and x = 154 gives 1.5 - 0.5 = 1.
  const double i = std::clamp((x - 4) / slot - 0.5, 0.0, static_cast<double>(n - 1));
  return rightToLeft ? (n - 1) - i : i;
}

void DockThumbSpring::animateTo(double t, SpringParams p, double elapsedMs) {
  target = t;
  params_ = p;
  settling = false;
  // A spring already moving keeps its velocity and last frame time, so a new target does not drop
  // the time since that frame.
  if (!running_) {
    running_ = true;
    lastElapsedMs_ = elapsedMs;
  }
}

void DockThumbSpring::jumpTo(double index) {
  position = target = index;
  velocity = stretch = stretchVelocity = 0;
  settling = false;
  running_ = false;
}

bool DockThumbSpring::tick(double elapsedMs) {
  if (!running_) return false;
  double dt = std::clamp((elapsedMs - lastElapsedMs_) / 1000.0, 0.0, 0.05);
  lastElapsedMs_ = elapsedMs;
  const double k = params_.stiffness, zeta = params_.dampingRatio;
  while (dt > 0) {
    const double h = std::min(dt, 0.002);
    dt -= h;
    velocity += (k * (target - position) - 2 * zeta * std::sqrt(k) * velocity) * h;
    position += velocity * h;
    const double stretchTarget =
        position >= 0 && position <= maxPosition ? std::min(0.035 * std::abs(velocity), 0.22) : 0.0;
    // Once the stretch has dipped below zero and turned back, damping rises from 0.18 to critical
    // (1.0), which ends the wobble.
    if (stretch < 0 && stretchVelocity >= 0) settling = true;
    const double zs = settling ? 1.0 : 0.18;
    stretchVelocity += (300 * (stretchTarget - stretch) - 2 * zs * std::sqrt(300.0) * stretchVelocity) * h;
    stretch += stretchVelocity * h;
  }
  const bool pillSettled = std::abs(target - position) < 0.001 && std::abs(velocity) < 0.01;
  const bool stretchSettled = std::abs(stretch) < 0.001 && std::abs(stretchVelocity) < 0.01;
  if (pillSettled && stretchSettled) {
    position = target;
    velocity = stretch = stretchVelocity = 0;
    settling = false;
    running_ = false;
  }
  return running_;
}

}  // namespace tavo::ui::settings
