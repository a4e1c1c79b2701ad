#pragma once
// The glowing-dot layer behind the home (and the desktop sign-in panel at rest): its glow
// sprite, its painter and the rule that decides when a rebuilt painter draws again. Qt-free:
// the sprite's pixels go into storage the caller hands in, and painting goes through KitCanvas.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ui/kit/kit_base.hpp"

namespace tavo::ui::kit {

// The sprite: 64 x 64 premultiplied #AARRGGBB pixels, rows top to bottom.
inline constexpr int kGlowImageSize = 64;
inline constexpr char kGlowImageFailedLog[] = "generateGlowImage failed";

// Storage for a width x height sprite; throws when it cannot be had.
using GlowPixelStorage = std::function<std::span<Argb>(int width, int height)>;

// The alpha of the glow at `t` of its radius (0 centre, 1 rim): white at 0, alpha 76 at 0.2,
// transparent at 1 and beyond.
double glowAlphaAt(double t);

// Draws the glow (a circle of radius 32 at (32, 32) filled with the radial gradient) into the
// storage. Any failure is logged at error level as "generateGlowImage failed" and answers
// false; the layer then stays without a sprite.
bool generateGlowImage(const GlowPixelStorage& storage) noexcept;
// The same into a vector of its own; nullopt when it failed (logged).
std::optional<std::vector<Argb>> generateGlowImage() noexcept;

// Where and how strongly one dot is drawn, in the layer's pixels.
struct ParticleDraw {
  KitPoint centre;
  double radius = 0;   // half the side of the sprite's square, scaled by the dot's depth
  double opacity = 0;  // 0..1
};

// A particle list the painter reads in place (never a copy): its dots at a time, in a w x h layer.
class ParticleList {
 public:
  virtual ~ParticleList() = default;
  virtual std::size_t particleCount() const = 0;
  virtual ParticleDraw particleDraw(std::size_t i, double time, double width, double height) const = 0;
};

struct ParticlePainter {
  static constexpr Argb kParticleColour = 0xFFFFFFFF;
  static constexpr Argb kBackground = 0xFF000000;

  const ParticleList* particles = nullptr;
  double time = 0;  // seconds
  int sprite = 0;   // image id of the glow sprite
  bool repaint = false;

  // Against the painter this one replaces: the repaint flag, else a new time or another list.
  bool shouldRepaint(const ParticlePainter& old) const {
    return repaint || time != old.time || particles != old.particles;
  }
  // The black background over the whole area, then every visible dot as the sprite.
  void paint(KitCanvas& c, double width, double height) const;
};

// The layer's build: nothing at all until the sprite is there, then a new painter per rebuild.
class ParticleLayer {
 public:
  explicit ParticleLayer(const ParticleList* particles) : particles_(particles) {}

  // The sprite arrived: stored, and the rebuild that follows repaints.
  void setSprite(int imageId) {
    sprite_ = imageId;
    repaint_ = true;
  }
  bool hasSprite() const { return sprite_.has_value(); }
  // The animation's state for the next rebuild: the time of its last frame and whether that
  // frame changes the picture.
  void setFrame(double time, bool repaint) {
    time_ = time;
    repaint_ = repaint;
  }
  bool repaintFlag() const { return repaint_; }

  // One rebuild; true when the new painter has to draw (the old picture stays otherwise).
  bool rebuild();
  // Paints the current painter; without a sprite nothing, not even the background.
  void paint(KitCanvas& c, double width, double height) const;
  const std::optional<ParticlePainter>& painter() const { return painter_; }

 private:
  const ParticleList* particles_;
  std::optional<int> sprite_;
  double time_ = 0;
  bool repaint_ = false;
  std::optional<ParticlePainter> painter_;
};

}  // namespace tavo::ui::kit
