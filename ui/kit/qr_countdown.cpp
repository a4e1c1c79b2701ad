/*
 * Formats the time between now and an expiry as countdown text.
 */
#include "ui/kit/qr_countdown.hpp"

namespace tavo::ui::kit {

std::string tvQrRefreshCountdown(std::int64_t expireUs, std::int64_t nowUs) {
  const std::int64_t remaining = expireUs - nowUs;
  if (remaining < 1) return {};
  // A remainder adds one second: 59,000,001 us becomes 60 s, shown as 1:00.
  const std::int64_t s = remaining / 1'000'000 + (remaining % 1'000'000 != 0 ? 1 : 0);
  const std::int64_t sec = s % 60;
  return std::to_string(s / 60) + ":" + (sec < 10 ? "0" : "") + std::to_string(sec);
}

}  // namespace tavo::ui::kit
