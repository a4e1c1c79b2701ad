/*
 * Computes and paints decorative effects: fireworks, a star field, a pulsing badge, a glass lens,
 * a sparkline and some small shapes. Shell launches draw their randomness from EffectRandom and
 * append stars to the view, and the painter turns these into strokes with Paints borrowed from a
 * PaintPool. The star field keeps a speed, a running transition and a ticking flag that must
 * agree, so its setters end in one ticker update. The remaining code is mostly pure geometry:
 * callers pass sizes and progress and get back points, radii or uniforms, which makes the numbers
 * testable without a display.
 */
#include "ui/kit/effects.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavo::ui::kit {

namespace {
constexpr double kPi = std::numbers::pi;
// Shared by the sparkline's dashed guide and the chevron. The top byte 0x4D is the alpha, 77/255,
// about 30 %.
constexpr Argb kMutedDotColour = 0x4DEBEBF5;

// Multiplies the colour's own alpha instead of replacing it, so a translucent colour stays
// proportionally translucent: alpha 0x80 at opacity 0.5 gives about 0.25. Opacity outside 0 to 1
// is clamped first.
Argb scaleAlpha(Argb c, double opacity) {
  const double a = static_cast<double>(c >> 24) / 255.0;
  return withOpacity(c, a * std::clamp(opacity, 0.0, 1.0));
}
}  // namespace

double EffectRandom::nextDouble() {
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
}

// A bound of 1 or less gives 0 without using up a draw, so such a call does not shift a seeded
// sequence.
int EffectRandom::nextInt(int bound) {
  if (bound <= 1) return 0;
  const int v = static_cast<int>(nextDouble() * bound);
  // Guards the table lookups of the callers should a draw round up to the bound itself.
  return std::clamp(v, 0, bound - 1);
}

// ---- fireworks ----

const std::vector<FireworkColour>& fireworkColours() {
  static const std::vector<FireworkColour> table = {
      {"Red", 0xFFFF0040},    {"Green", 0xFF00FF40}, {"Blue", 0xFF0080FF}, {"Purple", 0xFFB000FF},
      {"Gold", 0xFFFFBF00},   {"White", 0xFFFFFFFF}, {"Orange", 0xFFFF4000}, {"Pink", 0xFFFF0080},
      {"Cyan", 0xFF00FFFF},   {"Lime", 0xFF80FF00},
  };
  return table;
}

// avoidWhite makes white rarer, it does not rule it out: a white pick is redrawn once, with
// probability 0.6, and the redraw may be white again. With ten colours white falls from 10 % to
// 0.1 * (0.4 + 0.6 * 0.1) = 4.6 %. Only `exclude` is a guarantee.
Argb pickFireworkColour(EffectRandom& rnd, const PickColourOptions& o) {
  const auto& t = fireworkColours();
  const int n = static_cast<int>(t.size());
  int i = rnd.nextInt(n);
  if (o.avoidWhite && t[i].colour == kFireworkWhite && rnd.nextDouble() < 0.6) i = rnd.nextInt(n);
  if (o.exclude) {
    // Every colour but one stays possible, so this ends with probability 1.
    while (t[i].colour == *o.exclude) i = rnd.nextInt(n);
  }
  return t[i].colour;
}

// The pool keeps ownership and the caller borrows the raw pointer until give(). The pointer stays
// valid while the vectors grow, because the Paint lives on the heap and only its unique_ptr moves.
Paint* PaintPool::take() {
  std::unique_ptr<Paint> p;
  if (!free_.empty()) {
    p = std::move(free_.back());
    free_.pop_back();
    *p = Paint{};  // opaque white, width 1, fill, source-over
  } else {
    p = std::make_unique<Paint>();
  }
  Paint* raw = p.get();
  inUse_.push_back(std::move(p));
  return raw;
}

void PaintPool::give(Paint* p) {
  auto it = std::find_if(inUse_.begin(), inUse_.end(), [p](const auto& u) { return u.get() == p; });
  // A pointer that is not on loan, such as null or one already given back, is ignored, so a Paint
  // cannot enter the free list twice.
  if (it == inUse_.end()) return;
  auto owned = std::move(*it);
  inUse_.erase(it);
  // With the free list full, `owned` goes out of scope here and the Paint is destroyed, which
  // bounds the memory kept after a busy frame.
  if (free_.size() < kMaxFree) free_.push_back(std::move(owned));
}

