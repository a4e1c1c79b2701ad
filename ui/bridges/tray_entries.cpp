/*
 * Takes what the tray menu shows from the VPN snapshot and turns region codes into labels. Each
 * getter goes through read, which fetches the snapshot anew, copies out the value asked for and
 * falls back to a default. The label functions keep no state and search the region list they are
 * given.
 */
#include "ui/bridges/tray_entries.hpp"

#include <cctype>

#include "ui/shell/logger.hpp"

namespace tavo::ui::bridges {

// An absent snapshot source gives the fallback silently, while a std::exception from it or from f
// is logged first.
template <class T, class F>
T TrayVpnReader::read(T fallback, F f) const {
  if (!snapshot_) return fallback;
  try {
    return f(snapshot_());
  } catch (const std::exception& e) {
    logWarn(std::string("[TrayVpnReader] VPN settings unreadable: ") + e.what());
    return fallback;
  }
}

VpnMode TrayVpnReader::mode() const {
  return read(VpnMode::global, [](const VpnSnapshot& s) { return s.view.mode.value_or(VpnMode::global); });
}
std::string TrayVpnReader::globalCode() const {
  return read(std::string("intelligent"), [](const VpnSnapshot& s) { return s.view.globalCode; });
}
std::string TrayVpnReader::foreignCode() const {
  return read(std::string("intelligent"), [](const VpnSnapshot& s) { return s.view.foreignCode; });
}
std::vector<VpnRegion> TrayVpnReader::globalRegions() const {
  return read(std::vector<VpnRegion>{}, [](const VpnSnapshot& s) { return s.catalog.globalRegions; });
}
std::vector<VpnRegion> TrayVpnReader::foreignRegions() const {
  return read(std::vector<VpnRegion>{}, [](const VpnSnapshot& s) { return s.catalog.foreignRegions; });
}
std::vector<TrayVpnReader::App> TrayVpnReader::apps() const {
  return read(std::vector<App>{}, [](const VpnSnapshot& s) {
    std::vector<App> out;
    for (const auto& a : s.catalog.apps) {
      // An application without a stored choice is still listed, with an empty code.
      auto it = s.view.appCodes.find(a.name);
      out.push_back({a.name, it == s.view.appCodes.end() ? std::string() : it->second, a.regions});
    }
    return out;
  });
}

std::string regionLabel(const std::string& code, const std::vector<VpnRegion>& regions, const Translate& tr) {
  auto t = [&](const char* key) { return tr ? tr(key) : std::string(key); };
  if (code == "intelligent") return t("auto");
  const std::string n = normaliseCode(code);
  for (const auto& r : regions)
    if (normaliseCode(r.code) == n) return r.name;
  // The fixed words come after the list, so a listed region whose normalised code is "direct"
  // shows its own name. An unknown code is returned as it came, not normalised.
  if (n == "direct") return t("direct");
  if (n == "fastest") return t("fastest");
  if (n == "ready") return t("home_app_not_accelerated");
  return code;
}

std::string appEntryLabel(const std::string& code, const std::vector<VpnRegion>& appRegions, const Translate& tr) {
  if (code == "ready") return tr ? tr("home_app_not_accelerated") : std::string("home_app_not_accelerated");
  return regionLabel(code, appRegions, tr);
}

}  // namespace tavo::ui::bridges
