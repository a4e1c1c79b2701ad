/*
 * Classifies region codes and turns speed results into what a row shows, using pure functions
 * without shared state. Tests for reserved codes normalise the code first, while the flag prefix
 * is cut from the code exactly as given.
 */
#include "ui/home/regions/region_codes.hpp"

namespace tavo::ui::home::regions {

bool isAutoCode(std::string_view code) {
  const std::string c = normaliseCode(code);
  return c == "intelligent" || c == "fastest";
}

namespace {
// Expects a code already passed through normaliseCode; "Direct" as written would not match.
bool noRoute(const std::string& c) { return c.empty() || c == "ready" || c == "direct"; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::optional<bool> isRealRegionCode(std::string_view code, bool flag) {
  if (noRoute(normaliseCode(code))) return false;
  if (flag) return true;
  // Without the flag the answer stays open, which callers must keep apart from false.
  return std::nullopt;
}

bool isProxiedRegionCode(std::string_view code, bool flag) { return flag && !noRoute(normaliseCode(code)); }

std::optional<std::string> regionFlagPrefix(std::string_view code) {
  if (code.size() < 2 || !letter(code[0]) || !letter(code[1])) return std::nullopt;
  if (code.size() == 2) return std::string(code);
  const char n = code[2];
  // "us-1" and "us2" give "us", while "usa" or "direct" give none because a letter follows.
  if ((n >= '0' && n <= '9') || n == '-' || n == '_') return std::string(code.substr(0, 2));
  return std::nullopt;
}

SpeedStateLook speedStateLook(const std::optional<RegionSpeedResult>& r) {
  SpeedStateLook look;
  if (!r) return look;
  switch (r->status) {
    case ProxyRegionSpeedStatus::loading: look.kind = SpeedStateLook::spinner; break;
    case ProxyRegionSpeedStatus::success:
      // A success without a latency keeps the look at `none`.
      if (r->latencyMs) {
        look.kind = SpeedStateLook::latency;
        look.latencyMs = *r->latencyMs;
        // Exactly 400 is not amber; 401 is.
        look.amber = *r->latencyMs > 400;
      }
      break;
    case ProxyRegionSpeedStatus::failed: look.kind = SpeedStateLook::timeout; break;
    case ProxyRegionSpeedStatus::noPermission: break;  // nothing to show
  }
  return look;
}

std::optional<std::string> appRouteShortCode(std::string_view routeCode, std::string_view locationLabel) {
  // An automatic route names no place itself, so the label supplies it: "fastest" with "jp-2"
  // gives "JP".
  const std::string_view place = isAutoCode(routeCode) ? locationLabel : routeCode;
  auto prefix = regionFlagPrefix(place);
  if (!prefix) return std::nullopt;
  for (auto& c : *prefix)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return prefix;
}

}  // namespace tavo::ui::home::regions