// Takes back every Paint on loan at once. Pointers from earlier take() calls must not be used
// afterwards: their Paints are either up for reuse or, beyond kMaxFree, destroyed by the clear
// below.
void PaintPool::reclaimInUse() {
  for (auto& p : inUse_) {
    if (free_.size() < kMaxFree) free_.push_back(std::move(p));
  }
  inUse_.clear();
}

// Destroys the borrowed Paints too, so pointers still held by a caller dangle after this.
void PaintPool::clear() {
  free_.clear();
  inUse_.clear();
}

// Rolls the look of one shell. About 72 % of shells may get a second colour, the others keep one
// colour with white at its full chance. Size and life grow linearly with `s`: at s = 1 the size is
// 130 and the star life 1200 ms.
FireworkShell createShell(EffectRandom& rnd, const std::string& type, double s) {
  (void)type;  // every type name is drawn as a chrysanthemum
  FireworkShell sh;
  sh.type = "Crysanthemum";
  const double r = rnd.nextDouble();
  if (r < 0.72) {
    sh.colour = pickFireworkColour(rnd, {.avoidWhite = true, .exclude = std::nullopt});
    // A white shell in this branch gets a second colour in every case, others in 20 % of cases.
    // Excluding the first colour makes the later switch visible.
    const bool second = rnd.nextDouble() < 0.2 || sh.colour == kFireworkWhite;
    if (second) sh.secondColour = pickFireworkColour(rnd, {.avoidWhite = true, .exclude = sh.colour});
  } else {
    sh.colour = pickFireworkColour(rnd);
  }
  sh.glitterColour = rnd.nextInt(2) == 0 ? kFireworkGold : kFireworkWhite;
  sh.size = 40 * s + 90;
  sh.starLifeMs = 200 * s + 1000;
  sh.lifeSpread = 0.15;
  sh.starCountFactor = 1.8;
  sh.lightMode = "light";
  sh.crackle = false;
  return sh;
}

std::vector<FireworkStar> burstShell(EffectRandom& rnd, const FireworkShell& shell, KitPoint at) {
  std::vector<FireworkStar> out;
  const double k = shell.size / 96.0;
  const int n = std::max(12, static_cast<int>(std::lround(shell.starCountFactor)));
  const double d = std::sqrt(n / kPi) * kPi;
  const int rings = static_cast<int>(std::max(d / 2, 12.0));
  auto makeStar = [&](double theta, double c) {
    FireworkStar st;
    st.pos = st.prev = at;
    const double v = c * k;
    st.vx = std::sin(theta) * v;
    // The subtracted term gives each star the same small upward push, 0.064 for a shell of size
    // 96, on top of its radial speed.
    st.vy = std::cos(theta) * v - shell.size / 1500.0;
    st.colour = shell.colour;
    // Lives differ by up to 15 % so that the stars do not all go out in the same frame.
    st.life = shell.starLifeMs + rnd.nextDouble() * shell.starLifeMs * 0.15;
    st.initialLife = st.life;
    st.glitterColour = shell.glitterColour;
    st.glitterCountdown = rnd.nextDouble() * 200.0;
    if (shell.secondColour) {
      // The switch comes 32 to 37 % into the shell's base life, for 1000 ms between 320 and 370
      // ms, with each star choosing its own moment.
      st.colourSwitchMs = shell.starLifeMs * (0.32 + rnd.nextDouble() * 0.05);
      st.secondColour = shell.secondColour;
    }
    out.push_back(std::move(st));
  };
  for (int j = 0; j < rings; ++j) {
    const double c = std::cos(static_cast<double>(j) / rings * kPi / 2);
    const double ringLen = d * c;
    const int count = static_cast<int>(std::lround(ringLen));
    // Must precede the division by ringLen below.
    if (count <= 0 || ringLen <= 0) continue;
    const double sigma = 2 * kPi / ringLen;
    const double offset = rnd.nextDouble() * sigma;
    // The offset turns each ring by a random part of one gap, so rings do not line up in spokes.
    // The jitter stays under 0.3 of a gap, so neighbours keep their order.
    for (int i = 0; i < count; ++i) makeStar(i * sigma + offset + rnd.nextDouble() * 0.3 * sigma, c);
  }
  return out;
}

// Registers one more user of an image. The caller owns the entry while the registry holds a bare
// pointer to it, so the entry has to go back through releaseImage, or the registry be cleared,
// before it is destroyed.
std::unique_ptr<FireworkResources::ImageEntry> FireworkResources::addImageUser(int imageId) {
  auto e = std::make_unique<ImageEntry>();
  e->imageId = imageId;
  imageUsers[imageId].push_back(e.get());
  return e;
}

