#pragma once
// Visual effects: firework shells and stars, the star field's motion rules and drawing, the
// discovery badge's run rule, the glass lens uniforms and program loader, and the custom
// painters (sparkline, expand glyph, chevron, outline, dome clip). Views in qt/kit_*.cpp draw
// these through KitCanvas.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ui/kit/kit_base.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui::kit {

// One pseudo-random generator per effect. Virtual so tests can script the draws.
class EffectRandom {
 public:
  explicit EffectRandom(std::uint64_t seed = std::random_device{}()) : gen_(seed) {}
  virtual ~EffectRandom() = default;
  virtual double nextDouble();                       // [0, 1)
  int nextInt(int bound);                            // [0, bound)

 private:
  std::mt19937_64 gen_;
};

// ---- fireworks ----

struct FireworkColour {
  const char* name;
  Argb colour;
};
const std::vector<FireworkColour>& fireworkColours();  // Red … Lime, in table order
inline constexpr Argb kFireworkWhite = 0xFFFFFFFF;
inline constexpr Argb kFireworkGold = 0xFFFFBF00;

struct PickColourOptions {
  bool avoidWhite = false;
  std::optional<Argb> exclude;
};
Argb pickFireworkColour(EffectRandom& rnd, const PickColourOptions& o = {});


struct FireworkStar {
  KitPoint pos, prev;
  double vx = 0, vy = 0;
  Argb colour = 0;
  double life = 0, initialLife = 0;
  Argb glitterColour = 0;
  bool strobe = false;
  double glitterIntervalMs = 200, glitterSparkSpeed = 0.3, glitterSparkLife = 200,
         glitterSparkSize = 2.0;
  double colourSwitchMs = 0;
  std::optional<Argb> secondColour;
  double glitterCountdown = 0;
  double glitterLifeVariation = 0.4;  // a spark lives glitterSparkLife × (0.8 + random × this)
  bool heavy = false;                 // heavy stars move slower and keep longer trails
  bool colourChanged = false;
  bool alive = true;
  double headSize = 2;
  int trailLimit = 12;
  double opacity = 1.0;
  std::vector<KitPoint> trail;  // newest first
  std::function<void()> crackleAction;
};

struct FireworkShell {
  std::string type = "Crysanthemum";
  double size = 0;
  double starLifeMs = 0;
  double lifeSpread = 0.15;
  double starCountFactor = 1.8;
  Argb colour = 0;
  std::optional<Argb> secondColour;
  Argb glitterColour = 0;
  std::string lightMode = "light";
  bool crackle = false;
  bool launched = false;
  // The rising star of a shell that bursts later; the shells made here burst at launch.
  std::optional<FireworkStar> comet;
  bool burst = false;
};

struct FireworkSpark {
  KitPoint pos, prev;
  Argb colour = 0;
  double vx = 0, vy = 0;
  double life = 0;
};

struct BurstMarker {
  KitPoint pos;
  double countdownMs = 1000;
  bool fired = false;
};

// Free and in-use paints of one view; at most 20 kept free.
class PaintPool {
 public:
  static constexpr std::size_t kMaxFree = 20;
  Paint* take();
  void give(Paint* p);
  // Moves every paint in use back to the free list (at most 20 kept).
  void reclaimInUse();
  void clear();
  std::size_t freeCount() const { return free_.size(); }
  std::size_t inUseCount() const { return inUse_.size(); }

 private:
  std::vector<std::unique_ptr<Paint>> free_, inUse_;
};

FireworkShell createShell(EffectRandom& rnd, const std::string& type, double sizeFactor);
// Sphere burst at `at`: 50 stars for every shell made here.
std::vector<FireworkStar> burstShell(EffectRandom& rnd, const FireworkShell& shell, KitPoint at);

// The image entries and weak registry the controller's statistics read.
class FireworkResources {
 public:
  struct ImageEntry { int imageId = 0; bool released = false; };
  PaintPool paints;
  std::vector<std::weak_ptr<FireworkShell>> shells;
  std::vector<std::weak_ptr<BurstMarker>> markers;
  std::map<int, std::vector<ImageEntry*>> imageUsers;  // image id → entries using it
  std::function<void(int imageId)> disposeImage;      // called when an image's last user goes
  home::OneShotTimer* timer = nullptr;
  std::unique_ptr<ImageEntry> addImageUser(int imageId);
  void releaseImage(std::unique_ptr<ImageEntry> e);
  void clear();
};

