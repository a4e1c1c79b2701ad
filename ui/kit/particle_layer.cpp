#include "ui/kit/particle_layer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "ui/shell/logger.hpp"

namespace tavo::ui::kit {

namespace {

struct GlowStop {
  double at;
  double alpha;  // of 255
};
// White, white with alpha 76 and transparent; clamped outside.
constexpr GlowStop kGlowStops[] = {{0.0, 255}, {0.2, 76}, {1.0, 0}};

}  // namespace

double glowAlphaAt(double t) {
  if (!(t > kGlowStops[0].at)) return kGlowStops[0].alpha;
  for (std::size_t i = 1; i < std::size(kGlowStops); ++i) {
    const auto& a = kGlowStops[i - 1];
    const auto& b = kGlowStops[i];
    if (t <= b.at) return a.alpha + (b.alpha - a.alpha) * (t - a.at) / (b.at - a.at);
  }
  return kGlowStops[std::size(kGlowStops) - 1].alpha;
}

bool generateGlowImage(const GlowPixelStorage& storage) noexcept {
  try {
    if (!storage) throw std::invalid_argument("no pixel storage");
    const int n = kGlowImageSize;
    const std::span<Argb> px = storage(n, n);
    if (px.size() < static_cast<std::size_t>(n) * n) throw std::length_error("pixel storage too small");
    // A circle of radius 32 at the centre, its gradient centred with half the side as radius;
    // each pixel takes the gradient at its centre, nothing outside the circle.
    const double c = n / 2.0, r = n / 2.0;
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
        const auto a = d > r ? 0u : static_cast<Argb>(std::lround(std::clamp(glowAlphaAt(d / r), 0.0, 255.0)));
        // Premultiplied white: every channel equals the alpha.
        px[static_cast<std::size_t>(y) * n + x] = (a << 24) | (a << 16) | (a << 8) | a;
      }
    }
    return true;
  } catch (const std::exception& e) {
    logError(kGlowImageFailedLog, e.what());
  } catch (...) {
    logError(kGlowImageFailedLog, "unknown error");
  }
  return false;
}

std::optional<std::vector<Argb>> generateGlowImage() noexcept {
  std::vector<Argb> pixels;
  const bool ok = generateGlowImage([&pixels](int w, int h) {
    pixels.assign(static_cast<std::size_t>(w) * h, 0);
    return std::span<Argb>(pixels);
  });
  if (!ok) return std::nullopt;
  return pixels;
}

void ParticlePainter::paint(KitCanvas& c, double width, double height) const {
  c.fillRect(KitRect{0, 0, width, height}, kBackground);
  if (!particles) return;
  const std::size_t n = particles->particleCount();
  for (std::size_t i = 0; i < n; ++i) {
    const ParticleDraw d = particles->particleDraw(i, time, width, height);
    const double o = std::clamp(d.opacity, 0.0, 1.0);
    if (o <= 0 || d.radius <= 0) continue;
    // The sprite is white, the particles' colour: drawn as it is at the dot's opacity.
    c.image(sprite, KitRect{d.centre.x - d.radius, d.centre.y - d.radius, d.centre.x + d.radius, d.centre.y + d.radius},
            o, BlendMode::srcOver);
  }
}

bool ParticleLayer::rebuild() {
  if (!sprite_) {
    painter_.reset();  // an empty box: nothing is painted
    return false;
  }
  ParticlePainter next{particles_, time_, *sprite_, repaint_};
  const bool repaint = !painter_ || next.shouldRepaint(*painter_);
  painter_ = next;
  return repaint;
}

void ParticleLayer::paint(KitCanvas& c, double width, double height) const {
  if (!sprite_ || !painter_ || width <= 0 || height <= 0) return;
  painter_->paint(c, width, height);
}

}  // namespace tavo::ui::kit
