#include "ui/kit/qr_code.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavo::ui::kit {
namespace {

// The three finder patterns: a 7 × 7 dark ring, a light ring inside, a 3 × 3 dark centre.
bool finderAt(const QrMatrix& m, int ox, int oy) {
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
      const bool centre = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      if (m.at(ox + x, oy + y) != (ring || centre)) return false;
    }
  return true;
}

TEST(QrCode, EncodesTextsWithFinderPatterns) {
  struct Case {
    std::string text;
    int size;
  } cases[] = {
      {"https://tavo.cc/help", 25},  // version 2 at level M
      {"A", 21},                     // version 1
      {std::string(2331, 'x'), 177},  // version 40, the most level M holds
  };
  for (const auto& c : cases) {
    auto m = encodeQr(c.text);
    ASSERT_TRUE(m) << c.text.size();
    EXPECT_EQ(m->size, c.size) << c.text.size();
    EXPECT_EQ(m->dark.size(), static_cast<std::size_t>(c.size * c.size));
    EXPECT_TRUE(finderAt(*m, 0, 0));
    EXPECT_TRUE(finderAt(*m, m->size - 7, 0));
    EXPECT_TRUE(finderAt(*m, 0, m->size - 7));
  }
}

TEST(QrCode, RefusesEmptyAndOversizedTexts) {
  EXPECT_FALSE(encodeQr(""));
  EXPECT_FALSE(encodeQr(std::string(kQrMaxBytes + 1, 'x')));
  // Bytes that are not UTF-8, and NULs, are plain bytes to the encoder.
  EXPECT_TRUE(encodeQr(std::string("\xff\x00\x01", 3)));
}

}  // namespace
}  // namespace tavo::ui::kit
