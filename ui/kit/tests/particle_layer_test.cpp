/*
 * Covers the glow sprite from its alpha curve to its finished pixels and its failures, then the
 * layer that draws that sprite once per particle. The sprite tests compare pixels with values
 * worked out from the distance to the centre. The layer tests follow the order a page uses: set
 * the sprite and the frame, call rebuild to learn whether a new picture is due, then paint onto a
 * recording canvas. The failure tests listen on the shared application logger, which is reset
 * around each of them.
 */
#include "ui/kit/particle_layer.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "ui/kit/tests/kit_test_support.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::kit {
namespace {

// The expected pixels below rely on an edge of 64: the centre is at (32, 32) and the last index is
// 63.
constexpr int kN = kGlowImageSize;

// Pixels are stored row by row. Nothing checks the range, so x and y must lie in 0 to kN - 1.
Argb pixel(const std::vector<Argb>& px, int x, int y) { return px[static_cast<std::size_t>(y) * kN + x]; }
int alphaOf(Argb p) { return static_cast<int>(p >> 24); }

// Alpha runs in straight lines between 255 at 0, 76 at 0.2 and 0 at 1. Halfway along the first
// piece, 0.1 gives (255 + 76) / 2 = 165.5; halfway along the second, 0.6 gives 38. Positions
// outside 0 to 1 take the nearest end's value.
TEST(GlowImage, GradientStopsAndClamping) {
  struct Case {
    double t;
    double alpha;
  };
  for (const Case c : {Case{-1, 255}, Case{0, 255}, Case{0.1, 165.5}, Case{0.2, 76}, Case{0.6, 38}, Case{1.0, 0},
                       Case{1.7, 0}}) {
    EXPECT_NEAR(glowAlphaAt(c.t), c.alpha, 1e-9) << "t " << c.t;
  }
}

TEST(GlowImage, PixelsAtKnownRadiiArePremultipliedWhite) {
  const auto px = generateGlowImage();
  ASSERT_TRUE(px);
  ASSERT_EQ(px->size(), static_cast<std::size_t>(kN * kN));
  // Pixel centres and their distance from (32, 32): ~0.71 (centre), ~6.52 (0.2 of the radius),
  // ~16.5 (about half way), ~31.5 (the rim), the corners outside the circle.
  struct Case {
    int x, y, alpha;
  };
  // Pixel (32, 32) has its centre at (32.5, 32.5), 0.707 from the middle or 0.022 of the radius,
  // so its alpha is 255 - 179 * 0.022 / 0.2, about 235. Pixel (48, 32) lies at 0.516 of the
  // radius: 76 * 0.484 / 0.8 is about 46.
  for (const Case c : {Case{32, 32, 235}, Case{31, 31, 235}, Case{38, 32, 76}, Case{25, 31, 76}, Case{32, 38, 76},
                       Case{48, 32, 46}, Case{15, 31, 46}, Case{63, 32, 1}, Case{0, 0, 0}, Case{63, 63, 0},
                       Case{5, 5, 0}}) {
    const Argb p = pixel(*px, c.x, c.y);
    EXPECT_NEAR(alphaOf(p), c.alpha, 1) << c.x << "," << c.y;
    const Argb a = p >> 24;
    // In premultiplied white the three colour bytes equal the alpha, so alpha 0xEB must give
    // 0xEBEBEBEB.
    EXPECT_EQ(p, (a << 24) | (a << 16) | (a << 8) | a) << c.x << "," << c.y;
  }
  // Symmetric about the centre in both directions.
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) {
      // The edge is even, so the centre falls between pixels 31 and 32, and x mirrors to kN - 1 -
      // x rather than kN - x.
      ASSERT_EQ(pixel(*px, x, y), pixel(*px, kN - 1 - x, y));
      ASSERT_EQ(pixel(*px, x, y), pixel(*px, x, kN - 1 - y));
    }
}

class GlowImageFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    appLogger().resetForTests();
    // The lowest threshold lets a stray record of a lesser level through as well, which would
    // break the count of exactly one.
    appLogger().setThreshold(kLevelDebug.value);
    appLogger().addListener([this](const AppLogRecord& r) { logs.push_back(r); });
  }
  // The listener holds this fixture's address and the logger outlives the test, so the logger is
  // reset before the fixture goes away.
  void TearDown() override { appLogger().resetForTests(); }
  std::vector<AppLogRecord> logs;
};

