// The quick strip's status line and items, the apps page's rows and the lane pages, read from
// VPN snapshots.
#include <gtest/gtest.h>

#include "ui/home/page/quick_strip.hpp"

namespace tavo::ui::home {
namespace {

// Returns the key as its own translation, so expected texts are keys. Two keys gain a {region}
// placeholder to make the substitution visible: with 日本, home_quick_all_route becomes
// "home_quick_all_route 日本".
std::string tr(const std::string& k) { return k == "home_quick_foreign_route" || k == "home_quick_all_route" ? k + " {region}" : k; }

// An empty trans leaves the region without a translated name, and the header then shows its plain
// name. Each entry of nodes becomes one ingress node that a route code can match.
VpnRegion region(std::string code, std::string name, std::string trans = "", std::vector<std::string> nodes = {}) {
  VpnRegion r;
  r.code = std::move(code);
  r.name = std::move(name);
  r.transName = std::move(trans);
  for (auto& n : nodes) r.ingress.push_back({n, {}});
  return r;
}

VpnApp app(std::string name) {
  VpnApp a;
  a.name = std::move(name);
  a.display = "https://icons.example/" + a.name + ".png";
  return a;
}

// The starting point of most tests: all four routing features on, and three regions chosen to
// differ. US has a node but no translation, JP has a translation, and SG has neither.
VpnSnapshot snapshot(VpnMode mode = VpnMode::advance, ConnectStatus st = ConnectStatus::disconnected) {
  VpnSnapshot s;
  s.view.mode = mode;
  s.connect.status = st;
  s.routing.effective = {true, true, true, true};
  s.catalog.foreignRegions = {region("US", "United States", "", {"us-3"}), region("JP", "Japan", "日本"),
                              region("SG", "Singapore")};
  // Both lanes offer the same regions, so a test can change the mode without changing which codes
  // are found.
  s.catalog.globalRegions = s.catalog.foreignRegions;
  return s;
}

TEST(QuickStrip, PickIndicesSkipsOutsideAndRepeatedPositions) {
  // Of {2, 0, 0, 7, 1} on 3 entries, the second 0 is a repeat and 7 lies outside, leaving 2, 0, 1
  // in the given order, not sorted.
  EXPECT_EQ(pickIndices(3, {2, 0, 0, 7, 1}, 6), (std::vector<std::size_t>{2, 0, 1}));
  // Eight valid positions are cut to the limit of 6.
  EXPECT_EQ(pickIndices(10, {0, 1, 2, 3, 4, 5, 6, 7}, 6).size(), 6u);
  EXPECT_TRUE(pickIndices(0, {0}, 6).empty());
}

TEST(QuickStrip, ModeFollowsTheLaneAndTheFeatures) {
  // Apps mode needs the fast lane and the apps feature. The selected page decides only when
  // international is on as well; with international off, apps mode holds even though pageSelected
  // is false.
  struct Case {
    const char* what;
    VpnMode mode;
    bool international, apps, pageSelected, appsMode;
  } cases[] = {
      {"safe mode always shows shortcuts", VpnMode::global, true, true, true, false},
      {"fast, apps off", VpnMode::advance, true, false, true, false},
      {"fast, apps on, international off", VpnMode::advance, false, true, false, true},
      {"fast, both on, regions page", VpnMode::advance, true, true, false, false},
      {"fast, both on, apps page", VpnMode::advance, true, true, true, true},
  };
  for (const auto& c : cases) {
    auto s = snapshot(c.mode);
    s.routing.effective.international = c.international;
    s.routing.effective.apps = c.apps;
    EXPECT_EQ(quickStripHeader(s, c.pageSelected, tr).appsMode, c.appsMode) << c.what;
  }
}

TEST(QuickStrip, AppsModeText) {
  // The checks have an order. Stopped wins over everything, even a routed app on a live
  // connection. Next, a route other than "direct" on some app lets the connection status choose
  // the text, whether or not that app is a quick one: Chat on "jp" counts with an empty quick
  // list. Without a route, quick apps give the location-off text and no quick apps give the
  // waiting text.
  struct Case {
    const char* what;
    AppLearnMode learn;
    ConnectStatus status;
    std::vector<std::uint32_t> quick;
    std::map<std::string, std::string> routes;
    const char* text;
  } cases[] = {
      {"stopped, whatever the state", AppLearnMode::stopped, ConnectStatus::connected, {0}, {{"Mail", "us"}}, "my_apps_paused"},
      {"quick apps, none routed", AppLearnMode::active, ConnectStatus::connected, {0}, {{"Mail", "direct"}}, "home_quick_apps_location_off"},
      {"routed, connected", AppLearnMode::active, ConnectStatus::connected, {0}, {{"Mail", "us"}}, "home_quick_apps_connected"},
      {"routed, connecting", AppLearnMode::active, ConnectStatus::connecting, {}, {{"Chat", "jp"}}, "home_quick_apps_connecting"},
      {"routed, disconnected", AppLearnMode::pause, ConnectStatus::disconnected, {1}, {{"Chat", "jp"}}, "home_quick_apps_waiting"},
      {"nothing quick, nothing routed", AppLearnMode::active, ConnectStatus::connected, {}, {}, "home_quick_apps_waiting"},
  };
  for (const auto& c : cases) {
    auto s = snapshot();
    // With international off, apps mode applies although the header is asked for with pageSelected
    // false.
    s.routing.effective.international = false;
    s.catalog.apps = {app("Mail"), app("Chat")};
    s.catalog.quickAppIndexes = c.quick;
    s.view.appCodes = c.routes;
    s.view.appLearnMode = c.learn;
    s.connect.status = c.status;
    const auto h = quickStripHeader(s, false, tr);
    EXPECT_TRUE(h.appsMode) << c.what;
    EXPECT_EQ(h.text, c.text) << c.what;
    EXPECT_EQ(h.routeName, "") << c.what;
    // Counts the catalog's two apps, not the quick ones, of which these cases have one or none.
    EXPECT_EQ(h.appCount, 2u) << c.what;
  }
}

TEST(QuickStrip, ShortcutsModeText) {
  auto s = snapshot(VpnMode::global, ConnectStatus::connected);
  // Lower case on purpose: it still finds the region JP, and the header reports the catalog's
  // spelling of the code.
  s.view.globalCode = "jp";
  auto h = quickStripHeader(s, false, tr);
  EXPECT_EQ(h.text, "home_quick_all_route 日本");
  EXPECT_EQ(h.regionCode, "JP");
  // A key of a region code, a hyphen and more matches that region; so does a node code.
  s.view.globalCode = "us-west";
  EXPECT_EQ(quickStripHeader(s, false, tr).routeName, "United States");
  s.view.globalCode = "intelligent";
  // On an automatic route the region is looked up by globalAutoCode, since "intelligent" itself
  // names no region.
  s.view.globalAutoCode = "US-3";
  EXPECT_EQ(quickStripHeader(s, false, tr).routeName, "United States");
  // An automatic node matching no region: its display name, else "auto".
  s.view.globalAutoCode = "zz9";
  s.autoNode.globalAuto = "Frankfurt 2";
  EXPECT_EQ(quickStripHeader(s, false, tr).text, "home_quick_all_route Frankfurt 2");
  s.autoNode.globalAuto.reset();
  EXPECT_EQ(quickStripHeader(s, false, tr).text, "home_quick_all_route auto");
  // No region, not automatic: the stored name.
  s.view.mode = VpnMode::advance;
  s.routing.effective.apps = false;
  s.view.foreignCode = "xx";
  s.view.foreignName = "Elsewhere";
  EXPECT_EQ(quickStripHeader(s, false, tr).text, "home_quick_foreign_route Elsewhere");
  // Only a connected status names the route; the other two give fixed texts without a region.
  s.connect.status = ConnectStatus::connecting;
  EXPECT_EQ(quickStripHeader(s, false, tr).text, "home_quick_connecting");
  s.connect.status = ConnectStatus::disconnected;
  EXPECT_EQ(quickStripHeader(s, false, tr).text, "home_app_location");
}

TEST(QuickStrip, ShortcutItems) {
  auto s = snapshot(VpnMode::global);
  // The second "jp" is a repeat and "nowhere" is not in the catalog, so three regions remain. With
  // Auto in front that makes 4 items.
  s.view.globalShortcutCodes = {"jp", "us", "jp", "nowhere", "SG"};
  s.view.globalCode = "intelligent";
  auto items = shortcutItems(s, tr);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (ShortcutItem{"intelligent", "home_quick_connect_location", true}));
  // The code is the catalog's "JP", not the stored "jp", and the label is the translated name.
  EXPECT_EQ(items[1], (ShortcutItem{"JP", "日本", false}));
  EXPECT_EQ(items[2].code, "US");
  EXPECT_EQ(items[3].code, "SG");
  // A region route keeps Auto first (the way back to the automatic choice), unselected; the
  // current region is selected, its code compared without regard to case.
  s.view.globalCode = "Jp";
  items = shortcutItems(s, tr);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (ShortcutItem{"intelligent", "home_quick_connect_location", false}));
  EXPECT_TRUE(items[1].selected);
  EXPECT_FALSE(items[2].selected);