// Drops one user and disposes of the image when the last one leaves. An entry already marked
// released, as clear() does, is simply destroyed, so holders may release after a clear without a
// second disposal.
void FireworkResources::releaseImage(std::unique_ptr<ImageEntry> e) {
  if (!e || e->released) return;
  e->released = true;
  auto it = imageUsers.find(e->imageId);
  if (it == imageUsers.end()) return;
  auto& users = it->second;
  users.erase(std::remove(users.begin(), users.end(), e.get()), users.end());
  if (users.empty()) {
    // Copied because erasing the map node invalidates `it`, and the id is still needed for the
    // callback.
    const int id = it->first;
    imageUsers.erase(it);
    if (disposeImage) disposeImage(id);
  }
}

void FireworkResources::clear() {
  if (timer) timer->cancel();
  paints.clear();
  for (auto& [id, users] : imageUsers) {
    // The entries belong to their holders and outlive this call. The mark tells a later
    // releaseImage that nothing is left to do, and each image is disposed of once however many
    // users it had.
    for (auto* e : users) e->released = true;
    if (disposeImage) disposeImage(id);
  }
  imageUsers.clear();
  shells.clear();
  markers.clear();
}

void FireworkView::setAfterglowImage(int imageId) {
  if (disposed_) return;
  if (afterglow_) res_.releaseImage(std::move(afterglow_));
  afterglow_ = res_.addImageUser(imageId);
}

// Creates a shell and bursts it at once; there is no rising phase here. A stage size, when set,
// takes the place of the view's own size. The shell and its marker are shared with the resource
// registry.
void FireworkView::launchShell(const std::string& type, double heightFraction, double xFraction) {
  if (disposed_) return;
  const double x = std::clamp(xFraction, 0.0, 1.0);
  const double h = std::clamp(heightFraction, 0.0, 1.0);
  auto shell = std::make_shared<FireworkShell>(createShell(*rnd_, type, sizeFactor_));
  res_.shells.push_back(shell);
  const double w = stage_ ? stage_->first : ownW_;
  const double ht = stage_ ? stage_->second : ownH_;
  // Keeps bursts off the edges: a 40 unit margin on each side, then the middle 76 % of the
  // remaining width. For a width of 400, x = 0, 0.5 and 1 land at 78.4, 200 and 321.6. The height
  // fraction counts downwards from the top margin, so a larger value bursts lower.
  const KitPoint at{40 + (w - 80) * (0.76 * x + 0.12), 40 + (ht - 80) * h};
  auto stars = burstShell(*rnd_, *shell, at);
  for (auto& s : stars) stars_.push_back(std::move(s));
  auto marker = std::make_shared<BurstMarker>();
  marker->pos = at;
  res_.markers.push_back(marker);
  markers_.push_back(marker);
  shell->launched = true;
  shell->burst = true;
  shells_.push_back(std::move(shell));
}

void FireworkView::launchOpeningSalvo() {
  if (disposed_) return;
  launchShell("Crysanthemum", 0.28, 0.5);
  launchShell("Crysanthemum", 0.38, 0.0);
  launchShell("Crysanthemum", 0.38, 1.0);
}

void FireworkView::dispose() {
  if (disposed_) return;
  // Set before any callback runs, so a nested dispose() or launch returns at its guard.
  disposed_ = true;
  if (stopTicker) stopTicker();
  if (statsTimer) statsTimer->cancel();
  if (afterglow_) res_.releaseImage(std::move(afterglow_));
  for (auto* list : {&stars_, &deadStars_}) {
    for (auto& s : *list) {
      s.crackleAction = nullptr;
      s.secondColour.reset();
      s.alive = false;
    }
  }
  shells_.clear();
  stars_.clear();
  sparks_.clear();
  markers_.clear();
  deadStars_.clear();
  deadSparks_.clear();
  res_.clear();
  stage_.reset();
}

