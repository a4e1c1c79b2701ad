/*
 * Turns a VPN snapshot into the plain values the home draws for its strip, tiles, shortcuts, route
 * chip, apps page and lane tabs. The functions keep no state between calls. The snapshot's mode
 * picks the global or the foreign lane, and with it the codes, names and regions that are read.
 * quickStripHeader decides between applications and shortcuts, and routeChipOf and carouselKey
 * build on its result, so pass routeChipOf the snapshot the header was made from.
 */
#include "ui/home/page/quick_strip.hpp"

#include <set>

#include "ui/home/regions/region_codes.hpp"
#include "ui/shell/text.hpp"
#include "ui/skeins/route_labels.hpp"

namespace tavo::ui::home {

namespace {

std::string normalised(std::string_view code) { return lowerAscii(trimmedText(code)); }

// The automatic codes "intelligent" and "fastest" count as routed. Case and outer blanks do not
// matter: " Direct " is not routed.
bool routed(const std::string& code) {
  const std::string c = normalised(code);
  return !c.empty() && c != "ready" && c != "direct";
}

std::string replaceRegion(std::string text, const std::string& value) {
  const std::string key = "{region}";
  // The search goes on behind the inserted value; a route name that itself holds "{region}" would
  // otherwise be replaced without end.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

bool globalLane(const VpnSnapshot& s) { return s.view.mode == VpnMode::global; }

// The reference points into the snapshot, which must outlive it.
const std::vector<VpnRegion>& laneRegions(const VpnSnapshot& s) {
  return globalLane(s) ? s.catalog.globalRegions : s.catalog.foreignRegions;
}

bool live(const VpnSnapshot& s) {
  return s.connect.status == ConnectStatus::connected && s.view.appLearnMode != AppLearnMode::stopped;
}

// The region a route key names: its code, its code followed by "-" or "_" and more, or one of
// its nodes.
const VpnRegion* regionOfKey(const std::vector<VpnRegion>& regions, const std::string& key) {
  const std::string k = lowerAscii(key);
  // Regions are tried in list order, and the first that fits by any of the three tests wins.
  for (const auto& r : regions) {
    const std::string c = lowerAscii(r.code);
    if (c == k) return &r;
    // With code "us" the key "us-west" fits, while "usa" does not, as a separator must follow the
    // code. An empty code is left out because it would be a prefix of every key.
    if (!c.empty() && k.size() > c.size() && k.compare(0, c.size(), c) == 0 && (k[c.size()] == '-' || k[c.size()] == '_'))
      return &r;
    for (const auto& node : r.ingress)
      if (lowerAscii(node.name) == k) return &r;
  }
  return nullptr;
}

std::string regionLabel(const VpnRegion& r) { return r.transName.empty() ? r.name : r.transName; }

}  // namespace

std::vector<std::size_t> pickIndices(std::size_t listSize, const std::vector<std::uint32_t>& indices, std::size_t n) {
  std::vector<std::size_t> out;
  std::set<std::size_t> seen;
  for (auto i : indices) {
    if (out.size() == n) break;
    // Skipped positions do not use up n: a list of 4 with positions 2, 9, 2, 0 and n = 2 gives 2,
    // 0. The range is tested first, so only valid positions enter the set.
    if (i >= listSize || !seen.insert(i).second) continue;
    out.push_back(i);
  }
  return out;
}

std::string appRouteCode(const VpnSnapshot& s, const std::string& app) {
  auto it = s.view.appCodes.find(app);
  return it == s.view.appCodes.end() ? "ready" : it->second;
}

std::optional<bool> appIconState(const std::string& routeCode, bool isLive) {
  // An application without a location gives false even while the connection is live.
  if (!routed(routeCode)) return false;
  if (isLive) return true;
  return std::nullopt;
}

QuickStripHeader quickStripHeader(const VpnSnapshot& s, bool appsPageSelected, const TranslateFn& tr) {
  QuickStripHeader h;
  const bool global = globalLane(s);
  const RoutingFeatures& f = s.routing.effective;
  // Global mode or a switched-off apps feature rules applications out. With international off they
  // are the only page, so the page choice counts only when both features are on.
  h.appsMode = global || !f.apps ? false : !f.international ? true : appsPageSelected;
  h.route = lowerAscii(global ? s.view.globalCode : s.view.foreignCode);
  h.isAuto = h.route == "intelligent" || h.route == "fastest";
  h.appCount = s.catalog.apps.size();
  const ConnectStatus status = s.connect.status;
  if (h.appsMode) {
    bool anyRouted = false;
    // Looks at the user's whole list, not just at the quick applications.
    for (const auto& a : s.catalog.apps) anyRouted = anyRouted || routed(appRouteCode(s, a.name));
    // Positions outside the list do not count, so this is false when no valid one is left.
    const bool quick = !pickIndices(s.catalog.apps.size(), s.catalog.quickAppIndexes, 6).empty();
    std::string key;
    // The order matters: a paused list wins over everything else. Quick applications without any
    // routed one ask for a location, and with neither the text falls back to waiting.
    if (s.view.appLearnMode == AppLearnMode::stopped) key = "my_apps_paused";
    else if (quick && !anyRouted) key = "home_quick_apps_location_off";
    else if (anyRouted)
      key = status == ConnectStatus::connected    ? "home_quick_apps_connected"
            : status == ConnectStatus::connecting ? "home_quick_apps_connecting"
                                                  : "home_quick_apps_waiting";
    else key = "home_quick_apps_waiting";
    h.text = tr(key);
    return h;
  }
  // An automatic route is looked up by the code it currently resolves to. With route "fastest" and
  // automatic code "jp-2", region "jp" gives the name, while h.route stays "fastest".
  const std::string key = h.isAuto ? (global ? s.view.globalAutoCode : s.view.foreignAutoCode) : h.route;
  if (const VpnRegion* r = regionOfKey(laneRegions(s), key)) {
    h.regionCode = r->code;
    h.routeName = regionLabel(*r);
  } else if (h.isAuto) {
    // No listed region fits the automatic code, so the node's own name is used, then the
    // translated "auto".
    const auto& autoName = global ? s.autoNode.globalAuto : s.autoNode.foreignAuto;
    h.routeName = autoName && !autoName->empty() ? *autoName : tr("auto");
  } else {
    // This name may be empty; the connected text below then shows "auto" instead.
    h.routeName = global ? s.view.globalName : s.view.foreignName;
  }
  switch (status) {
    case ConnectStatus::connected:
      h.text = replaceRegion(tr(global ? "home_quick_all_route" : "home_quick_foreign_route"),
                             h.routeName.empty() ? tr("auto") : h.routeName);
      break;
    case ConnectStatus::connecting: h.text = tr("home_quick_connecting"); break;
    case ConnectStatus::disconnected: h.text = tr("home_app_location"); break;
  }
  return h;
}

std::vector<QuickAppItem> quickAppItems(const VpnSnapshot& s) {
  std::vector<QuickAppItem> out;
  const bool isLive = live(s);
  for (auto i : pickIndices(s.catalog.apps.size(), s.catalog.quickAppIndexes, 6)) {
    // Safe to index, as pickIndices was given the size of this same list.
    const VpnApp& a = s.catalog.apps[i];
    const std::string code = appRouteCode(s, a.name);
    auto label = s.view.appNames.find(a.name);
    out.push_back({a.name, a.display, appIconState(code, isLive), code,
                   label == s.view.appNames.end() ? std::string() : label->second, isLive});
  }
  return out;
}

AppRouteTileLook appRouteTileLook(const std::string& appName, const std::string& routeCode,
                                  const std::string& locationLabel, bool active, const TranslateFn& tr) {
  AppRouteTileLook l;
  l.accelerated = regions::isProxiedRegionCode(routeCode, active);
  const std::string code = lowerAscii(routeCode);
  // An automatic code names no place, so the flag prefix is taken from the location label instead.
  // Both choices are parameters, so the reference stays valid.
  const std::string& place = code == "intelligent" || code == "fastest" ? locationLabel : routeCode;
  if (auto prefix = regions::regionFlagPrefix(place)) {
    // Only a to z are changed, so the result does not depend on the locale.
    for (auto& c : *prefix)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    l.shortCode = *prefix;
  } else {
    l.shortCode = tr("auto");
  }
  // A tile that is not accelerated still carries its short code, but the name read out says so
  // instead of giving the place.
  l.accessibleName = appName + " \u00B7 " + (l.accelerated ? l.shortCode : tr("home_app_not_accelerated"));
  return l;
}

std::vector<ShortcutItem> shortcutItems(const VpnSnapshot& s, const TranslateFn& tr) {
  const bool global = globalLane(s);
  const auto& regions = laneRegions(s);
  const auto& codes = global ? s.view.globalShortcutCodes : s.view.foreignShortcutCodes;
  const std::string route = lowerAscii(global ? s.view.globalCode : s.view.foreignCode);
  const bool isAuto = route == "intelligent" || route == "fastest";
  std::vector<ShortcutItem> out;
  // Auto stands first whenever there is a list to choose from, so that a picked region can be
  // left for the automatic choice again; without a list only an automatic route shows it.
  const bool showAuto = isAuto || !regions.empty();
  if (showAuto) out.push_back({"intelligent", tr("home_quick_connect_location"), isAuto});
  // Either way the list holds at most six items in all.
  const std::size_t limit = showAuto ? 5 : 6;
  std::set<std::string> taken;
  for (const auto& code : codes) {
    // The automatic item is taken off the count, since limit covers only the regions.
    if (out.size() - (showAuto ? 1 : 0) == limit) break;
    const std::string c = lowerAscii(code);
    for (const auto& r : regions) {
      if (lowerAscii(r.code) != c) continue;
      // The set holds lower-case codes, so "US" and "us" give one item. Codes without a region in
      // the lane add nothing and use up no place.
      if (taken.insert(c).second) out.push_back({r.code, regionLabel(r), c == route});
      break;
    }
  }
  return out;
}

RouteChip routeChipOf(const VpnSnapshot& s, const QuickStripHeader& h, bool showDetail, const TranslateFn& tr) {
  RouteChip c;
  if (h.appsMode) {
    c.text = tr("tv_my_apps_count");
    const std::string count = std::to_string(h.appCount);
    // 7 is the length of "{count}".
    for (auto at = c.text.find("{count}"); at != std::string::npos; at = c.text.find("{count}", at + count.size()))
      c.text.replace(at, 7, count);
    return c;
  }
  const bool global = globalLane(s);
  const std::string& detail = global ? s.view.globalName : s.view.foreignName;
  if (h.isAuto) {
    c.text = tr("auto");
    // The label is added only when it says more than the automatic text: "Auto" with "Tokyo" reads
    // "Auto・Tokyo", and "Auto" with "Auto" stays as it is.
    if (showDetail && !detail.empty() && detail != c.text) c.text += "・" + detail;
    c.picture = "auto";
    return c;
  }
  // Without a matched region the route code itself is tried for a flag.
  const auto prefix = regions::regionFlagPrefix(h.regionCode.value_or(h.route));
  c.picture = prefix ? "flag" : "globe";
  if (prefix) c.flagCode = *prefix;
  c.text = h.regionCode ? h.routeName : detail;
  return c;
}

// In application mode the key stays the same when the lane's route changes.
std::string carouselKey(const QuickStripHeader& h) { return h.appsMode ? "apps" : h.route; }

std::vector<HomeAppRow> homeAppRows(const VpnSnapshot& s, const TranslateFn& tr) {
  std::vector<HomeAppRow> out;
  const bool isLive = live(s);
  const skeins::Translate t = tr;
  for (const auto& a : s.catalog.apps) {
    HomeAppRow row;
    row.name = a.name;
    row.iconUrl = a.display;
    row.routeLabel = skeins::appRouteLabel(t, skeins::appRouteSummary(skeins::appRouteInputs(s, a.name)), true);
    // The same rule as for the strip's tiles, applied to every application of the list.
    row.state = appIconState(appRouteCode(s, a.name), isLive);
    out.push_back(std::move(row));
  }
  return out;
}

bool homeAppsPausedNote(const VpnSnapshot& s) {
  return s.view.appLearnMode == AppLearnMode::stopped && !s.catalog.apps.empty();
}

LanePages lanePages(const RoutingFeatures& f, bool appsPageSelected) {
  LanePages p;
  p.showTabs = f.international && f.apps;
  // With apps off page 0 shows whatever was chosen, even when international is off too. Unlike
  // quickStripHeader, this does not look at the VPN mode.
  p.effectivePage = !f.apps ? 0 : !f.international ? 1 : appsPageSelected ? 1 : 0;
  return p;
}

std::optional<bool> lanePageChoice(const RoutingFeatures& f, bool appsPageSelected, int newIndex) {
  const LanePages p = lanePages(f, appsPageSelected);
  const bool meant = newIndex == 1;
  // With both features on and page 0 showing, index 1 returns true and index 0 returns none. Any
  // index other than 1 means the regions page.
  if (!p.showTabs || (meant ? 1 : 0) == p.effectivePage) return std::nullopt;
  return meant;
}

}  // namespace tavo::ui::home