class FireworkView {
 public:
  FireworkView(EffectRandom* rnd, double sizeFactor) : rnd_(rnd), sizeFactor_(sizeFactor) {}

  void setOwnSize(double w, double h) { ownW_ = w; ownH_ = h; }
  void setStageSize(std::optional<std::pair<double, double>> s) { stage_ = s; }
  void setSizeFactor(double s) { sizeFactor_ = s; }

  void launchShell(const std::string& type, double heightFraction, double xFraction);
  void launchOpeningSalvo();
  void dispose();

  // Ticker and statistics timer are run by the screen-side controller; the view stops them.
  std::function<void()> stopTicker;
  home::OneShotTimer* statsTimer = nullptr;

  bool disposed() const { return disposed_; }
  std::vector<std::shared_ptr<FireworkShell>>& shells() { return shells_; }
  std::vector<FireworkStar>& stars() { return stars_; }
  std::vector<FireworkSpark>& sparks() { return sparks_; }
  std::vector<std::shared_ptr<BurstMarker>>& markers() { return markers_; }
  std::vector<FireworkStar>& deadStars() { return deadStars_; }
  std::vector<FireworkSpark>& deadSparks() { return deadSparks_; }
  FireworkResources& resources() { return res_; }
  std::optional<int> afterglowImage() const { return afterglow_ ? std::optional<int>(afterglow_->imageId) : std::nullopt; }
  void setAfterglowImage(int imageId);

 private:
  EffectRandom* rnd_;
  double sizeFactor_;
  double ownW_ = 0, ownH_ = 0;
  std::optional<std::pair<double, double>> stage_;
  bool disposed_ = false;
  std::vector<std::shared_ptr<FireworkShell>> shells_;
  std::vector<FireworkStar> stars_, deadStars_;
  std::vector<FireworkSpark> sparks_, deadSparks_;
  std::vector<std::shared_ptr<BurstMarker>> markers_;
  FireworkResources res_;
  std::unique_ptr<FireworkResources::ImageEntry> afterglow_;
};

// Draws one frame: afterglow, stars (trail then head), sparks. Paints come from `pool`.
void paintFireworks(KitCanvas& c, const KitRect& bounds, std::optional<int> afterglowImage,
                    const std::vector<FireworkStar>& stars, const std::vector<FireworkSpark>& sparks,
                    PaintPool& pool);

// ---- star field ----

struct StarFieldConfig {
  Argb background = 0xFF000000;
  Argb starColour = 0xFFFFFFFF;
  int starCount = 60;
  double speed = 0.0;
  int maxTwinkles = 20;
};

struct FieldStar {
  double x = 0, y = 0, z = 1;
  double size = 1.0, brightness = 1.0;
  double twinkleRate = 0.3;
  double twinkleStart = 0;  // seconds; 0 when not twinkling
  double cachedFactor = 1.0, cachedTime = -1;
};
FieldStar makeFieldStar(EffectRandom& rnd);

enum class BatteryState { unknown, full, charging, discharging };

class StarFieldModel {
 public:
  explicit StarFieldModel(StarFieldConfig cfg = {}) : cfg_(cfg) {}

  const StarFieldConfig& config() const { return cfg_; }
  void setConfig(const StarFieldConfig& cfg);  // retargets / forces a sync as needed
  void setBattery(std::optional<BatteryState> s) { battery_ = s; }
  void onLifecycle(bool resumed);  // a change forces a sync

  bool starMotionAllowed() const;
  double starTargetSpeed() const;
  bool twinklingEnabled() const;
  void retargetStarSpeed();
  void syncStarFieldMotion(bool force = false);

  // Advances the speed transition by dt seconds; returns the current speed.
  double advance(double dtSeconds);
  double currentSpeed() const { return speed_; }
  bool shouldTick() const;
  bool ticking() const { return ticking_; }
  bool consumeRepaint() { bool r = repaint_; repaint_ = false; return r; }
  bool active() const { return active_; }

  struct Transition { double from = 0, to = 0, elapsed = 0, duration = 0; CubicCurve curve = kLinear; };
  const Transition& transition() const { return tr_; }

  std::vector<FieldStar>& stars() { return stars_; }
  int twinkling() const { return twinkling_; }
  void setTwinkling(int n) { twinkling_ = n; }
  double timeSeconds = 0;
  FadeState fade = FadeState::none;
  std::function<void()> onTickerChanged;  // ticker started or stopped