  // Auto by the code and the list; at most 5 regions beside Auto, 6 without.
  struct Case {
    const char* code;
    int regions;
    bool autoShown;
    std::size_t count;
  };
  // With 8 regions, Auto plus 5 regions make 6 items whether or not the route is automatic. With
  // no regions, an automatic route still shows Auto alone, while "r1" leaves the list empty.
  for (const Case c : {Case{"r1", 8, true, 6u}, Case{"fastest", 8, true, 6u}, Case{"intelligent", 0, true, 1u},
                       Case{"r1", 0, false, 0u}}) {
    SCOPED_TRACE(std::string(c.code) + " with " + std::to_string(c.regions) + " regions");
    // The snapshot is shared by all cases, so both lists are rebuilt each time.
    s.catalog.globalRegions.clear();
    s.view.globalShortcutCodes.clear();
    // There are always 8 stored codes; with no regions in the catalog they match nothing and give
    // no items.
    for (int i = 0; i < 8; ++i) s.view.globalShortcutCodes.push_back("r" + std::to_string(i));
    for (int i = 0; i < c.regions; ++i) s.catalog.globalRegions.push_back(region("R" + std::to_string(i), "R"));
    s.view.globalCode = c.code;
    items = shortcutItems(s, tr);
    EXPECT_EQ(items.size(), c.count);
    // The emptiness test comes first because the last case has no items[0] to read.
    EXPECT_EQ(!items.empty() && items[0].code == "intelligent", c.autoShown);
  }
}