// Draws back to front: the additive afterglow, then for each living star its trail and head, then
// the sparks. Each Paint taken is given back before the next star, so the pool needs few objects.
void paintFireworks(KitCanvas& c, const KitRect& bounds, std::optional<int> afterglowImage,
                    const std::vector<FireworkStar>& stars, const std::vector<FireworkSpark>& sparks,
                    PaintPool& pool) {
  if (afterglowImage) c.image(*afterglowImage, bounds, 0.8, BlendMode::plus);
  for (const auto& s : stars) {
    if (!s.alive) continue;
    const double a = s.opacity;
    const std::size_t n = s.trail.size();
    if (n >= 2) {
      Paint* p = pool.take();
      p->style = PaintStyle::stroke;
      p->roundCap = p->roundJoin = true;
      for (std::size_t j = 0; j + 1 < n; ++j) {
        // The trail runs from its bright end at index 0 to the faint end. With five points and
        // opacity 1, the four segments have opacity 1, 0.75, 0.5 and 0.25 and shrink from 0.7 to
        // 0.385 of the head size.
        const double e = static_cast<double>(j) / static_cast<double>(n - 1);
        const double op = a * (1 - e);
        if (op <= 0.1) continue;
        p->colour = scaleAlpha(s.colour, op);
        p->strokeWidth = s.headSize * 0.7 * (1 - 0.6 * e);
        c.line(s.trail[j], s.trail[j + 1], *p);
      }
      pool.give(p);
    }
    const double dx = s.pos.x - s.prev.x, dy = s.pos.y - s.prev.y;
    const double len = std::hypot(dx, dy);
    Paint* p = pool.take();
    // A star that barely moved has no usable direction, and dividing by its length could blow up,
    // so it is drawn as a dot with a white core.
    if (len <= 0.1) {
      p->colour = scaleAlpha(s.colour, a);
      c.circle(s.pos, s.headSize * 0.6, *p);
      p->colour = scaleAlpha(0xFFFFFFFF, 0.9 * a);
      c.circle(s.pos, s.headSize * 0.25, *p);
    } else {
      const double ux = dx / len, uy = dy / len, lambda = 2.5 * s.headSize;
      // The head is a streak 2.5 head sizes long along the motion, 30 % behind the position and 70
      // % ahead. For a head size of 2 it reaches from 1.5 behind to 3.5 ahead.
      const KitPoint from{s.pos.x - 0.3 * lambda * ux, s.pos.y - 0.3 * lambda * uy};
      const KitPoint to{s.pos.x + 0.7 * lambda * ux, s.pos.y + 0.7 * lambda * uy};
      p->style = PaintStyle::stroke;
      p->roundCap = true;
      p->colour = scaleAlpha(s.colour, a);
      p->strokeWidth = s.headSize * 0.8;
      c.line(from, to, *p);
      p->colour = scaleAlpha(0xFFFFFFFF, 0.9 * a);
      p->strokeWidth = s.headSize * 0.32;
      c.line(from, to, *p);
    }
    pool.give(p);
  }
  if (!sparks.empty()) {
    Paint* p = pool.take();
    p->style = PaintStyle::stroke;
    p->roundCap = true;
    p->strokeWidth = 0.7;
    for (const auto& sp : sparks) {
      p->colour = sp.colour;
      c.line(sp.pos, sp.prev, *p);
    }
    pool.give(p);
  }
}

// ---- star field ----

FieldStar makeFieldStar(EffectRandom& rnd) {
  static constexpr double kSizes[] = {0.3, 0.7, 1.0};
  static constexpr double kBright[] = {0.1, 0.3, 0.6, 0.8, 1.0};
  FieldStar s;
  s.x = rnd.nextDouble() * 2 - 1;
  s.y = rnd.nextDouble() * 2 - 1;
  // Depth starts at 0.1 or more because the painter divides by it.
  s.z = 0.1 + rnd.nextDouble() * 0.9;
  s.size = kSizes[rnd.nextInt(3)];
  s.brightness = kBright[rnd.nextInt(5)];
  s.twinkleRate = 0.3 + rnd.nextDouble() * 0.6;
  return s;
}

// Only a battery known to be discharging stops the motion; an unknown state allows it.
bool StarFieldModel::starMotionAllowed() const {
  return !(battery_ && *battery_ == BatteryState::discharging);
}

double StarFieldModel::starTargetSpeed() const {
  return active_ && starMotionAllowed() ? cfg_.speed : 0.0;
}

bool StarFieldModel::twinklingEnabled() const {
  return active_ && starMotionAllowed() && cfg_.maxTwinkles > 0;
}

// Eases from the present speed to the wanted one. Speeds within 1e-4 count as equal and end any
// transition.
void StarFieldModel::retargetStarSpeed() {
  const double target = starTargetSpeed();
  if (std::fabs(speed_ - target) > 1e-4) {
    const bool running = tr_.duration > 0 && tr_.elapsed < tr_.duration;
    // A transition already heading for this target goes on undisturbed; restarting it on each call
    // would hold the speed at the start of the curve.
    if (running && std::fabs(tr_.to - target) <= 1e-4) return;
    tr_ = Transition{speed_, target, 0.0, 1.5, target > speed_ ? kEaseIn : kEaseOutBack};
  } else {
    tr_ = Transition{speed_, speed_, 0.0, 0.0, kLinear};
    speed_ = target;
  }
  updateTicker();
}

