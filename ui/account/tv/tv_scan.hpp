#pragma once
// The phone (or computer) side of the TV QR sign-in: what the scanner page does with a decoded
// code. A code "tavo-tv-login:" + token is looked up at the service (which TV asks, from where),
// the user confirms or refuses in a dialog, and the answer goes back to the service; the TV then
// learns it by its own polling. One code is handled at a time; any other code gets one notice at
// most every 3 s. The pinch zoom of the camera stays within 0..1.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/account/auth_records.hpp"
#include "ui/account/sign_out.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/localisation.hpp"

namespace tavo::ui::account {

// The "tvQrScan" reply: the TV's device name, its region and when the code ends.
struct TvQrScanResult {
  ReplyHead head;
  std::string deviceName;
  std::optional<std::string> region;
  std::optional<std::int64_t> expire;
};
TvQrScanResult parseTvQrScanResult(const OrderedJson& flat);

// The dialog's device line: the name, then " · " and the region when there is one.
std::string tvScanDeviceLine(const TvQrScanResult& r);
// The zoom a pinch gives: the zoom at its start plus 0.3 × log2(scale), within 0..1.
double tvScanPinchZoom(double baseZoom, double scale);

struct TvScanDeps {
  Hook<void(const std::string& name, const std::string& path, bool flag, OrderedJson body, ServiceReply)> post;
  Hook<std::int64_t()> monotonicMs;
  Hook<std::string(const std::string& key, const TextParams& params)> tr;
  Hook<std::string()> userEmail;
  // An error notice with this text; a notice of this key (error or success).
  Hook<void(const std::string& text)> errorText;
  Hook<void(const std::string& key, bool success)> notice;
  // The confirmation dialog (title, message, confirm label): true, false, or none when dismissed.
  Hook<void(const std::string& title, const std::string& message, const std::string& confirmLabel,
            std::function<void(std::optional<bool>)>)>
      showDialog;
  Hook<void()> closePage;
  // The camera's zoom (ignored while it is not running); throws on failure.
  Hook<void(double)> setCameraZoom;
};

class TvScanHandler {
 public:
  explicit TvScanHandler(TvScanDeps deps) : d_(std::move(deps)) {}
  bool handling() const { return handling_; }

  // One detection: the raw texts of the codes seen, in order.
  void onDetect(const std::vector<std::string>& codes);
  void handleTvLoginCode(const std::string& token);

  // Pinch: the zoom at its start (none while the camera is not running), then each update.
  void pinchStart(std::optional<double> currentZoom) { baseZoom_ = currentZoom; }
  void pinchUpdate(double scale, int pointers);
  void setZoomScale(double zoom);

 private:
  void finish() { handling_ = false; }
  TvScanDeps d_;
  bool handling_ = false;
  std::optional<std::int64_t> lastUnrecognizedMs_;
  std::optional<double> baseZoom_;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace tavo::ui::account
