/*
 * Turns plain values into the texts and looks that the home's connect controls and cards draw. The
 * functions keep no state and mark absent or unusable input with a fixed text such as "--" or
 * "00:00:00". Only TrafficIntake remembers something between calls: take collects recent download
 * rates, and reservedTexts formats their extremes with the same formatRate that gives the
 * displayed figure.
 */
#include "ui/home/page/home_texts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ui/settings/desktop/tray_menu.hpp"
#include "ui/shell/text.hpp"

namespace tavo::ui::home {

namespace {
// Rounds towards minus infinity, where plain division rounds towards zero: floorDiv(-1, 60000) is
// -1, not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string two(std::int64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The search goes on behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty one matches at every position and the loop
// would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}
}  // namespace

// Example: 3725000 ms give 62 whole minutes and 5 seconds left over, so "01:02:05". A hundred
// hours print three digits, since two only pads.
std::string formatElapsedTime(std::optional<std::int64_t> startMs, std::int64_t nowMs) {
  if (!startMs || *startMs > nowMs) return "00:00:00";
  const std::int64_t elapsed = nowMs - *startMs;
  const std::int64_t minutesTotal = floorDiv(elapsed, 60000);
  const std::int64_t seconds = floorDiv(elapsed, 1000) % 60;
  return two(minutesTotal / 60) + ":" + two(minutesTotal % 60) + ":" + two(seconds);
}

RateText formatRate(std::optional<double> mib) {
  if (!mib || !std::isfinite(*mib) || *mib < 0) return {"Mbps", "--"};
  // MiB to megabits: 1 MiB per second is 8.388608, printed "8.39". Below 1 the figure turns to
  // kilobits, 0.05 MiB giving "419.4"; 0.99996 Mbps would print "1000.0" there and so falls
  // through to "1.00".
  const double mbps = *mib * 1048576.0 * 8.0 / 1000000.0;
  // Kilobits with one decimal, unless the printed figure rounds up to 1000.0.
  if (mbps < 1) {
    std::string kbps = fixed(mbps * 1000.0, 1);
    if (std::strtod(kbps.c_str(), nullptr) < 1000.0) return {"Kbps", std::move(kbps)};
  }
  return {"Mbps", fixed(mbps, 2)};
}

std::string formatSessionAmount(std::optional<double> mib) {
  if (!mib || !std::isfinite(*mib) || *mib < 0) return "--";
  return fixed(*mib, 1);
}

ConnectButtonLook connectButtonLook(ConnectStatus status, double collapse, bool inBar, bool hovered,
                                    bool insideDesktopHome) {
  collapse = std::clamp(collapse, 0.0, 1.0);
  ConnectButtonLook l;
  const bool connected = status == ConnectStatus::connected;
  switch (status) {
    case ConnectStatus::disconnected:
      l.labelKey = "connect";
      l.background = kAccentGreen;
      l.labelColor = 0xFF000000;
      // The exact comparison is sound because clamp returns precisely 0.0 for anything at or below
      // zero.
      l.showKeyHint = insideDesktopHome && hovered && collapse == 0.0;
      break;
    case ConnectStatus::connecting:
      l.labelKey = "vpn_connecting";
      l.background = kAccentGreen;
      l.labelColor = 0xFF000000;
      l.pulsing = true;
      break;
    case ConnectStatus::connected:
      l.labelKey = "disconnect";
      l.background = 0x3D76767F;  // grey 118/118/128 at 24 %
      l.labelColor = 0xFFFFFFFF;
      l.showCounter = true;
      break;
  }
  // The height runs linearly from full to compact: disconnected outside the bar at collapse 0.5 it
  // is 50 + (34 - 50) * 0.5 = 42. Connected in the bar it stays 54 throughout.
  const double full = connected ? 54 : 50;
  const double compact = inBar ? (connected ? 54 : 44) : 34;
  l.height = full + (compact - full) * collapse;
  return l;
}

std::string connectKeyHint(bool macOS) { return macOS ? "\u2318\u21B5" : "Ctrl+\u21B5"; }

StatusLine connectionStatusLine(ConnectStatus status, bool busy, bool hasTapStarted) {
  // Connected is tested first, so the counter shows even while busy is set; busy alone is enough
  // for the connecting text.
  if (status == ConnectStatus::connected) return {StatusLine::Kind::counter, {}, true};
  if (busy || status == ConnectStatus::connecting) return {StatusLine::Kind::text, "vpn_connecting", true};
  return {StatusLine::Kind::text, hasTapStarted ? "vpn_off" : "tap_to_start", false};
}

RouteLine routeLineOf(const VpnSnapshot& s, const Translate& tr) {
  const bool fast = s.view.mode == VpnMode::advance;
  const std::string& code = fast ? s.view.foreignCode : s.view.globalCode;
  const std::string& name = fast ? s.view.foreignName : s.view.globalName;
  const std::optional<std::string>& autoName = fast ? s.autoNode.foreignAuto : s.autoNode.globalAuto;
  RouteLine r;
  r.regionCode = normaliseCode(code);
  r.isAuto = r.regionCode == "intelligent" || r.regionCode == "fastest";
  // The lane's choice: the automatic node's name while the automatic choice is active and one
  // is known, else the selection's label.
  const std::string choice = r.isAuto && autoName && !autoName->empty() ? *autoName : name;
  r.detail = settings::routeModeLabel(code, s.connect.status, choice, tr);
  switch (s.connect.status) {
    case ConnectStatus::connected:
      r.statusText = replaceAll(tr(fast ? "home_quick_foreign_route" : "home_quick_all_route"), "{region}", r.detail);
      break;
    case ConnectStatus::connecting: r.statusText = tr("home_quick_connecting"); break;
    case ConnectStatus::disconnected: r.statusText = tr("home_app_location"); break;
  }
  return r;
}

bool TrafficIntake::take(std::int64_t serial, std::optional<double> down, bool reduceMotion) {
  if (lastSerial && *lastSerial == serial) return false;
  const std::optional<std::int64_t> previous = lastSerial;
  lastSerial = serial;
  // A serial that goes backwards starts a new run, so the old rates are dropped. After 5, serial 6
  // slides, 9 is stored without a slide because of the gap, and a following 2 clears the list.
  if (previous && serial < *previous) recentDown.clear();
  if (down) {
    recentDown.push_back(*down);
    if (recentDown.size() > 3) recentDown.erase(recentDown.begin());
  }
  return (!previous || serial == *previous + 1) && !reduceMotion;
}

std::vector<std::string> TrafficIntake::reservedTexts() const {
  if (recentDown.empty()) return {};
  const auto [mn, mx] = std::minmax_element(recentDown.begin(), recentDown.end());
  std::vector<std::string> out{formatRate(*mx).value};
  // The rate at which formatRate reaches exactly 1 Mbps: 1000000 / 8 / 1048576. The constant below
  // is 0.9999 of it and prints "999.9", the widest kilobit text. With rates 0.05 and 2 the result
  // is "16.78" and "999.9"; when the largest rate is itself lower, its own text is simply
  // repeated.
  constexpr double kOneMbps = 0.11920928955078125;
  if (*mn < kOneMbps) out.push_back(formatRate(std::min(*mx, 0.11919736862182617)).value);
  return out;
}

}  // namespace tavo::ui::home