TEST(QuickStrip, RouteChipOfTheRoute) {
  // Only the count key carries a placeholder, so two apps read "2 apps" and every other key stands
  // for itself.
  const TranslateFn t = [](const std::string& k) { return k == "tv_my_apps_count" ? std::string("{count} apps") : k; };
  struct Case {
    const char* what;
    VpnMode mode;
    std::string code, name;
    bool apps, connected;
    RouteChip chip;
  };
  // For a known region the catalog's 日本 replaces the stored "Japan". An automatic route adds the
  // stored name only while connected, and not when it would merely repeat "auto". A code that is
  // neither shows the stored name with the globe.
  for (const auto& c : std::vector<Case>{
           {"a region: its flag and name", VpnMode::advance, "jp", "Japan", false, true, {"日本", "flag", "JP"}},
           {"auto, disconnected: no detail", VpnMode::advance, "intelligent", "Tokyo 3", false, false, {"auto", "auto", ""}},
           {"auto, connected: the label", VpnMode::advance, "intelligent", "Tokyo 3", false, true, {"auto・Tokyo 3", "auto", ""}},
           {"auto, the label says nothing more", VpnMode::global, "fastest", "auto", false, true, {"auto", "auto", ""}},
           {"a code without a flag: the globe and the label", VpnMode::global, "zzz", "Somewhere", false, false,
            {"Somewhere", "globe", ""}},
           {"application mode: the count", VpnMode::advance, "jp", "Japan", true, false, {"2 apps", "", ""}},
       }) {
    SCOPED_TRACE(c.what);
    auto s = snapshot(c.mode, c.connected ? ConnectStatus::connected : ConnectStatus::disconnected);
    s.catalog.apps = {app("Mail"), app("Tube")};
    // Turning international off is what brings on application mode; the last case's "jp" route
    // then plays no part in the chip.
    s.routing.effective.international = !c.apps;
    (c.mode == VpnMode::global ? s.view.globalCode : s.view.foreignCode) = c.code;
    (c.mode == VpnMode::global ? s.view.globalName : s.view.foreignName) = c.name;
    const auto h = quickStripHeader(s, false, t);
    EXPECT_EQ(routeChipOf(s, h, c.connected, t), c.chip);
  }
}

