#pragma once
// The QR decoder behind the scanner page: the codes a camera frame shows, read from its
// luminance plane. Only QR codes are looked for; a frame without one gives an empty list.
// Pure computation on the caller's thread (the page runs it off the GUI thread).
#include <cstdint>
#include <string>
#include <vector>

namespace tavo::ui::account {

struct LumaFrame {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row, at least width
};

// The raw texts of the QR codes in the frame, in the decoder's order; a frame with no data or
// inconsistent sizes gives none.
std::vector<std::string> decodeQrCodes(const LumaFrame& frame);

}  // namespace tavo::ui::account
