#pragma once
// The frame loop of the home's fireworks show over a FireworkView: motion of shells, stars,
// sparks, flashes and burst timers at most 60 times a second (a step never longer than
// 50 ms), recycling pools, off-screen frames in images reused by exact pixel size, frame
// dropping under load, the 8 s trimming pass and the end of the show after 20 frames without
// particles. Everything runs on the UI loop: the owner feeds ticks (the ticker's elapsed
// time) and the scheduler runs the two periodic timers. Images are ids the owner's renderer
// makes and disposes; the driver only decides which to keep.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ui/home/scheduler.hpp"
#include "ui/kit/effects.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::kit {

// Images of rendered frames, reused by exact pixel size.
class FrameImagePool {
 public:
  struct Entry {
    int image = 0;
    int width = 0, height = 0;
    std::int64_t lastUsedMs = 0;
    bool inUse = false;
  };
  explicit FrameImagePool(std::function<void(int image)> dispose) : dispose_(std::move(dispose)) {}
  // The first free entry of that size, marked in use; none otherwise.
  std::optional<int> acquire(int width, int height, std::int64_t nowMs);
  // Drops the oldest free entry when more than 7 are held, then appends the image free.
  void add(int image, int width, int height, std::int64_t nowMs);
  // Marks the image free again (ignored when it is not held).
  void release(int image, std::int64_t nowMs);
  // Removes the entry of the image without disposing it.
  void forget(int image);
  bool markInUse(int image, std::int64_t nowMs);
  // Disposes free entries last used more than 5 s ago.
  void cleanup(std::int64_t nowMs);
  // Disposes every free entry.
  void dropFree();
  void clear();  // disposes everything
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::function<void(int)> dispose_;
  std::vector<Entry> entries_;
};

struct FireworkFlash {
  double remainingMs = 1500, totalMs = 1500;
};

class FireworksDriver {
 public:
  struct Hooks {
    // Draws one frame of `pixelW` × `pixelH` pixels: `paint` draws the scene (scaled by the
    // device pixel ratio) on the canvas it is given; the answer is the new image's id, or none
    // when the picture could not be made.
    Hook<std::optional<int>(int pixelW, int pixelH, double dpr, const std::function<void(KitCanvas&)>& paint)> render;
    Hook<void(int image)> disposeImage;
    Hook<std::pair<double, double>()> canvasSize;  // logical size now
    Hook<double()> devicePixelRatio;
    Hook<void()> redraw;  // the current frame changed
    Hook<void()> done;    // the show ended (the home clears its flag)
  };

  FireworksDriver(home::RuntimeScheduler& sched, FireworkView& view, EffectRandom& rnd, Hooks hooks);
  ~FireworksDriver();
  FireworksDriver(const FireworksDriver&) = delete;
  FireworksDriver& operator=(const FireworksDriver&) = delete;

  // Starts the pool's 2 s cleanup and the 8 s trimming timers; the owner starts its ticker.
  void start();
  // One frame of the ticker; `elapsedUs` counts from the ticker's start.
  void tick(std::int64_t elapsedUs);
  // Clears `finished` and launches the opening salvo (three shells, each with a burst timer).
  void launch();
  void trim();
  // Stops everything, releases the current frame and empties every list and pool.
  void dispose();

  bool finished() const { return finished_; }
  bool disposed() const { return disposed_; }
  int idleFrames() const { return idleFrames_; }
  std::optional<int> currentFrame() const { return current_; }
  std::vector<FireworkFlash>& flashes() { return flashes_; }
  std::vector<FireworkFlash>& spareFlashes() { return spareFlashes_; }
  FrameImagePool& images() { return images_; }
  int framesRendered() const { return rendered_; }

  // The motion rules, public for tests.
  void updateStar(FireworkStar& s, double dt);
  void updateSparks(double dt);

 private:
  void step(double dt);
  void updateShells(double dt);
  void updateStars(double dt);
  void updateFlashes(double dt);
  void updateBursts(double dt);
  void renderFrame(double w, double h);
  void releaseCurrent();

  home::RuntimeScheduler& sched_;
  FireworkView& view_;
  EffectRandom& rnd_;
  Hooks hooks_;
  FrameImagePool images_;
  std::vector<FireworkFlash> flashes_, spareFlashes_;
  std::optional<int> current_;
  std::optional<std::pair<double, double>> canvas_;
  std::int64_t lastTickUs_ = 0;
  int idleFrames_ = 20;
  bool finished_ = false, disposed_ = false;
  int rendered_ = 0;
  home::RuntimeScheduler::TimerId cleanupTimer_ = 0, trimTimer_ = 0;
};

}  // namespace tavo::ui::kit
