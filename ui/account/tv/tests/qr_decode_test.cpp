// The scanner's decoder over frames drawn from libqrencode's codes: the texts come back byte for
// byte (the TV's payload, an empty token, a long address, non-ASCII text), also as grey on grey
// inside a larger frame with row padding; two codes in one frame give both; frames without a
// code, or with sizes that do not fit, give none.
#include "ui/account/tv/qr_decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ui/kit/qr_code.hpp"

namespace tavo::ui::account {
namespace {

struct Canvas {
  int width, height, stride;
  std::vector<std::uint8_t> pixels;
  Canvas(int w, int h, int padding, std::uint8_t fill)
      : width(w), height(h), stride(w + padding), pixels(static_cast<std::size_t>(stride) * h, fill) {}
  // The code's modules as scale × scale squares from (x, y); its quiet zone is the canvas itself.
  void draw(const std::string& text, int x, int y, int scale, std::uint8_t dark) {
    auto m = kit::encodeQr(text);
    ASSERT_TRUE(m) << text;
    for (int my = 0; my < m->size; ++my)
      for (int mx = 0; mx < m->size; ++mx)
        if (m->at(mx, my))
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx)
              pixels[static_cast<std::size_t>(y + my * scale + dy) * stride + x + mx * scale + dx] = dark;
  }
  LumaFrame frame() const { return {pixels.data(), width, height, stride}; }
};

TEST(QrDecode, TextsComeBackByteForByte) {
  struct Case {
    std::string text;
    int scale;
    std::uint8_t light, dark;
    int padding;
  };
  const std::vector<Case> cases = {
      {"tavo-tv-login:QRTOKEN31", 4, 255, 0, 0},
      {"tavo-tv-login:", 3, 255, 0, 0},
      {"https://api.tavo.test/tv/google?s=31&state=" + std::string(120, 'x'), 3, 255, 0, 13},
      {"tavo-tv-login:电视令牌", 5, 200, 60, 7},  // a camera's grey on grey
  };
  for (const auto& c : cases) {
    Canvas canvas(480, 360, c.padding, c.light);
    canvas.draw(c.text, 60, 40, c.scale, c.dark);
    EXPECT_EQ(decodeQrCodes(canvas.frame()), std::vector<std::string>{c.text}) << c.text;
  }
}

TEST(QrDecode, TwoCodesInOneFrameGiveBoth) {
  Canvas canvas(640, 320, 0, 255);
  canvas.draw("tavo-tv-login:LEFT", 20, 40, 5, 0);
  canvas.draw("https://example.com/right", 360, 40, 5, 0);
  auto texts = decodeQrCodes(canvas.frame());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"https://example.com/right", "tavo-tv-login:LEFT"}));
}

TEST(QrDecode, FramesWithoutACodeOrWithWrongSizesGiveNone) {
  Canvas blank(320, 240, 0, 255);
  EXPECT_TRUE(decodeQrCodes(blank.frame()).empty());
  Canvas stripes(320, 240, 0, 255);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; x += 8) stripes.pixels[static_cast<std::size_t>(y) * 320 + x] = 0;
  EXPECT_TRUE(decodeQrCodes(stripes.frame()).empty());
  Canvas code(320, 240, 0, 255);
  code.draw("tavo-tv-login:X", 40, 40, 4, 0);
  LumaFrame f = code.frame();
  f.stride = f.width - 1;
  EXPECT_TRUE(decodeQrCodes(f).empty());
  f = code.frame();
  f.data = nullptr;
  EXPECT_TRUE(decodeQrCodes(f).empty());
  f = code.frame();
  f.height = 0;
  EXPECT_TRUE(decodeQrCodes(f).empty());
}

}  // namespace
}  // namespace tavo::ui::account
