/*
 * Takes the decoded texts of the scanner, filters out what is not a TV sign-in code and walks one
 * code through lookup, dialog and answer. handling_ is the lock for that walk: it is set before
 * the first request and released by finish on each way out, while onDetect ignores whatever the
 * camera sees in between. Callbacks check alive_ before they touch the handler, because the page
 * may close while a request or the dialog is open. The pinch functions are independent of this and
 * only compute and set the zoom.
 */
#include "ui/account/tv/tv_scan.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ui/account/tv/tv_qr_login.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::account {

TvQrScanResult parseTvQrScanResult(const OrderedJson& m) {
  TvQrScanResult r;
  // The envelope is checked as for every sign-in record.
  r.head = parseTvQrCreateResponse(m).head;
  auto text = [&m](const char* key) -> std::optional<std::string> {
    // The presence check comes first because reading a missing key of a const JSON object is
    // undefined. Missing and null both give none, while another type throws and the caller reports
    // a failed scan.
    if (!m.contains(key) || m[key].is_null()) return std::nullopt;
    if (!m[key].is_string()) throw std::runtime_error(std::string("invalid type of ") + key);
    return m[key].get<std::string>();
  };
  r.deviceName = text("device_name").value_or("");
  r.region = text("region");
  if (m.contains("expire")) r.expire = parseExpire(m["expire"]);
  return r;
}

std::string tvScanDeviceLine(const TvQrScanResult& r) {
  if (r.region && !r.region->empty()) return r.deviceName + " · " + *r.region;
  return r.deviceName;
}

double tvScanPinchZoom(double baseZoom, double scale) {
  // Written as a negation so that NaN is caught along with zero and negative scales; the zoom then
  // stays at its base.
  if (!(scale > 0)) return std::clamp(baseZoom, 0.0, 1.0);
  // The logarithm makes spreading and pinching symmetric. From 0.2, a scale of 2 gives 0.5 and a
  // scale of 4 gives 0.8; a scale of 0.5 gives -0.1, which is clamped to 0.
  const double z = baseZoom + 0.3 * std::log2(scale);
  return std::isfinite(z) ? std::clamp(z, 0.0, 1.0) : std::clamp(baseZoom, 0.0, 1.0);
}

void TvScanHandler::onDetect(const std::vector<std::string>& codes) {
  if (handling_) return;
  // Only the first non-empty text counts, even if a later one carries the prefix.
  auto it = std::find_if(codes.begin(), codes.end(), [](const std::string& c) { return !c.empty(); });
  if (it == codes.end()) return;
  const std::string prefix = kTvQrPayloadPrefix;
  if (it->rfind(prefix, 0) == 0) {
    handling_ = true;
    handleTvLoginCode(it->substr(prefix.size()));
    return;
  }
  const std::int64_t now = d_.monotonicMs();
  // At exactly 3000 ms it is still quiet: after a notice at 1000, a code at 4000 is ignored and
  // one at 4001 gets a notice. Suppressed codes do not move the mark, so a code held in view is
  // announced again.
  if (lastUnrecognizedMs_ && now - *lastUnrecognizedMs_ <= 3000) return;
  lastUnrecognizedMs_ = now;
  d_.notice("notice_tv_scan_unrecognized", false);
}

void TvScanHandler::handleTvLoginCode(const std::string& token) {
  // Set here as well, for callers that bring a token without going through onDetect.
  handling_ = true;
  std::weak_ptr<char> alive = alive_;
  auto fail = [this, alive](const std::string& error) {
    if (alive.expired()) return;
    logError("TvScanPage [handleTvLoginCode]", error);
    d_.notice("notice_try_again", false);
    finish();
  };
  d_.post("tvQrScan", "/api/user/auth/tv/qr_scan", false, {{"qr_token", token}},
          [this, alive, token, fail](std::optional<ApiResponse> reply, std::string error) {
            if (alive.expired()) return;  // the page went: no dialog, no answer
            TvQrScanResult scan;
            try {
              if (!reply) throw std::runtime_error(error.empty() ? "no reply" : error);
              scan = parseTvQrScanResult(apiResponseToMap(*reply));
            } catch (const std::exception& e) {
              return fail(e.what());
            }
            if (!stepSucceeded(scan.head)) {
              d_.errorText(scan.head.message);
              return finish();
            }
            auto tr = [this](const std::string& key, const TextParams& p) { return d_.tr(key, p); };
            const std::string message =
                tvScanDeviceLine(scan) + "\n" + tr("tv_qr_confirm_account", {{"email", d_.userEmail()}});
            // The lock stays set while the dialog is open, so showDialog has to call back on
            // dismissal too; otherwise later codes would be ignored.
            d_.showDialog(tr("tv_qr_confirm_title", {}), message, tr("tv_qr_confirm_action", {}),
                          [this, alive, token, fail](std::optional<bool> answer) {
                            if (alive.expired()) return;
                            // Dismissing the dialog counts as a refusal and is sent to the service
                            // like one.
                            const bool confirm = answer.value_or(false);
                            d_.post("tvQrConfirm", "/api/user/auth/tv/qr_confirm", true,
                                    {{"qr_token", token}, {"confirm", confirm}},
                                    [this, alive, confirm, fail](std::optional<ApiResponse> reply, std::string error) {
                                      if (alive.expired()) return;
                                      if (!reply) return fail(error.empty() ? "no reply" : error);
                                      // A reply without a code becomes -1 and so counts as a
                                      // failure.
                                      const std::int64_t code = reply->code.value_or(-1);
                                      // After a refusal there is nothing left for the user to do,
                                      // so an error code is only logged.
                                      if (!confirm) {
                                        if (code != 0)
                                          logWarn("TvScanPage cancel tv login failed: " + std::to_string(code));
                                        return finish();
                                      }
                                      if (code != 0) {
                                        d_.errorText(reply->message);
                                        return finish();
                                      }
                                      d_.notice("notice_tv_qr_confirm_success", true);
                                      finish();
                                      // Closing comes last: nothing of the handler is used after
                                      // it, so the page may destroy it in this call.
                                      d_.closePage();
                                    });
                          });
          });
}

void TvScanHandler::pinchUpdate(double scale, int pointers) {
  // The base stays fixed during a pinch, because the scale is relative to its start; updating it
  // here would apply the scale repeatedly.
  if (!baseZoom_ || pointers < 2) return;
  setZoomScale(tvScanPinchZoom(*baseZoom_, scale));
}

void TvScanHandler::setZoomScale(double zoom) {
  try {
    d_.setCameraZoom(std::clamp(zoom, 0.0, 1.0));
  } catch (const std::exception& e) {
    logWarn("TvScanPage setZoomScale failed", e.what());
  }
}

}  // namespace tavo::ui::account
