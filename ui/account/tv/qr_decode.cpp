/*
 * Reads QR codes by handing ZXing a view onto the frame's own bytes, which must stay valid for the
 * whole call; unusable sizes return early, before ZXing touches the buffer.
 */
#include "ui/account/tv/qr_decode.hpp"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

namespace tavo::ui::account {

std::vector<std::string> decodeQrCodes(const LumaFrame& f) {
  std::vector<std::string> out;
  if (!f.data || f.width <= 0 || f.height <= 0 || f.stride < f.width) return out;
  ZXing::ImageView view(f.data, f.width, f.height, ZXing::ImageFormat::Lum, f.stride);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  for (const auto& r : ZXing::ReadBarcodes(view, hints))
    if (r.isValid()) out.push_back(r.text());
  return out;
}

}  // namespace tavo::ui::account