// Brings speed, twinkling and ticker in line with the present state. Going inactive stops the
// field at once, without easing, while a discharging battery lets it slow down.
void StarFieldModel::syncStarFieldMotion(bool force) {
  if (!active_) {
    speed_ = 0;
    tr_ = Transition{0, 0, 0, 0, kLinear};
  } else {
    // Also when motion is allowed again (charger plugged in, back in the foreground), so the
    // field resumes its configured speed instead of staying still.
    retargetStarSpeed();
  }
  if (!twinklingEnabled() && twinkling_ > 0) {
    for (auto& s : stars_) {
      // A start of 0 marks a star that is not twinkling, and the cached time of -1 forces a fresh
      // calculation when it next starts.
      s.twinkleStart = 0;
      s.cachedFactor = 1.0;
      s.cachedTime = -1;
    }
    twinkling_ = 0;
    repaint_ = true;
  }
  updateTicker();
  if (force) repaint_ = true;
}

void StarFieldModel::setConfig(const StarFieldConfig& cfg) {
  const bool speedChanged = cfg.speed != cfg_.speed;
  const bool twChanged = cfg.maxTwinkles != cfg_.maxTwinkles;
  cfg_ = cfg;
  if (speedChanged) retargetStarSpeed();
  // This retargets a second time after a speed change, which is harmless: the transition just
  // started already has the same target.
  if (speedChanged || twChanged) syncStarFieldMotion(true);
}

void StarFieldModel::onLifecycle(bool resumed) {
  active_ = resumed;
  syncStarFieldMotion(true);
}

double StarFieldModel::advance(double dt) {
  if (tr_.duration > 0 && tr_.elapsed < tr_.duration) {
    // A negative step counts as zero, and capping at the duration makes the last step land exactly
    // on the target instead of on a curve value near it.
    tr_.elapsed = std::min(tr_.duration, tr_.elapsed + std::max(0.0, dt));
    const double t = tr_.elapsed / tr_.duration;
    speed_ = t >= 1.0 ? tr_.to : tr_.from + (tr_.to - tr_.from) * tr_.curve.transform(t);
  }
  updateTicker();
  return speed_;
}

bool StarFieldModel::shouldTick() const {
  // A running transition keeps ticking too: the slowing curve overshoots below zero.
  const bool transitioning = tr_.duration > 0 && tr_.elapsed < tr_.duration;
  return speed_ > 0 || starTargetSpeed() > 0 || twinklingEnabled() || transitioning;
}

void StarFieldModel::updateTicker() {
  const bool should = shouldTick();
  if (should == ticking_) return;
  // Stored before the callback, so a nested call sees the new state and does not notify again.
  ticking_ = should;
  if (onTickerChanged) onTickerChanged();
}

// Brightness dips from 1 to 0 and back once every 1 / twinkleRate: at rate 0.5 the star is dark at
// t = 1 and full again at t = 2. The result is cached per time, so a repaint at the same `now`
// skips the sine.
double starTwinkleFactor(FieldStar& s, double now) {
  if (s.twinkleStart == 0) return 1.0;
  const double t = now - s.twinkleStart;
  if (t != s.cachedTime) {
    s.cachedFactor = 1 - std::fabs(std::sin(kPi * s.twinkleRate * t));
    s.cachedTime = t;
  }
  return s.cachedFactor;
}

void paintStarField(KitCanvas& c, double w, double h, const StarFieldConfig& cfg,
                    std::vector<FieldStar>& stars, double now, int sprite) {
  c.fillRect({0, 0, w, h}, cfg.background);
  for (auto& s : stars) {
    if (!(s.z > 0)) continue;
    const double f = starTwinkleFactor(s, now);
    const int byte = static_cast<int>(std::clamp(s.brightness * f, 0.0, 1.0) * 255);
    // Perspective projection about the centre: dividing by depth pushes near stars outwards. In a
    // width of 400, x = 0.2 at z = 0.5 lands at 320.
    const double sx = s.x * 300 / s.z + w / 2;
    const double sy = s.y * 300 / s.z + h / 2;
    // Near stars are larger, up to a half side of 30. Size 1 at z = 0.5 gives 6, a square 12 wide.
    const double half = 2 * std::clamp(1.5 * s.size / s.z, 0.0, 15.0);
    c.image(sprite, {sx - half, sy - half, sx + half, sy + half}, byte / 255.0, BlendMode::srcOver);
  }
}