TEST(QuickStrip, QuickAppsAndTheirBadges) {
  auto s = snapshot(VpnMode::advance, ConnectStatus::connected);
  for (int i = 0; i < 8; ++i) s.catalog.apps.push_back(app("A" + std::to_string(i)));
  // Without the repeat there are seven positions, 0 to 6; the limit of 6 keeps A0 to A5, so
  // items[n] is the app An below.
  s.catalog.quickAppIndexes = {0, 0, 1, 2, 3, 4, 5, 6};
  // A0 has a location, A1 is explicitly direct, and A2 holds the no-route word with blanks and a
  // capital. A3 has no entry at all and is given "ready".
  s.view.appCodes = {{"A0", "us"}, {"A1", "direct"}, {"A2", " Ready "}};
  s.view.appNames = {{"A0", "Tokyo-2"}};
  auto items = quickAppItems(s);
  ASSERT_EQ(items.size(), 6u);  // the repeated 0 makes one tile
  EXPECT_EQ(items[0].name, "A0");
  EXPECT_EQ(items[0].routeCode, "us");
  EXPECT_EQ(items[0].locationLabel, "Tokyo-2");
  EXPECT_TRUE(items[0].active);
  EXPECT_EQ(items[3].routeCode, "ready");
  EXPECT_EQ(items[3].locationLabel, "");
  // The badge has three values: true for a routed app on a live connection, false for an app
  // without a location, and nullopt for no badge.
  EXPECT_EQ(items[0].state, std::optional<bool>(true));
  EXPECT_EQ(items[1].state, std::optional<bool>(false));
  // " Ready " counts as no route, so blanks and case are ignored.
  EXPECT_EQ(items[2].state, std::optional<bool>(false));
  EXPECT_EQ(items[3].state, std::optional<bool>(false));  // no route: "ready"
  // Not live: routed apps carry no badge, the others still pause.
  s.connect.status = ConnectStatus::disconnected;
  EXPECT_EQ(quickAppItems(s)[0].state, std::nullopt);
  EXPECT_EQ(quickAppItems(s)[1].state, std::optional<bool>(false));
  // Connected again, so that the stopped learning mode alone accounts for the missing badge below.
  s.connect.status = ConnectStatus::connected;
  s.view.appLearnMode = AppLearnMode::stopped;
  EXPECT_EQ(quickAppItems(s)[0].state, std::nullopt);
}

