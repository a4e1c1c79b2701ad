/*
 * Holds the decisions behind the home page as plain functions and two small state holders, so they
 * need no widgets. The region functions pick what a lane measures and offers; the tab functions
 * turn locations into indices, which TabBranchMemory uses to store and recall where each tab was
 * left. LiveTrafficCardEdit is a state machine whose exits all go through leave().
 */
#include "ui/settings/home_frame.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "ui/home/regions/probes.hpp"
#include "ui/home/regions/selector.hpp"
#include "ui/kit/kit_base.hpp"
#include "ui/shell/text.hpp"
#include "ui/settings/settings_pages.hpp"

namespace tavo::ui::settings {

std::optional<TvRegionLane> laneForHomeView(bool enabled, TvModeView view, bool internationalFeature) {
  if (!enabled) return std::nullopt;
  if (view == TvModeView::safe) return TvRegionLane::global;
  if (!internationalFeature) return std::nullopt;
  return TvRegionLane::foreign;
}

bool regionHasEndpoints(const VpnRegion& region) {
  return home::regions::regionQualifies(home::regions::proxyRegionOf(region));
}

std::vector<VpnRegion> quickConnectRegions(const std::vector<VpnRegion>& laneRegions,
                                           const std::vector<std::string>& quickCodes) {
  std::vector<VpnRegion> out;
  std::set<std::string> taken;
  for (const auto& code : quickCodes) {
    // The limit counts regions found, not codes read, so a code without a region does not use up a
    // place.
    if (out.size() == 8) break;
    const std::string c = lowerAscii(code);
    if (!taken.insert(c).second) continue;
    auto it = std::find_if(laneRegions.begin(), laneRegions.end(),
                           [&](const VpnRegion& r) { return lowerAscii(r.code) == c; });
    if (it != laneRegions.end()) out.push_back(*it);
  }
  return out;
}

std::vector<VpnRegion> quickConnectRegions(const VpnViewPart& view, const VpnCatalogPart& catalog, bool global) {
  return global ? quickConnectRegions(catalog.globalRegions, view.globalShortcutCodes)
                : quickConnectRegions(catalog.foreignRegions, view.foreignShortcutCodes);
}

TabDockPlacement tabDockPlacement(const std::optional<kit::VerticalBarInset>& bar, double bottomSystemInset) {
  if (!bar) return {};
  // Half the dock's width, 27, is taken from the bar's centre: a bar at left 100 with width 60
  // gives 103, so the dock spans 103 to 157 around 130.
  return {true, bar->left + bar->width / 2 - 27, std::max(12.0, bottomSystemInset), 54};
}

TabBack tabBackAction(int tabIndex) { return tabIndex == 0 ? TabBack::leave : TabBack::toHomeTab; }

std::optional<int> mainTabIndexOf(const std::string& location) {
  // Only the query and fragment are cut off: "/share?x=1" is tab 1, while "/share/x" is no main
  // tab.
  const auto path = location.substr(0, location.find_first_of("?#"));
  if (path == "/home") return 0;
  if (path == "/share") return 1;
  if (path == "/settings") return 2;
  return std::nullopt;
}

void TabBranchMemory::remember(const std::string& location) {
  // The whole location is kept, query included, so target() returns to it unchanged.
  if (auto tab = mainTabIndexOf(location)) last_[*tab] = location;
}

const char* TabBranchMemory::firstRoute(int index) {
  switch (index) {
    case 1: return "/share";
    case 2: return "/settings";
    default: return "/home";
  }
}

std::string TabBranchMemory::target(int index) const {
  // The range check must come before last_ is indexed, as it has just three slots.
  if (index < 0 || index > 2) return firstRoute(0);
  return last_[index].empty() ? firstRoute(index) : last_[index];
}

bool regionRowShowsConnected(bool current, ConnectStatus status) {
  return current && status == ConnectStatus::connected;
}

ModeRowTitle modeRowTitle(const std::string& name, const std::optional<std::string>& appRouteName) {
  static const std::string kDot = "\u30FB";
  ModeRowTitle t;
  const auto at = name.find(kDot);
  // Without a separator, at is npos and substr takes the whole name. "A・B" with route name "X"
  // gives the title "A · X" and the rest "B"; "A・" gives an empty rest, not an absent one.
  t.title = name.substr(0, at);
  if (appRouteName) t.title += " \u00B7 " + *appRouteName;
  if (at != std::string::npos) t.rest = name.substr(at + kDot.size());
  return t;
}

std::optional<std::string> modeRowAppRouteName(HomeAppRouteChoice row,
                                               const std::optional<skeins::AppRouteChoice>& current) {
  // An empty name counts as none, otherwise the title would end in a bare " · ".
  if (!current || current->choice != row || !current->name || current->name->empty()) return std::nullopt;
  return current->name;
}

bool LiveTrafficCardEdit::pressGesture() {
  // A press while already editing returns false, so the caller's haptic feedback is not repeated.
  if (!interactive_ || pointerMode_ || editing_) return false;
  editing_ = true;
  return true;
}

bool LiveTrafficCardEdit::tapCard() {
  if (!editing_) return false;
  leave();
  return true;
}

void LiveTrafficCardEdit::tapOutside() { leave(); }

bool LiveTrafficCardEdit::back() {
  if (!editing_) return false;
  leave();
  return true;
}

void LiveTrafficCardEdit::removePressed() { leave(); }

void LiveTrafficCardEdit::setInteractive(bool v) {
  interactive_ = v;
  // Turning interactive again does not resume editing; a new press is needed.
  if (!v) leave();
}

double LiveTrafficCardEdit::wiggleAngle(double v) {
  // The eased value is centred on zero, so the angle runs from -0.006 at 0 to 0.006 at 1; the
  // clamp keeps other inputs inside that range.
  return (kit::kEaseInOutQuart.transform(std::clamp(v, 0.0, 1.0)) - 0.5) * 0.012;
}

}  // namespace tavo::ui::settings
