/*
 * Advances a particle show tick by tick and manages the images its frames are drawn into. The
 * owner's ticker calls tick(), which moves the particles held in the FireworkView, decides whether
 * the show is over, then whether a new picture is worth drawing. Drawing goes through the owner's
 * render hook; the id it returns enters FrameImagePool and becomes the current frame, while the
 * frame it replaces turns free for a later render to draw from. Two repeating timers set up by
 * start() shrink the pools between ticks. Once the show has finished, ticks change nothing until
 * launch() clears the flag; dispose() is final.
 */
#include "ui/kit/fireworks_driver.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavo::ui::kit {

namespace {
constexpr std::int64_t kMinTickUs = 16667;  // at most 60 updates a second
constexpr double kMaxStepMs = 50;
constexpr int kIdleFrames = 20;
constexpr std::size_t kDeadStarsKept = 30, kDeadSparksKept = 60, kSpareFlashesKept = 15;
// The cleanup pass runs every 2 s and wants more than 5 s of idleness, so a free image can linger
// for about 7 s: one released just as a pass runs is exactly 5 s old or less until the fourth pass
// after it.
constexpr std::int64_t kPoolCleanupMs = 2000, kTrimMs = 8000, kImageMaxIdleMs = 5000;

// Dropping the action also frees whatever it captured, so a star parked in the dead list holds on
// to nothing.
void clearStar(FireworkStar& s) {
  s.crackleAction = nullptr;
  s.secondColour.reset();
  s.alive = false;
}
}  // namespace

// ---- image pool ----

std::optional<int> FrameImagePool::acquire(int width, int height, std::int64_t nowMs) {
  for (auto& e : entries_) {
    if (!e.inUse && e.width == width && e.height == height) {
      e.inUse = true;
      e.lastUsedMs = nowMs;
      return e.image;
    }
  }
  return std::nullopt;
}

void FrameImagePool::add(int image, int width, int height, std::int64_t nowMs) {
  // With eight entries held, one free entry is evicted before the append, so the count stays at
  // eight. Entries in use are skipped; if all are in use the pool simply grows.
  if (entries_.size() > 7) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->inUse && (oldest == entries_.end() || it->lastUsedMs < oldest->lastUsedMs)) oldest = it;
    }
    if (oldest != entries_.end()) {
      const int img = oldest->image;
      // The entry leaves the list before the callback runs, so the pool no longer offers an id
      // that is being disposed.
      entries_.erase(oldest);
      if (dispose_) dispose_(img);
    }
  }
  entries_.push_back({image, width, height, nowMs, false});
}

void FrameImagePool::release(int image, std::int64_t nowMs) {
  for (auto& e : entries_) {
    if (e.image == image) {
      e.inUse = false;
      e.lastUsedMs = nowMs;
      return;
    }
  }
}

void FrameImagePool::forget(int image) {
  std::erase_if(entries_, [image](const Entry& e) { return e.image == image; });
}

bool FrameImagePool::markInUse(int image, std::int64_t nowMs) {
  for (auto& e : entries_) {
    if (e.image == image) {
      e.inUse = true;
      e.lastUsedMs = nowMs;
      return true;
    }
  }
  return false;
}

void FrameImagePool::cleanup(std::int64_t nowMs) {
  // Ids are collected first and disposed after the erase, which keeps the callback from running
  // while the vector is being rearranged.
  std::vector<int> gone;
  std::erase_if(entries_, [&](const Entry& e) {
    const bool stale = !e.inUse && nowMs - e.lastUsedMs > kImageMaxIdleMs;
    if (stale) gone.push_back(e.image);
    return stale;
  });
  if (dispose_) for (int img : gone) dispose_(img);
}

void FrameImagePool::dropFree() {
  std::vector<int> gone;
  std::erase_if(entries_, [&](const Entry& e) {
    if (!e.inUse) gone.push_back(e.image);
    return !e.inUse;
  });
  if (dispose_) for (int img : gone) dispose_(img);
}

void FrameImagePool::clear() {
  auto all = std::move(entries_);
  entries_.clear();
  if (dispose_) for (const auto& e : all) dispose_(e.image);
}

// ---- driver ----