TEST_F(GlowImageFailure, FailedStorageIsLoggedAndGivesNoSprite) {
  // 16 pixels are far fewer than kN * kN. The lambda hands out this very buffer, so the last check
  // can see whether any pixel was touched.
  std::vector<Argb> small(16);
  struct Case {
    const char* what;
    GlowPixelStorage storage;
    std::string error;
  };
  const std::vector<Case> cases{
      {"allocation fails", [](int, int) -> std::span<Argb> { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"storage too small", [&small](int, int) { return std::span<Argb>(small); }, "pixel storage too small"},
      {"no storage", GlowPixelStorage{}, "no pixel storage"},
  };
  for (const auto& c : cases) {
    logs.clear();
    EXPECT_FALSE(generateGlowImage(c.storage)) << c.what;
    // Stops the test here when there is no record, since the lines below read logs[0].
    ASSERT_EQ(logs.size(), 1u) << c.what;
    EXPECT_EQ(logs[0].level, kLevelError) << c.what;
    EXPECT_EQ(logs[0].message, "generateGlowImage failed") << c.what;
    EXPECT_EQ(logs[0].error, c.error) << c.what;
  }
  EXPECT_EQ(small, std::vector<Argb>(16));  // nothing written into storage too small
}

// Three dots at fixed places: one centred, one half-bright to the right, one dark.
class FixedDots final : public ParticleList {
 public:
  std::size_t particleCount() const override { return 3; }
  ParticleDraw particleDraw(std::size_t i, double time, double w, double h) const override {
    lastTime = time;
    if (i == 0) return {{w / 2, h / 2}, 4, 1.0};
    if (i == 1) return {{w * 0.75, h / 2}, 2, 0.5};
    // Opacity 0 marks the dot that must be skipped, which is why the paint test expects three
    // operations: the background and two images.
    return {{0, 0}, 3, 0};
  }
  // Mutable because particleDraw is const; it shows which time the painter passed on, and -1 means
  // it was not called.
  mutable double lastTime = -1;
};

TEST(ParticleLayer, PaintsNothingBeforeTheSpriteThenBlackAndEveryVisibleDot) {
  FixedDots dots;
  ParticleLayer layer(&dots);
  testing::RecordingCanvas c;
  // The repaint flag is on, yet rebuild still answers false: without a sprite there is nothing to
  // show.
  layer.setFrame(0.5, true);
  EXPECT_FALSE(layer.rebuild());
  layer.paint(c, 100, 40);
  EXPECT_TRUE(c.ops.empty());  // not even the background

  layer.setSprite(9);
  EXPECT_TRUE(layer.rebuild());  // the sprite's arrival repaints
  layer.paint(c, 100, 40);
  ASSERT_EQ(c.ops.size(), 3u);
  EXPECT_EQ(c.ops[0].kind, "fillRect");
  EXPECT_EQ(c.ops[0].nums, (std::vector<double>{0, 0, 100, 40}));
  EXPECT_EQ(c.ops[0].paint.colour, 0xFF000000u);
  EXPECT_EQ(c.ops[1].kind, "image");
  EXPECT_EQ(c.ops[1].image, 9);
  // The dot's centre (50, 20) and radius 4 give the square 46 to 54 by 16 to 24. The second dot,
  // at (75, 20) with radius 2, gives 73 to 77 by 18 to 22 at half opacity.
  EXPECT_EQ(c.ops[1].nums, (std::vector<double>{46, 16, 54, 24, 1.0}));
  EXPECT_EQ(c.ops[2].nums, (std::vector<double>{73, 18, 77, 22, 0.5}));
  EXPECT_EQ(dots.lastTime, 0.5);
}

TEST(ParticleLayer, RepaintRule) {
  FixedDots dots, others;
  ParticleLayer layer(&dots);
  layer.setSprite(1);
  ASSERT_TRUE(layer.rebuild());
  ASSERT_EQ(layer.painter()->particles, &dots);  // the list itself, not a copy

  layer.setFrame(0, false);
  EXPECT_FALSE(layer.rebuild()) << "flag off, same time, same list: the old picture stays";
  layer.setFrame(0.033, false);
  EXPECT_TRUE(layer.rebuild()) << "a different time alone repaints";
  layer.setFrame(0.033, true);
  EXPECT_TRUE(layer.rebuild()) << "the repaint flag repaints";
  // Switching the flag off is no reason to repaint: the rule reads the new painter's flag, not a
  // change of it.
  layer.setFrame(0.033, false);
  EXPECT_FALSE(layer.rebuild());

  // The painter already on screen, passed as the argument; each painter asked below is the
  // candidate to replace it. The last three differ from it in a single field, so each shows that
  // this field alone is enough.
  const ParticlePainter a{&dots, 1, 1, false};
  EXPECT_FALSE((ParticlePainter{&dots, 1, 1, false}.shouldRepaint(a)));
  EXPECT_TRUE((ParticlePainter{&others, 1, 1, false}.shouldRepaint(a))) << "another list";
  EXPECT_TRUE((ParticlePainter{&dots, 2, 1, false}.shouldRepaint(a)));
  EXPECT_TRUE((ParticlePainter{&dots, 1, 1, true}.shouldRepaint(a)));
}

}  // namespace
}  // namespace tavo::ui::kit
