#pragma once
// The line under a TV page's QR code that tells when the code is renewed ("New code in 4:59"):
// its {time}, the whole seconds left until the expiry rounded up, as unpadded minutes and
// two-digit seconds. The QML side is `TvQrCountdown.qml`, which shows nothing for "".
#include <cstdint>
#include <string>

namespace tavo::ui::kit {

// Times in microseconds of one clock. "" once the expiry has passed (less than 1 us left).
std::string tvQrRefreshCountdown(std::int64_t expireUs, std::int64_t nowUs);

}  // namespace tavo::ui::kit
