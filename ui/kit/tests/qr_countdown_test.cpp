/*
 * Checks the text of the time left until a QR code expires: microseconds round up to whole
 * seconds, so 125.2 s reads 2:06, and minutes run past 59 without turning into hours, so 3,725 s
 * reads 62:05.
 */
#include "ui/kit/qr_countdown.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace tavo::ui::kit {
namespace {

TEST(TvQrRefreshCountdown, MinutesAndTwoDigitSecondsRoundedUp) {
  struct Case {
    std::int64_t leftUs;
    const char* text;
  } cases[] = {
      {125'200'000, "2:06"}, {60'000'000, "1:00"}, {59'000'100, "1:00"}, {9'000'000, "0:09"},
      {3'725'000'000, "62:05"}, {3'600'000'000, "60:00"}, {245'000'000, "4:05"}, {59'000'000, "0:59"},
      {1'000'001, "0:02"}, {1'000'000, "0:01"}, {1, "0:01"},
      // the expiry reached or passed: nothing is shown
      {0, ""}, {-5'000'000, ""},
  };
  const std::int64_t now = 1'700'000'000'000'000;
  for (const auto& k : cases) EXPECT_EQ(tvQrRefreshCountdown(now + k.leftUs, now), k.text) << k.leftUs;
}

}  // namespace
}  // namespace tavo::ui::kit