FireworksDriver::FireworksDriver(home::RuntimeScheduler& sched, FireworkView& view, EffectRandom& rnd,
                                 Hooks hooks)
    : sched_(sched), view_(view), rnd_(rnd), hooks_(std::move(hooks)), images_(hooks_.disposeImage.function()) {}

// dispose() calls hooks, the scheduler and the view, so all of them must outlive the driver unless
// dispose() has already run.
FireworksDriver::~FireworksDriver() { dispose(); }

void FireworksDriver::start() {
  if (disposed_) return;
  // The timer checks make a second call harmless: a running timer is kept, not doubled.
  if (!cleanupTimer_) {
    cleanupTimer_ = sched_.startTimer(kPoolCleanupMs, true, [this] { images_.cleanup(sched_.monotonicMs()); });
  }
  if (!trimTimer_) trimTimer_ = sched_.startTimer(kTrimMs, true, [this] { trim(); });
}

void FireworksDriver::launch() {
  if (disposed_ || view_.disposed()) return;
  finished_ = false;
  // Refilled so that the new show gets its full run of empty ticks before it can be declared over.
  idleFrames_ = kIdleFrames;
  view_.launchOpeningSalvo();
}

void FireworksDriver::tick(std::int64_t elapsedUs) {
  if (disposed_) return;
  if (elapsedUs - lastTickUs_ < kMinTickUs) return;
  // Integer division drops the fraction: 16667 µs becomes a 16 ms step. A 200 ms stall moves the
  // particles by 50 ms, so they slow down instead of jumping.
  const double dt = std::min<double>(static_cast<double>((elapsedUs - lastTickUs_) / 1000), kMaxStepMs);
  lastTickUs_ = elapsedUs;
  if (finished_) return;

  step(dt);

  // Flashes and burst markers do not count here. Any particle refills the counter, so the 20 empty
  // ticks must be consecutive.
  if (!view_.shells().empty() || !view_.stars().empty() || !view_.sparks().empty()) {
    idleFrames_ = kIdleFrames;
  } else if (--idleFrames_ <= 0) {
    hooks_.done();
    finished_ = true;
    releaseCurrent();
    hooks_.redraw();
  }
  if (finished_ || disposed_) return;

  const auto size = hooks_.canvasSize();
  if (!canvas_ || *canvas_ != size) canvas_ = size;

  // Under load the picture is left as it is: 500 particles at a step of at most 32 ms, or
  // 1000 at a step of at most 48 ms.
  const std::size_t n = view_.stars().size() + view_.sparks().size();
  // The particles have already moved; skipping only delays the picture. With 600 particles a 16 ms
  // step is skipped and a 40 ms step is drawn; with 1200 the 40 ms step is skipped too and a 50 ms
  // step is drawn.
  if (n >= 500 && dt <= 48 && (n >= 1000 || dt <= 32)) return;
  renderFrame(size.first, size.second);
}

void FireworksDriver::step(double dt) {
  updateShells(dt);
  updateStars(dt);
  updateSparks(dt);
  updateFlashes(dt);
  updateBursts(dt);
}