// An application's tile: accelerated only while routed to a location and active; the short
// code is the flag prefix of the route (of the location's name for an automatic route), else
// the "auto" text.
TEST(QuickStrip, AppRouteTileLook) {
  struct Case {
    const char* name;
    std::string route, location;
    bool active;
    bool accelerated;
    std::string shortCode, spoken;
  };
  // "US2" loses its number and gives US. "jp-tokyo" yields JP for an automatic route, while
  // "Tokyo-2" has no flag prefix and falls back to auto. An inactive region keeps its JP code, but
  // the spoken text then says not accelerated instead of naming it. " Direct " is recognised
  // despite its blanks and capital.
  const std::vector<Case> cases = {
      {"a region, active", "jp", "", true, true, "JP", "Mail \u00B7 JP"},
      {"a numbered region", "US2", "", true, true, "US", "Mail \u00B7 US"},
      {"fastest, a location name without a prefix", "fastest", "Tokyo-2", true, true, "auto", "Mail \u00B7 auto"},
      {"automatic, a location with a prefix", "Intelligent", "jp-tokyo", true, true, "JP", "Mail \u00B7 JP"},
      {"a region, not active", "jp", "", false, false, "JP", "Mail \u00B7 home_app_not_accelerated"},
      {"direct with blanks", " Direct ", "", true, false, "auto", "Mail \u00B7 home_app_not_accelerated"},
      {"no route", "ready", "", true, false, "auto", "Mail \u00B7 home_app_not_accelerated"},
  };
  for (const auto& c : cases) {
    const auto l = appRouteTileLook("Mail", c.route, c.location, c.active, tr);
    EXPECT_EQ(l.accelerated, c.accelerated) << c.name;
    EXPECT_EQ(l.shortCode, c.shortCode) << c.name;
    EXPECT_EQ(l.accessibleName, c.spoken) << c.name;
  }
}

TEST(QuickStrip, AppsPageRowsAndNote) {
  auto s = snapshot(VpnMode::advance, ConnectStatus::connected);
  EXPECT_FALSE(homeAppsPausedNote(s));
  s.catalog.apps = {app("Mail"), app("Chat")};
  s.view.appCodes = {{"Chat", "jp"}};
  // Every catalog app gets a row, in catalog order, so the unrouted Mail comes first.
  const auto rows = homeAppRows(s, tr);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Mail");
  EXPECT_EQ(rows[1].state, std::optional<bool>(true));
  // The wording of the label is left open; a routed app just has to have one.
  EXPECT_FALSE(rows[1].routeLabel.empty());
  s.view.appLearnMode = AppLearnMode::stopped;
  // The note follows the learning mode: the connection is still up here.
  EXPECT_TRUE(homeAppsPausedNote(s));
}

TEST(QuickStrip, LanePagesAndChoice) {
  // The third flag is international and the fourth is apps, so each of the last two sets leaves a
  // single page.
  const RoutingFeatures both{true, true, true, true}, regionsOnly{true, true, true, false}, appsOnly{true, true, false, true};
  // The first value tells whether both pages exist, the second which is shown: 0 for regions, 1
  // for apps. With one page the remembered choice is overruled, so true still gives page 0 here.
  EXPECT_EQ(lanePages(regionsOnly, true), (LanePages{false, 0}));
  EXPECT_EQ(lanePages(appsOnly, false), (LanePages{false, 1}));
  EXPECT_EQ(lanePages(both, false), (LanePages{true, 0}));
  EXPECT_EQ(lanePages(both, true), (LanePages{true, 1}));
  // With a single page there is nothing to choose, so no new value is returned.
  EXPECT_EQ(lanePageChoice(regionsOnly, false, 1), std::nullopt);
  EXPECT_EQ(lanePageChoice(both, false, 0), std::nullopt);  // already effective
  // The result is the new value of the page choice: page 1 gives true, page 0 gives false.
  EXPECT_EQ(lanePageChoice(both, false, 1), std::optional<bool>(true));
  EXPECT_EQ(lanePageChoice(both, true, 0), std::optional<bool>(false));
}

TEST(QuickStrip, CarouselKey) {
  QuickStripHeader h;
  h.appsMode = true;
  // Apps mode has a fixed key, and otherwise the route code is the key. The carousel's
  // setContentKey compares such keys and returns the strip to its start when one changes.
  EXPECT_EQ(carouselKey(h), "apps");
  h.appsMode = false;
  h.route = "jp";
  EXPECT_EQ(carouselKey(h), "jp");
}

}  // namespace
}  // namespace tavo::ui::home