// ---- discovery badge ----

void DiscoveryBadgeState::sync(bool force, std::int64_t nowMs) {
  const bool must = shouldRun();
  const bool isRunning = anim_.isAnimating();
  if (must && (!isRunning || force)) {
    anim_.reset();
    anim_.repeat(nowMs, true);
    ++starts_;
  } else if (!must && (isRunning || force)) {
    anim_.reset();
  }
}

void DiscoveryBadgeState::setEnabled(bool v, std::int64_t now) {
  const bool changed = v != enabled_;
  enabled_ = v;
  sync(changed, now);
}
void DiscoveryBadgeState::setAppDiscovery(bool v, std::int64_t now) {
  if (v == discovery_) return;
  discovery_ = v;
  sync(false, now);
}
void DiscoveryBadgeState::setForeground(bool v, std::int64_t now) { foreground_ = v; sync(false, now); }
void DiscoveryBadgeState::setWindowShown(bool v, std::int64_t now) { windowShown_ = v; sync(false, now); }

// Advances the animation to nowMs as well as reading it. Over the eased pulse the three values run
// from 1, 1, 1 to 0.9, 0.8, 0.
DiscoveryBadgeState::Values DiscoveryBadgeState::values(std::int64_t nowMs) {
  const double c = kEaseInOut.transform(anim_.tick(nowMs));
  return {1.0 - 0.1 * c, 1.0 - 0.2 * c, 1.0 - c};
}

// ---- glass lens ----

bool glassLensAddsLayer(const GlassLensInputs& in) {
  return in.strength > 0 && in.width > 0 && in.height > 0;
}

// The values are identified by position alone, so the order must match what the consumer reads.
// Lengths of the lens scale by pixel ratio and transform, while the centre, already in window
// coordinates, takes only the pixel ratio. A width of 100 at ratio 2 and transform 1.5 gives a
// half width of 150.
std::vector<float> glassLensUniforms(const GlassLensInputs& in) {
  const double f = in.devicePixelRatio * in.transformScale;
  return {static_cast<float>(in.backdropWidth),
          static_cast<float>(in.backdropHeight),
          static_cast<float>(in.centreInWindow.x * in.devicePixelRatio),
          static_cast<float>(in.centreInWindow.y * in.devicePixelRatio),
          static_cast<float>(in.width / 2 * f),
          static_cast<float>(in.height / 2 * f),
          static_cast<float>(std::min(in.width, in.height) / 2 * f),
          static_cast<float>(std::clamp(in.strength, 0.0, 1.0)),
          static_cast<float>(15 * f),
          static_cast<float>(f),
          static_cast<float>(in.p)};
}

// ---- sparkline ----

