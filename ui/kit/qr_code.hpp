#pragma once
// QR codes of short texts (addresses shown on the TV pages), through libqrencode: byte mode,
// error correction level M, the smallest version that holds the text.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tavo::ui::kit {

struct QrMatrix {
  int size = 0;                  // modules per side
  std::vector<bool> dark;        // size × size, row by row
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// The longest text encoded (level M, version 40 holds 2331 bytes; longer texts are refused
// before libqrencode sees them).
inline constexpr std::size_t kQrMaxBytes = 2331;

// None for an empty text, one longer than kQrMaxBytes, or one the library cannot encode.
std::optional<QrMatrix> encodeQr(std::string_view text);

}  // namespace tavo::ui::kit
