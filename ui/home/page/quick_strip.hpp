#pragma once
// The home's application lists without a view: the quick strip of the home sheet (its status
// line and either the quick applications or the lane's region shortcuts), the home apps page's
// rows, and the two-page area's effective page. Everything is read from the VPN snapshot; the
// lists hold no data of their own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::home {

using TranslateFn = std::function<std::string(const std::string& key)>;

// The entries of a list at the given positions, in the order of the positions: positions
// outside the list and repeated positions are skipped, at most n entries.
std::vector<std::size_t> pickIndices(std::size_t listSize, const std::vector<std::uint32_t>& indices, std::size_t n);

// The route code of one application of the user's list ("ready" when it has none).
std::string appRouteCode(const VpnSnapshot& s, const std::string& app);
// The pause badge: false for an application not routed to a location, else true when live,
// else none.
std::optional<bool> appIconState(const std::string& routeCode, bool live);

struct QuickStripHeader {
  std::string text;  // the status line, translated
  bool appsMode = false;
  std::string route;  // the lane's selected route code, lower-cased
  bool isAuto = false;
  std::string routeName;                    // shortcuts mode: the name of the current route
  std::optional<std::string> regionCode;    // shortcuts mode: the region that matched
  std::size_t appCount = 0;
  bool operator==(const QuickStripHeader&) const = default;
};

// appsPageSelected: the home layout scope's page choice (false without a scope).
QuickStripHeader quickStripHeader(const VpnSnapshot& s, bool appsPageSelected, const TranslateFn& tr);

struct QuickAppItem {
  std::string name, iconUrl;
  std::optional<bool> state;
  std::string routeCode;      // "ready" when the application has no route
  std::string locationLabel;  // the name of an automatic route's location, may be empty
  bool active = false;        // connected, and the application lists are not stopped
  bool operator==(const QuickAppItem&) const = default;
};
// At most 6, the quick-application positions of the user's list.
std::vector<QuickAppItem> quickAppItems(const VpnSnapshot& s);

// What an application's tile of the quick strip says of its route: accelerated while it is
// routed to a location and active; the short code of its place (the flag prefix in upper case,
// the "auto" text without one); the name read out for it. (The icon's route mark is the item's
// state.)
struct AppRouteTileLook {
  bool accelerated = false;
  std::string shortCode;
  std::string accessibleName;
  bool operator==(const AppRouteTileLook&) const = default;
};
AppRouteTileLook appRouteTileLook(const std::string& appName, const std::string& routeCode,
                                  const std::string& locationLabel, bool active, const TranslateFn& tr);

struct ShortcutItem {
  std::string code;  // "intelligent" for the automatic item
  std::string label;
  bool selected = false;
  bool operator==(const ShortcutItem&) const = default;
};
// The automatic item first (when the route is automatic or the lane lists regions), then the
// lane's shortcut codes found in its region list: at most 5 beside the automatic item, else 6.
std::vector<ShortcutItem> shortcutItems(const VpnSnapshot& s, const TranslateFn& tr);
// The route chip beside the desktop's route summary: the count of the user's applications in
// application mode; else Auto (with the route's label when showDetail and it says more), or the
// region's flag and name (a globe without a flag, the route's label without a name).
struct RouteChip {
  std::string text;
  std::string picture;   // "auto", "flag", "globe" or "" (none)
  std::string flagCode;  // for "flag": the region's flag prefix
  bool operator==(const RouteChip&) const = default;
};
RouteChip routeChipOf(const VpnSnapshot& s, const QuickStripHeader& h, bool showDetail, const TranslateFn& tr);
// The carousel's content key: "apps", or the route code of the lane in shortcuts mode.
std::string carouselKey(const QuickStripHeader& h);

// The apps page: a row per application of the user's list, in order.
struct HomeAppRow {
  std::string name, iconUrl, routeLabel;
  std::optional<bool> state;
  bool operator==(const HomeAppRow&) const = default;
};
std::vector<HomeAppRow> homeAppRows(const VpnSnapshot& s, const TranslateFn& tr);
// The "my_apps_paused" note above the rows: learning stopped and applications in the list.
bool homeAppsPausedNote(const VpnSnapshot& s);

// The lane tabs' pages: which exist, and which one shows.
struct LanePages {
  bool showTabs = false;   // international and apps both on
  int effectivePage = 0;   // 0 regions, 1 applications
  bool operator==(const LanePages&) const = default;
};
LanePages lanePages(const RoutingFeatures& f, bool appsPageSelected);
// A page change of the pager: the new value of the scope's choice, or none when nothing is
// stored (one page only, or the page already effective).
std::optional<bool> lanePageChoice(const RoutingFeatures& f, bool appsPageSelected, int newIndex);

}  // namespace tavo::ui::home