 private:
  void updateTicker();
  StarFieldConfig cfg_;
  std::optional<BatteryState> battery_;
  bool active_ = true;
  double speed_ = 0;
  Transition tr_;
  int twinkling_ = 0;
  bool repaint_ = false, ticking_ = false;
  std::vector<FieldStar> stars_;
};

inline constexpr double kStarSpriteSize = 64;
double starTwinkleFactor(FieldStar& s, double nowSeconds);
// Fills the background and draws every star's glow sprite `spriteImage`.
void paintStarField(KitCanvas& c, double w, double h, const StarFieldConfig& cfg,
                    std::vector<FieldStar>& stars, double nowSeconds, int spriteImage);

// ---- discovery pulse badge ----

class DiscoveryBadgeState {
 public:
  static constexpr double kPeriodMs = 1500;
  void setEnabled(bool enabled, std::int64_t nowMs);  // forced sync
  void setAppDiscovery(bool on, std::int64_t nowMs);
  void setForeground(bool resumed, std::int64_t nowMs);
  void setWindowShown(bool shown, std::int64_t nowMs);
  bool shouldRun() const { return enabled_ && discovery_ && foreground_ && windowShown_; }
  bool running() const { return anim_.isAnimating(); }
  struct Values { double starScale, plusScale, plusOpacity; };
  Values values(std::int64_t nowMs);
  int starts() const { return starts_; }

 private:
  void sync(bool force, std::int64_t nowMs);
  bool enabled_ = false, discovery_ = false, foreground_ = true, windowShown_ = true;
  int starts_ = 0;
  KitAnimation anim_{kPeriodMs, kPeriodMs};
};

// ---- glass lens ----

inline constexpr const char* kGlassLensAsset = "shaders/liquid_glass_lens.frag";
inline constexpr const char* kGlassLensLoadFailed =
    "LiquidGlassShader: load shaders/liquid_glass_lens.frag failed";

struct GlassLensInputs {
  double width = 0, height = 0;
  double strength = 0;
  double p = 0;
  double devicePixelRatio = 1;
  double transformScale = 1;   // length of the first column of the view's transform
  KitPoint centreInWindow;
  double backdropWidth = 0, backdropHeight = 0;  // physical pixels
};
bool glassLensAddsLayer(const GlassLensInputs& in);
std::vector<float> glassLensUniforms(const GlassLensInputs& in);  // 11 floats

// Loads once; every call after the first gets the same (pending or settled) result.
template <typename Program>
class SharedProgramLoad {
 public:
  using Callback = std::function<void(const std::shared_ptr<Program>&)>;
  // `start` runs only on the first call and must eventually call the completion it is given.
  void load(const std::function<void(std::function<void(std::shared_ptr<Program>)>)>& start,
            Callback cb) {
    if (done_) { cb(result_); return; }
    waiters_.push_back(std::move(cb));
    if (started_) return;
    started_ = true;
    start([this](std::shared_ptr<Program> p) {
      result_ = std::move(p);
      done_ = true;
      auto w = std::move(waiters_);
      waiters_.clear();
      for (auto& f : w) f(result_);
    });
  }
  bool started() const { return started_; }

 private:
  bool started_ = false, done_ = false;
  std::shared_ptr<Program> result_;
  std::vector<Callback> waiters_;
};

// ---- painters ----

struct SparklineGeometry {
  std::vector<KitPoint> points;
  std::vector<double> tangents;
  KitPoint endDot;
  bool scrolling = false;
};
SparklineGeometry sparklineGeometry(const std::vector<double>& samples, double progress, double w, double h);
void paintSparkline(KitCanvas& c, const std::vector<double>& samples, bool hasData, double progress,
                    double w, double h);

std::vector<KitPoint> expandGlyphArrow();        // the first arrow in the 24 × 24 box
void paintExpandGlyph(KitCanvas& c, double w, double h);
inline constexpr int kExpandGlyphFadeMs = 120;

void paintChevron(KitCanvas& c, double w, double h, double progress);
double outlineCornerRadius(double h);  // r + 1
void paintOutline(KitCanvas& c, double w, double h);

struct DomeClipGeometry {
  double alpha = 0, bigRadius = 0, sagitta = 0, fillet = 0;
  double u = 0, cx = 0, cy = 0, rho = 0;
};
DomeClipGeometry domeClipGeometry(double t, double w, double h);

}  // namespace tavo::ui::kit
