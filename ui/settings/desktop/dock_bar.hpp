#pragma once
// The glass dock bar's rules: the item under a pointer and the pill's spring (position in item
// units with a secondary stretch spring that deforms the lens while the pill moves fast),
// integrated in steps of at most 2 ms over at most 50 ms a frame.
#include <cstdint>

namespace tavo::ui::settings {

// The fractional item index under local x (4-pixel inner margin), within 0 … n − 1 and
// mirrored right to left. A bar without items or without room (W ≤ 8) answers 0.
double dockIndexAt(double x, double width, int itemCount, bool rightToLeft);

struct SpringParams {
  double dampingRatio = 0.72, stiffness = 520;
};
inline constexpr SpringParams kFollowFinger{0.9, 1600};
inline constexpr SpringParams kRelease{0.72, 520};

class DockThumbSpring {
 public:
  double position = 0, velocity = 0, target = 0;
  double stretch = 0, stretchVelocity = 0;
  bool settling = false;
  int maxPosition = 0;

  // Sets the target and parameters, clears settling and starts ticking (the next tick
  // measures from `elapsedMs`).
  void animateTo(double target, SpringParams p, double elapsedMs);
  void jumpTo(double index);
  // One frame at `elapsedMs`; false once the pill and its stretch have settled (ticker stops).
  bool tick(double elapsedMs);
  bool running() const { return running_; }

 private:
  SpringParams params_ = kRelease;
  double lastElapsedMs_ = 0;
  bool running_ = false;
};

}  // namespace tavo::ui::settings