void FireworksDriver::updateShells(double dt) {
  auto& shells = view_.shells();
  // Walked backwards so that an erase shifts only entries already visited.
  for (std::size_t i = shells.size(); i-- > 0;) {
    auto& sh = *shells[i];
    if (sh.comet) {
      updateStar(*sh.comet, dt);
      if (sh.comet->life <= 0) sh.burst = true;
    }
    if (sh.burst) {
      if (sh.comet) clearStar(*sh.comet);
      sh.comet.reset();
      shells.erase(shells.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void FireworksDriver::updateStar(FireworkStar& s, double dt) {
  s.life -= dt;
  if (s.life <= 0) {
    // The on-death action may add stars to the list being walked: run it on a copy.
    if (auto action = s.crackleAction) action();
    // The action may have made the star vector reallocate, so `s` must not be touched after the
    // call.
    return;
  }
  s.prev = s.pos;
  const double stepScale = (s.heavy ? 0.1 : 0.15) * dt;
  s.pos.x += s.vx * stepScale;
  s.pos.y += s.vy * stepScale;
  // Damping applies once per update whatever `dt` is, while the move and the downward pull scale
  // with it.
  const double damping = s.heavy ? 0.98 : 0.985;
  s.vx *= damping;
  s.vy = s.vy * damping + 0.0009 * dt;

  const double u = s.initialLife > 0 ? s.life / s.initialLife : 0;
  s.opacity = u;
  const double speed = std::sqrt(s.vx * s.vx + s.vy * s.vy);
  s.headSize = (s.heavy ? 3 : 2) * (0.08 * speed + 1);
  // Faster stars get bigger heads and longer trails: a light star at speed 5 has a head of 2.8 and
  // a length of 24, which gives 12 trail points.
  const double trailLength = (s.heavy ? 20 : 12) * (0.2 * speed + 1);
  s.trailLimit = static_cast<int>(std::lround(trailLength / 2));
  s.trail.insert(s.trail.begin(), s.pos);
  if (s.trail.size() > static_cast<std::size_t>(std::max(s.trailLimit, 0))) {
    s.trail.resize(static_cast<std::size_t>(std::max(s.trailLimit, 0)));
  }

  if (s.glitterIntervalMs > 0) {
    s.glitterCountdown -= dt;
    if (s.glitterCountdown <= 0) {
      // Sparks thin out as the star ages: an interval of 200 ms gives 150 ms at full life and 550
      // ms at half life. Adding to the countdown, not overwriting it, carries the overshoot into
      // the next wait.
      s.glitterCountdown += s.glitterIntervalMs * ((1 - u) * 4 + 0.75);
      FireworkSpark sp;
      if (!view_.deadSparks().empty()) {
        // A recycled spark brings old values along; all its fields are overwritten below, and a
        // field added to FireworkSpark must be too.
        sp = view_.deadSparks().back();
        view_.deadSparks().pop_back();
      }
      const double angle = rnd_.nextDouble() * 2 * std::numbers::pi;
      sp.life = s.glitterSparkLife * (rnd_.nextDouble() * s.glitterLifeVariation + 0.8);
      const double v = rnd_.nextDouble() * s.glitterSparkSpeed * u;
      sp.pos = sp.prev = s.pos;
      sp.vx = std::sin(angle) * v;
      sp.vy = std::cos(angle) * v;
      sp.colour = s.glitterColour;
      view_.sparks().push_back(sp);
    }
  }

  if (s.life < s.colourSwitchMs && s.secondColour && !s.colourChanged) {
    s.colourChanged = true;
    s.colour = *s.secondColour;
    if (s.colour == 0) {
      // A transparent second colour ends the star on the next tick.
      s.glitterIntervalMs = 0;
      s.life = 1;
    }
  }
}

void FireworksDriver::updateStars(double dt) {
  auto& stars = view_.stars();
  // Indices, not iterators: an on-death action may append stars.
  for (std::size_t i = 0; i < stars.size(); ++i) updateStar(stars[i], dt);
  auto& dead = view_.deadStars();
  std::vector<FireworkStar> live;
  live.reserve(stars.size());
  for (auto& s : stars) {
    if (s.life > 0) {
      live.push_back(std::move(s));
      continue;
    }
    clearStar(s);
    if (dead.size() < kDeadStarsKept) {
      s.life = 0;
      s.colourChanged = false;
      s.trail.clear();
      dead.push_back(std::move(s));
    }
  }
  stars = std::move(live);
}

void FireworksDriver::updateSparks(double dt) {
  auto& sparks = view_.sparks();
  auto& dead = view_.deadSparks();
  std::size_t keep = 0;
  for (std::size_t i = 0; i < sparks.size(); ++i) {
    auto& sp = sparks[i];
    sp.life -= dt;
    sp.prev = sp.pos;
    // Spark velocity is a distance per update, not per millisecond as for stars.
    sp.pos.x += sp.vx;
    sp.pos.y += sp.vy;
    sp.vx *= 0.9;
    sp.vy = sp.vy * 0.9 + 0.0009 * dt;
    if (sp.life <= 0) {
      if (dead.size() < kDeadSparksKept) {
        sp.life = 0;
        dead.push_back(sp);
      }
      continue;
    }
    // Survivors slide down over the dead ones, which keeps their order without a second vector.
    if (keep != i) sparks[keep] = sp;
    ++keep;
  }
  sparks.resize(keep);
}

void FireworksDriver::updateFlashes(double dt) {
  for (std::size_t i = flashes_.size(); i-- > 0;) {
    flashes_[i].remainingMs -= dt;
    if (flashes_[i].remainingMs <= 0) {
      if (spareFlashes_.size() < kSpareFlashesKept) spareFlashes_.push_back(flashes_[i]);
      flashes_.erase(flashes_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void FireworksDriver::updateBursts(double dt) {
  auto& markers = view_.markers();
  for (std::size_t i = markers.size(); i-- > 0;) {
    // A marker starting at 1000 ms fires when its countdown reaches zero, then runs on to -2500
    // before it is erased.
    auto& m = *markers[i];
    // A fired timer keeps counting so that it can leave 2500 ms later.
    if (m.countdownMs > 0 || m.fired) m.countdownMs -= dt;
    if (m.countdownMs <= 0 && !m.fired) {
      m.fired = true;
      FireworkFlash f;
      if (!spareFlashes_.empty()) {
        f = spareFlashes_.back();
        spareFlashes_.pop_back();
      }
      f.remainingMs = 1500;
      f.totalMs = 1500;
      flashes_.push_back(f);
    }
    if (m.fired && m.countdownMs <= -2500) markers.erase(markers.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void FireworksDriver::trim() {
  if (disposed_) return;
  const std::size_t n = view_.stars().size() + view_.sparks().size() + view_.shells().size();
  if (n > 1000) {
    auto& dead = view_.deadStars();
    if (dead.size() > 50) {
      for (std::size_t i = 50; i < dead.size(); ++i) clearStar(dead[i]);
      dead.resize(50);
    }
    if (view_.deadSparks().size() > 100) view_.deadSparks().resize(100);
    auto& paints = view_.resources().paints;
    paints.reclaimInUse();
  }
  if (images_.entries().size() > 6) images_.dropFree();
}

void FireworksDriver::renderFrame(double w, double h) {
  const double dpr = hooks_.devicePixelRatio();
  const int pw = static_cast<int>(std::lround(w * dpr));
  const int ph = static_cast<int>(std::lround(h * dpr));
  if (pw <= 0 || ph <= 0) return;
  const std::int64_t now = sched_.monotonicMs();
  const auto reused = images_.acquire(pw, ph, now);
  // With a steady size, frame 2 draws over frame 1, still current. Frame 3 finds frame 1 free and
  // draws over that, while frame 2 stays on show.
  const std::optional<int> previous = reused ? reused : current_;
  const std::optional<int> before = current_;
  auto& pool = view_.resources().paints;
  const auto made = hooks_.render(pw, ph, dpr, [&](KitCanvas& c) {
    paintFireworks(c, {0, 0, w, h}, previous, view_.stars(), view_.sparks(), pool);
  });
  // Disposed only after the render, which has just read from it, and forgotten first so the pool
  // cannot hand it out again.
  if (reused) {
    images_.forget(*reused);
    hooks_.disposeImage(*reused);
  }
  // A failed render leaves the current frame showing.
  if (!made) return;
  images_.add(*made, pw, ph, now);
  images_.markInUse(*made, now);
  ++rendered_;
  // The render hook may have ended the show or changed the current frame; the new image then goes
  // back to the pool as free.
  if (!finished_ && !disposed_ && current_ == before) {
    releaseCurrent();
    current_ = made;
    hooks_.redraw();
  } else {
    images_.release(*made, now);
  }
}

void FireworksDriver::releaseCurrent() {
  // Only marks the image free; the pool decides when to dispose it.
  if (current_) images_.release(*current_, sched_.monotonicMs());
  current_.reset();
}

void FireworksDriver::dispose() {
  if (disposed_) return;
  // Set first, so a callback that re-enters dispose() or tick() returns at once.
  disposed_ = true;
  if (cleanupTimer_) sched_.cancelTimer(cleanupTimer_);
  if (trimTimer_) sched_.cancelTimer(trimTimer_);
  cleanupTimer_ = trimTimer_ = 0;
  current_.reset();
  // Covers the current frame too, since it is still held in the pool; hence the plain reset above.
  images_.clear();
  flashes_.clear();
  spareFlashes_.clear();
  view_.dispose();
}

}  // namespace tavo::ui::kit
