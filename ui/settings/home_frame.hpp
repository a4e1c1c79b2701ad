#pragma once
// The frame around the home page, without Qt: the lane a home view speed-tests, the
// quick-connect regions of a lane, the main tabs' scaffold (where the floating dock sits, what a
// back request does), the title of a mode row, and the edit mode of
// the live-traffic card (enter, leave, the wiggle and the remove badge).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/kit/controls.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/vpn_stores.hpp"
#include "ui/skeins/route_labels.hpp"

namespace tavo::ui::settings {

// ---- home view and lanes ----

// The lane the TV lane speed test measures for a view: none while the page has not enabled it;
// `global` for `safe`; for `fast` the `foreign` lane, none when the international routing
// feature is off.
std::optional<TvRegionLane> laneForHomeView(bool enabled, TvModeView view, bool internationalFeature);

// Whether any node of the region has at least one endpoint the latency probe can reach.
bool regionHasEndpoints(const VpnRegion& region);

// Up to 8 of the lane's regions, in the order of its quick-connect code list; codes compare
// without regard to case, codes without a region are skipped without leaving a gap, and a code
// named again adds nothing (each region is one tile of the quick-connect row).
std::vector<VpnRegion> quickConnectRegions(const std::vector<VpnRegion>& laneRegions,
                                           const std::vector<std::string>& quickCodes);
// The same over the core's view and catalogue: the global lane or the foreign one.
std::vector<VpnRegion> quickConnectRegions(const VpnViewPart& view, const VpnCatalogPart& catalog, bool global);

// ---- main tabs ----

// Where the dock of the main tabs sits. Beside a vertical button bar it floats over the body,
// a 54-wide dock centred on the bar, 12 above the window's bottom or the bottom system inset
// when that is larger; otherwise it is the scaffold's bottom bar.
struct TabDockPlacement {
  bool floating = false;
  // width is set only while floating (the dock then spans the bar: 54 wide, centred on it);
  // the bottom-bar dock keeps its own width.
  double left = 0, bottom = 0, width = 0;
  bool operator==(const TabDockPlacement&) const = default;
};
TabDockPlacement tabDockPlacement(const std::optional<kit::VerticalBarInset>& bar, double bottomSystemInset);

// A back request on the main tabs: only the home tab (index 0) leaves it to the platform;
// every other tab returns to the home tab.
enum class TabBack { leave, toHomeTab };
TabBack tabBackAction(int tabIndex);
// The tab index of a location of the main tabs ("/home" 0, "/share" 1, "/settings" 2), none
// for any other page.
std::optional<int> mainTabIndexOf(const std::string& location);

// The last location of each main tab's branch: a dock selection goes back to it, or to the
// branch's first route when the branch was not visited yet.
class TabBranchMemory {
 public:
  // Remembers a location of a branch; other locations are ignored.
  void remember(const std::string& location);
  // The location a dock selection of tab `index` (0…2) goes to.
  std::string target(int index) const;
  static const char* firstRoute(int index);

 private:
  std::string last_[3];
};

// ---- region selector rows ----

// The "home_region_connected" line under a region row: the current row while connected only.
bool regionRowShowsConnected(bool current, ConnectStatus status);

// A mode row's name split at its first "・": the title (with " · " and the application's route
// name appended for an application route) and the grey rest, when there is one.
struct ModeRowTitle {
  std::string title;
  std::optional<std::string> rest;
  bool operator==(const ModeRowTitle&) const = default;
};
ModeRowTitle modeRowTitle(const std::string& name, const std::optional<std::string>& appRouteName = std::nullopt);
// The name a mode row of an application's location list appends to its title: the name carried
// by the application's route choice, when the row stands for that choice (the automatic row of
// an application routed automatically); none otherwise.
std::optional<std::string> modeRowAppRouteName(HomeAppRouteChoice row,
                                               const std::optional<skeins::AppRouteChoice>& current);

// ---- live-traffic card ----

// The edit mode of the home's live-traffic card. Edit mode is entered by a long press or a
// secondary click (only while interactive and without a hovering pointer), and left by a tap
// on the card or outside it, a back action (consumed) or the remove badge; it also ends when
// the card stops being interactive. While editing the card wiggles unless blocked.
class LiveTrafficCardEdit {
 public:
  explicit LiveTrafficCardEdit(bool pointerMode = false) : pointerMode_(pointerMode) {}
  bool editing() const { return editing_; }
  bool interactive() const { return interactive_; }
  bool pointerMode() const { return pointerMode_; }
  bool hovered() const { return hovered_; }
  bool wiggling() const { return editing_ && !wiggleBlocked_; }

  // A long press or a secondary click; true when edit mode starts (the caller gives haptic
  // feedback).
  bool pressGesture();
  // A plain tap on the card: leaves edit mode; false when the card was not editing (the tap is
  // the card's own).
  bool tapCard();
  void tapOutside();
  // A back action: true when it was consumed (it only ended edit mode).
  bool back();
  // The remove badge: leaves edit mode; the caller then removes the card.
  void removePressed();
  void setInteractive(bool v);
  void setHovered(bool v) { hovered_ = v; }
  void setPointerMode(bool v) { pointerMode_ = v; }
  void setWiggleBlocked(bool v) { wiggleBlocked_ = v; }
  bool wiggleBlocked() const { return wiggleBlocked_; }
  // The remove badge: while editing, and with a hovering pointer also while the pointer is over
  // an interactive card.
  bool badgeShown() const { return editing_ || (pointerMode_ && hovered_ && interactive_); }

  // Interactive while the home's collapse progress is below 0.4.
  static bool interactiveAt(double collapseProgress) { return collapseProgress < 0.4; }
  // The card's rotation in radians for the wiggle value v (0…1, resting at 0.5).
  static double wiggleAngle(double v);
  static constexpr int kWiggleMs = 160;

 private:
  void leave() { editing_ = false; }
  bool editing_ = false, hovered_ = false, wiggleBlocked_ = false, interactive_ = true;
  bool pointerMode_ = false;
};

}  // namespace tavo::ui::settings
