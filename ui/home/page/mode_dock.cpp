/*
 * Computes the mode dock's sizes, tile centres and captions from the collapse, the text direction
 * and the VPN snapshot, without keeping state.
 */
#include "ui/home/page/mode_dock.hpp"

#include <algorithm>

#include "ui/settings/desktop/tray_menu.hpp"
#include "ui/shell/text.hpp"

namespace tavo::ui::home {

double dockLerp(double a, double b, double c) { return a + (b - a) * c; }

ModeDockGeometry modeDockGeometry(double collapse) {
  const double c = std::clamp(collapse, 0.0, 1.0);
  ModeDockGeometry g;
  g.switchDiameter = dockLerp(90.5, 68, c);
  g.labelBand = dockLerp(44.8, 22.4, c);
  // Built from the values already interpolated above, so the order matters: 159.3 when open, 79.25
  // + 8 + 33.6 + 16 = 136.85 halfway, 114.4 when folded.
  g.height = g.switchDiameter + 8 + g.labelBand + 16;
  g.captionHeight = dockLerp(40.6, 16.8, c);
  g.captionOpacity = 1 - c;
  g.drop = dockLerp(0, 0.05, c);
  return g;
}

ModeDockCentres modeDockCentres(bool rightToLeft) {
  ModeDockCentres c;
  if (rightToLeft) std::swap(c.safe, c.fast);
  return c;
}

ModeDockLabels modeDockLabels(const VpnSnapshot& s, bool showRegionLabels,
                              const std::function<std::string(const std::string&)>& tr) {
  if (!showRegionLabels) return {tr("home_safe_mode"), tr("home_fast_mode")};
  ModeDockLabels l;
  const std::string global = normaliseCode(s.view.globalCode);
  // The comparison uses the normalised code, while routeModeLabel below receives the code as
  // stored.
  if (global == "intelligent") {
    l.safe = tr("auto");
  } else {
    l.safe = settings::routeModeLabel(s.view.globalCode, s.connect.status, s.view.globalName, tr);
  }
  l.fast = settings::routeModeLabel(s.view.foreignCode, ConnectStatus::disconnected, s.view.foreignCode, tr);
  return l;
}

}  // namespace tavo::ui::home