SparklineGeometry sparklineGeometry(const std::vector<double>& samplesIn, double progress, double w, double h) {
  std::vector<double> s;
  for (double v : samplesIn) s.push_back(std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0);
  if (s.size() < 2) s = {0.0, 0.0};
  const std::size_t n = s.size();
  const double p = std::clamp(std::isfinite(progress) ? progress : 0.0, 0.0, 1.0);
  SparklineGeometry g;
  g.scrolling = n >= 4;
  // When scrolling, one sample waits outside each edge at progress 0. With five samples and a
  // width of 100 the step is 50 and x runs -50, 0, 50, 100, 150; at progress 1 everything has
  // moved left by one step.
  const double d = g.scrolling ? w / static_cast<double>(n - 3) : w / static_cast<double>(n - 1);
  double m = 0;
  for (std::size_t j = 0; j < n; ++j) {
    // The peak that sets the vertical scale blends with progress: the sample leaving on the left
    // loses weight as the one entering on the right gains it. Without this the curve would jump in
    // height when a peak enters or leaves.
    double wt = 1;
    if (g.scrolling) {
      if (j == 0) wt = 0;
      else if (j == 1) wt = 1 - p;
      else if (j == n - 1) wt = p;
    }
    m = std::max(m, s[j] * wt);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double x = g.scrolling ? (static_cast<double>(j) - 1 - p) * d : static_cast<double>(j) * d;
    // Leaves 4 units at the bottom and uses 90 % of the rest: for h = 48 the baseline is 44 and
    // the peak 8. The clamp matters because a partly weighted sample can exceed m. A zero peak
    // gives a flat baseline.
    const double y = m <= 0 ? h - 4 : h - 4 - std::clamp(s[j] / m, 0.0, 1.0) * (h - 8) * 0.9;
    g.points.push_back({x, y});
  }
  g.tangents.resize(n);
  g.tangents[0] = g.points[1].y - g.points[0].y;
  g.tangents[n - 1] = g.points[n - 1].y - g.points[n - 2].y;
  for (std::size_t j = 1; j + 1 < n; ++j) {
    const double d1 = g.points[j].y - g.points[j - 1].y, d2 = g.points[j + 1].y - g.points[j].y;
    // Harmonic mean of the two neighbouring slopes, and 0 at a peak, valley or flat piece, so the
    // curve does not overshoot the samples. Slopes 6 and 3 give 4.
    g.tangents[j] = d1 * d2 > 0 ? 2 * d1 * d2 / (d1 + d2) : 0;
  }
  if (g.scrolling) {
    const double y0 = g.points[n - 2].y, y1 = g.points[n - 1].y;
    const double m0 = g.tangents[n - 2], m1 = g.tangents[n - 1];
    const double t = p, t2 = t * t, t3 = t2 * t;
    // Hermite value at the right edge, which lies the fraction p of the way between the last two
    // points. It uses the same tangents as the drawn curve, so the dot sits on the line.
    const double y = (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * m0 + (-2 * t3 + 3 * t2) * y1 +
                     (t3 - t2) * m1;
    g.endDot = {w, y};
  } else {
    g.endDot = {w, g.points[n - 1].y};
  }
  return g;
}

void paintSparkline(KitCanvas& c, const std::vector<double>& samples, bool hasData, double progress,
                    double w, double h) {
  Paint dash;
  dash.style = PaintStyle::stroke;
  dash.strokeWidth = 1.5;
  dash.colour = kMutedDotColour;
  c.dashedLine({0, h - 6}, {w, h - 6}, 3, 7, dash);
  if (!hasData) return;
  const auto g = sparklineGeometry(samples, progress, w, h);
  KitPath curve;
  curve.moveTo(g.points[0].x, g.points[0].y);
  for (std::size_t j = 1; j < g.points.size(); ++j) {
    const auto& a = g.points[j - 1];
    const auto& b = g.points[j];
    // A Hermite segment becomes a Bézier one by placing the control points a third of the way in.
    // The tangents are per sample step, hence the division by 3 there too.
    const double u = (b.x - a.x) / 3;
    curve.cubicTo(a.x + u, a.y + g.tangents[j - 1] / 3, b.x - u, b.y - g.tangents[j] / 3, b.x, b.y);
  }
  KitPath area = curve;
  area.lineTo(g.points.back().x, h);
  area.lineTo(g.points.front().x, h);
  area.close();
  c.save();
  // Scrolling points lie beyond both edges and have to be cut off. The end dot is drawn after
  // restore(), as the clip would halve it at x = w.
  c.clipRect({0, 0, w, h});
  c.gradientPath(area, {0, h, withOpacity(0xFF16BD8C, 0.32), withOpacity(0xFF16BD8C, 0.0)});
  Paint line;
  line.style = PaintStyle::stroke;
  line.strokeWidth = 2;
  line.roundCap = line.roundJoin = true;
  line.colour = 0xFF16BD8C;
  c.path(curve, line);
  c.restore();
  Paint dot;
  dot.colour = 0xFF16BD8C;
  c.circle(g.endDot, 3, dot);
}

// ---- small painters ----

std::vector<KitPoint> expandGlyphArrow() {
  return {{6.8, 6.8}, {12, 6.8}, {12, 8.2}, {9.2, 8.2}, {12, 11},
          {11, 12},   {8.2, 9.2}, {8.2, 12}, {6.8, 12}};
}

void paintExpandGlyph(KitCanvas& c, double w, double h) {
  const double k = std::min(w, h) / 24.0;
  const double ox = (w - 24 * k) / 2, oy = (h - 24 * k) / 2;
  auto X = [&](double x) { return ox + x * k; };
  auto Y = [&](double y) { return oy + y * k; };
  KitPath p;
  // With the even-odd rule the two arrows inside the square become holes, whatever direction their
  // outlines run.
  p.evenOdd = true;
  p.moveTo(X(0), Y(0));
  p.lineTo(X(24), Y(0));
  p.lineTo(X(24), Y(24));
  p.lineTo(X(0), Y(24));
  p.close();
  const auto arrow = expandGlyphArrow();
  for (int flip = 0; flip < 2; ++flip) {
    for (std::size_t i = 0; i < arrow.size(); ++i) {
      // The second arrow is the first turned by 180 degrees about the centre of the 24 unit grid:
      // (6.8, 6.8) becomes (17.2, 17.2).
      const double ax = flip ? 24 - arrow[i].x : arrow[i].x;
      const double ay = flip ? 24 - arrow[i].y : arrow[i].y;
      if (i == 0) p.moveTo(X(ax), Y(ay)); else p.lineTo(X(ax), Y(ay));
    }
    p.close();
  }
  Paint white;
  c.path(p, white);
}

void paintChevron(KitCanvas& c, double w, double h, double progress) {
  const double ox = w / 2, oy = h;
  KitPath p;
  p.moveTo(ox - 18, oy);
  // The tip sinks from the top at progress 0 to the baseline at 1, where the chevron is a flat
  // line. The arms always span 18 units to each side.
  p.lineTo(ox, oy - h * (1 - progress));
  p.lineTo(ox + 18, oy);
  Paint s;
  s.style = PaintStyle::stroke;
  s.colour = kMutedDotColour;
  s.strokeWidth = 4.5;
  s.roundCap = s.roundJoin = true;
  c.path(p, s);
}

double outlineCornerRadius(double h) {
  // Content up to 56 high gets fully round ends, anything taller a radius of 12. The extra 1
  // follows the stroke's centre line: h = 60 gives 29, half of the 58 high outline rectangle, and
  // h = 61 gives 13.
  const double r = h - 4 <= 56 ? (h - 4) / 2 : 12;
  return r + 1;
}

void paintOutline(KitCanvas& c, double w, double h) {
  Paint s;
  s.style = PaintStyle::stroke;
  s.strokeWidth = 2;
  s.colour = 0xFFFFFFFF;
  c.roundRect({1, 1, w - 1, h - 1}, outlineCornerRadius(h), s);
}

// Describes a dome arc spanning the width W that flattens as t goes from 0 to 1, with rounded
// joins to the sides. Coordinates have the dome's top at (W / 2, 0) and y growing downwards.
DomeClipGeometry domeClipGeometry(double t, double W, double H) {
  (void)H;
  DomeClipGeometry g;
  g.alpha = 1.04 * (1 - t);
  // The small addend keeps the radius finite when the angle reaches 0 at t = 1; the dome is then
  // nearly a straight line.
  const double R = W / (2 * std::sin(g.alpha / 2) + 0.0001);
  g.bigRadius = R;
  g.sagitta = (1 - std::cos(g.alpha / 2)) * R;
  // Corners need rounding only once the dome is flatter than 20: a sagitta of 5 gives a fillet of
  // 15, and 20 or more gives 0.
  const double f = g.sagitta < 20 ? 20 * (1 - g.sagitta / 20) : 0;
  g.fillet = f;
  // Intersects the dome, centre (W / 2, R) and radius R, with the corner circle, centre (f, f) and
  // radius f. Subtracting their equations leaves the line l * x + gg * y = K, and putting that
  // into the corner circle gives the quadratic A, B, C for x.
  const double gg = 2 * (R - f), l = 2 * (W / 2 - f);
  const double K = (W / 2) * (W / 2) + R * R - f * f - R * R;
  const double A = l * l + gg * gg;
  const double B = -2 * (f * gg * gg + l * K - l * gg * f);
  const double C = K * K - 2 * f * gg * K + f * f * gg * gg;
  const double D = B * B - 4 * A * C;
  // Without a real intersection, as with a fillet of 0, only the angle, radius, sagitta and fillet
  // are filled in and the joining circle keeps its defaults. The negated comparison also catches
  // NaN.
  if (!(D >= 0) || !std::isfinite(D) || A == 0 || gg == 0) return g;
  const double u = (-B - std::sqrt(D)) / (2 * A);
  const double Kp = (K - l * u) / gg;
  const double e = u - W / 2;
  const double v = 2 * (Kp - f);
  const double ww = u * (R - Kp) + Kp * e;
  // Centre of the joining circle: it lies on the line through the dome's centre and (u, Kp), so it
  // touches the dome there without a kink, and is equally far from (0, f) on the side edge. That
  // distance is rho.
  const double cx = ((u * u + Kp * Kp - f * f) * e - v * ww) / (2 * u * e - v * (R - Kp));
  const double cy = (ww - (R - Kp) * cx) / e;
  const double rho = std::sqrt(cx * cx + (f - cy) * (f - cy));
  if (!std::isfinite(u) || !std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(rho)) return g;
  g.u = u;
  g.cx = cx;
  g.cy = cy;
  g.rho = rho;
  return g;
}

}  // namespace tavo::ui::kit
