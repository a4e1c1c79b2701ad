/*
 * Checks the decisions behind the home screen: which lane and quick-connect regions a view gets,
 * where the tab dock sits and what a back action does, how region rows are titled, and how the
 * live traffic card enters and leaves edit mode. Regions are built in memory and compared by their
 * codes in order, which keeps a failure readable. Many tests are tables of inputs and wanted
 * results. The tests of the tab memory and of the traffic card instead drive one object through a
 * sequence, so each step there depends on the state the earlier steps left.
 */
#include "ui/settings/home_frame.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::settings {
namespace {

// Two nested counts allow a region with nodes but nothing to connect to: region("jp", 2, 0) holds
// the nodes jp-0 and jp-1, both without endpoints. All endpoints are alike, because the tests only
// care whether there are some.
VpnRegion region(std::string code, int nodes, int endpointsEach) {
  VpnRegion r;
  // The parameter is moved from here, so the node names below have to be built from r.code.
  r.code = std::move(code);
  for (int i = 0; i < nodes; ++i) {
    VpnIngress n;
    n.name = r.code + "-" + std::to_string(i);
    for (int e = 0; e < endpointsEach; ++e) n.nodes.push_back(VpnNode{"h2", "198.51.100.1:443", {}, {}, {}});
    r.ingress.push_back(n);
  }
  return r;
}

std::vector<std::string> codesOf(const std::vector<VpnRegion>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.code);
  return out;
}

TEST(HomeFrame, LaneForHomeView) {
  struct Case {
    bool enabled;
    TvModeView view;
    bool international;
    // No value means the view shows no lane. That happens both when the first flag is off and when
    // the fast view is asked for without the international flag, while the safe view gets the
    // global lane even without that flag.
    std::optional<TvRegionLane> want;
  } cases[] = {
      {false, TvModeView::safe, true, std::nullopt},
      {false, TvModeView::fast, true, std::nullopt},
      {true, TvModeView::safe, false, TvRegionLane::global},
      {true, TvModeView::fast, true, TvRegionLane::foreign},
      {true, TvModeView::fast, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(laneForHomeView(c.enabled, c.view, c.international), c.want)
        << c.enabled << " " << static_cast<int>(c.view) << " " << c.international;
}

TEST(HomeFrame, RegionHasEndpointsNeedsANodeWithAnEndpoint) {
  EXPECT_FALSE(regionHasEndpoints(region("us", 0, 0)));
  EXPECT_FALSE(regionHasEndpoints(region("us", 3, 0)));
  EXPECT_TRUE(regionHasEndpoints(region("us", 1, 1)));
  auto mixed = region("jp", 2, 0);
  // The node with endpoints is placed behind two empty ones, so a check that stopped at the first
  // node would fail here.
  mixed.ingress.push_back(region("jp", 1, 2).ingress.front());
  EXPECT_TRUE(regionHasEndpoints(mixed));
}

TEST(HomeFrame, QuickConnectRegionsOfALane) {
  std::vector<VpnRegion> lane;
  // The mix of cases is deliberate: codes match whatever their case, and the result carries the
  // lane's own spelling. Asking for "us" yields "US", and asking for "JP" yields "jp".
  for (const char* c : {"US", "jp", "de", "fr", "gb", "nl", "se", "sg", "hk", "kr", "ca"}) lane.push_back(region(c, 1, 1));
  // Ten known codes and an unknown one: the first eight known, in list order, no gap.
  EXPECT_EQ(codesOf(quickConnectRegions(lane, {"kr", "us", "xx", "JP", "de", "fr", "gb", "nl", "se", "sg", "hk"})),
            (std::vector<std::string>{"kr", "US", "jp", "de", "fr", "gb", "nl", "se"}));
  // A code named again (in another case) adds nothing.
  EXPECT_EQ(codesOf(quickConnectRegions(lane, {"sg", "JP", "xx", "jp", "de"})), (std::vector<std::string>{"sg", "jp", "de"}));
  // With no codes asked for, or no regions to choose from, the result is an empty list.
  EXPECT_TRUE(quickConnectRegions(lane, {}).empty());
  EXPECT_TRUE(quickConnectRegions({}, {"us"}).empty());

  VpnViewPart view;
  view.globalShortcutCodes = {"ca", "us"};
  view.foreignShortcutCodes = {"hk"};
  VpnCatalogPart catalog;
  catalog.globalRegions = lane;
  catalog.foreignRegions = {region("hk", 1, 1), region("mo", 1, 1)};
  // The flag picks the code list and the region list together: true reads the global pair, false
  // the foreign pair. The order is again that of the codes, so "ca" comes first although the lane
  // lists it last.
  EXPECT_EQ(codesOf(quickConnectRegions(view, catalog, true)), (std::vector<std::string>{"ca", "US"}));
  EXPECT_EQ(codesOf(quickConnectRegions(view, catalog, false)), (std::vector<std::string>{"hk"}));
  // The foreign list does not answer codes of the global lane.
  view.foreignShortcutCodes = {"us", "mo"};
  EXPECT_EQ(codesOf(quickConnectRegions(view, catalog, false)), (std::vector<std::string>{"mo"}));
}

TEST(TabScaffold, DockPlacementBesideAVerticalBar) {
  // Without a bar the placement is the default one, and the second argument plays no part.
  EXPECT_EQ(tabDockPlacement(std::nullopt, 30), TabDockPlacement{});
  // The wanted numbers fit a dock 54 wide centred in the bar: (80 - 54) / 2 = 13 here, and 1000 +
  // (60 - 54) / 2 = 1003 in the next case. The third number is 12 for a second argument of 0 and
  // 34 for one of 34.
  EXPECT_EQ(tabDockPlacement(kit::VerticalBarInset{0, 80, 0}, 0), (TabDockPlacement{true, 13, 12, 54}));
  EXPECT_EQ(tabDockPlacement(kit::VerticalBarInset{1000, 60, 0}, 34), (TabDockPlacement{true, 1003, 34, 54}));
}

TEST(TabScaffold, BackLeavesOnlyFromTheHomeTab) {
  EXPECT_EQ(tabBackAction(0), TabBack::leave);
  EXPECT_EQ(tabBackAction(1), TabBack::toHomeTab);
  EXPECT_EQ(tabBackAction(2), TabBack::toHomeTab);
  EXPECT_EQ(mainTabIndexOf("/home"), 0);
  // The query is left out of the comparison, so a home location with a view still belongs to tab
  // 0.
  EXPECT_EQ(mainTabIndexOf("/home?view=fast"), 0);
  EXPECT_EQ(mainTabIndexOf("/share"), 1);
  EXPECT_EQ(mainTabIndexOf("/settings"), 2);
  // The path must match in full: neither a shortened "/setting" nor a longer "/homes" counts as a
  // tab.
  EXPECT_EQ(mainTabIndexOf("/setting"), std::nullopt);
  EXPECT_EQ(mainTabIndexOf("/homes"), std::nullopt);
  EXPECT_EQ(mainTabIndexOf(""), std::nullopt);
}

TEST(TabScaffold, DockSelectionRestoresTheBranchsLastLocation) {
  TabBranchMemory m;
  // Before anything is remembered, a branch leads to its own root.
  EXPECT_EQ(m.target(0), "/home");
  EXPECT_EQ(m.target(1), "/share");
  EXPECT_EQ(m.target(2), "/settings");
  m.remember("/home?view=fast");
  m.remember("/about");  // no branch of the tabs
  m.remember("/share");
  EXPECT_EQ(m.target(0), "/home?view=fast");
  EXPECT_EQ(m.target(1), "/share");
  m.remember("/home?view=safe");
  EXPECT_EQ(m.target(0), "/home?view=safe");
  // An index outside the three tabs gives the plain home root, not the remembered home location,
  // which is "/home?view=safe" by now.
  EXPECT_EQ(m.target(7), "/home");
  EXPECT_EQ(m.target(-1), "/home");
}

TEST(RegionRows, ConnectedLineOnlyForTheCurrentRowWhileConnected) {
  EXPECT_TRUE(regionRowShowsConnected(true, ConnectStatus::connected));
  EXPECT_FALSE(regionRowShowsConnected(true, ConnectStatus::connecting));
  EXPECT_FALSE(regionRowShowsConnected(true, ConnectStatus::disconnected));
  EXPECT_FALSE(regionRowShowsConnected(false, ConnectStatus::connected));
}

TEST(RegionRows, ModeRowTitleSplitsAtTheFirstDot) {
  struct Case {
    std::string name;
    std::optional<std::string> app;
    ModeRowTitle want;
  } cases[] = {
      {"Direct", std::nullopt, {"Direct", std::nullopt}},
      {"Auto\u30FBFastest\u30FBnear", std::nullopt, {"Auto", "Fastest\u30FBnear"}},
      {"Auto\u30FB", std::nullopt, {"Auto", ""}},
      {"Auto\u30FBFastest", std::string("Japan"), {"Auto \u00B7 Japan", "Fastest"}},
      {"Direct", std::string("Direct"), {"Direct \u00B7 Direct", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(modeRowTitle(c.name, c.app), c.want) << c.name;
}

// An application's mode rows append the name its route choice carries: the automatic row the
// automatic node's name, and only while the application is routed automatically.
TEST(RegionRows, AppModeRowsAppendTheNameOfTheRouteChoice) {
  using skeins::AppRouteSummary;
  const auto summary = [](AppRouteSummary::Kind k, std::optional<std::string> node, std::string region = {}) {
    AppRouteSummary s;
    s.kind = k;
    s.node = std::move(node);
    s.regionName = std::move(region);
    return s;
  };
  struct Case {
    const char* what;
    AppRouteSummary summary;
    std::optional<std::string> autoRow, directRow;
  } cases[] = {
      {"automatic with its node", summary(AppRouteSummary::autoNode, "Tokyo 3"), "Tokyo 3", std::nullopt},
      {"fastest with its node", summary(AppRouteSummary::fastest, "Osaka 1"), "Osaka 1", std::nullopt},
      {"automatic, node not known", summary(AppRouteSummary::autoNode, std::nullopt), std::nullopt, std::nullopt},
      {"direct", summary(AppRouteSummary::direct, std::nullopt), std::nullopt, std::nullopt},
      {"a region", summary(AppRouteSummary::region, std::nullopt, "Japan"), std::nullopt, std::nullopt},
      {"no route", summary(AppRouteSummary::unassigned, std::nullopt), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each summary goes through the choice first and both rows are then asked about it, so the
    // table covers the two functions together. A region's name reaches neither row.
    const auto choice = skeins::appRouteChoiceOf(c.summary);
    EXPECT_EQ(modeRowAppRouteName(HomeAppRouteChoice::auto_, choice), c.autoRow) << c.what;
    EXPECT_EQ(modeRowAppRouteName(HomeAppRouteChoice::direct, choice), c.directRow) << c.what;
  }
  // The choices themselves: a region carries its name, direct none, no route is no choice.
  EXPECT_EQ(skeins::appRouteChoiceOf(summary(AppRouteSummary::region, std::nullopt, "Japan")),
            (skeins::AppRouteChoice{HomeAppRouteChoice::region, "Japan"}));
  // The node "x" is dropped: a direct route carries no name even if the summary holds one.
  EXPECT_EQ(skeins::appRouteChoiceOf(summary(AppRouteSummary::direct, "x")),
            (skeins::AppRouteChoice{HomeAppRouteChoice::direct, std::nullopt}));
  EXPECT_FALSE(skeins::appRouteChoiceOf(summary(AppRouteSummary::unassigned, std::nullopt)));
  // The row's title: the choice's name after " · ", the rest of the name in grey as before.
  EXPECT_EQ(modeRowTitle("Auto", modeRowAppRouteName(HomeAppRouteChoice::auto_,
                                                     skeins::appRouteChoiceOf(cases[0].summary))),
            (ModeRowTitle{"Auto \u00B7 Tokyo 3", std::nullopt}));
}

TEST(LiveTrafficCard, EditModeEntersAndLeaves) {
  LiveTrafficCardEdit e;
  EXPECT_FALSE(e.tapCard());  // a plain tap is the card's own
  // The result says whether this press entered edit mode.
  EXPECT_TRUE(e.pressGesture());
  EXPECT_TRUE(e.editing());
  EXPECT_TRUE(e.wiggling());
  EXPECT_TRUE(e.badgeShown());
  EXPECT_FALSE(e.pressGesture());  // already editing: no second haptic
  // While editing, a tap is taken by the card to end edit mode and reports true; outside edit mode
  // it reports false, as in the first check.
  EXPECT_TRUE(e.tapCard());
  EXPECT_FALSE(e.editing());
  EXPECT_FALSE(e.wiggling());

  e.pressGesture();
  e.tapOutside();
  EXPECT_FALSE(e.editing());

  // A back action while editing only ends edit mode.
  e.pressGesture();
  EXPECT_TRUE(e.back());
  EXPECT_FALSE(e.editing());
  EXPECT_FALSE(e.back());

  e.pressGesture();
  e.removePressed();
  EXPECT_FALSE(e.editing());
}

TEST(LiveTrafficCard, InteractivityPointerAndWiggleBlock) {
  LiveTrafficCardEdit e;
  // The limit itself is already outside: 0.39 is interactive and 0.4 is not.
  EXPECT_TRUE(LiveTrafficCardEdit::interactiveAt(0.39));
  EXPECT_FALSE(LiveTrafficCardEdit::interactiveAt(0.4));
  e.pressGesture();
  e.setInteractive(false);  // collapsing the home ends edit mode
  EXPECT_FALSE(e.editing());
  EXPECT_FALSE(e.pressGesture());
  e.setInteractive(true);
  // The true result shows that becoming interactive again did not bring the old edit mode back; a
  // press while still editing would have returned false.
  EXPECT_TRUE(e.pressGesture());
  // Blocking stops only the movement. Edit mode goes on underneath, so the wiggle resumes once the
  // block is lifted.
  e.setWiggleBlocked(true);
  EXPECT_TRUE(e.editing());
  EXPECT_FALSE(e.wiggling());
  e.setWiggleBlocked(false);
  EXPECT_TRUE(e.wiggling());

  // With a hovering pointer the gestures are not wired; the badge shows on hover instead.
  LiveTrafficCardEdit p(true);
  EXPECT_FALSE(p.pressGesture());
  EXPECT_FALSE(p.badgeShown());
  p.setHovered(true);
  EXPECT_TRUE(p.badgeShown());
  // The pointer is still hovering, yet the badge goes, so hovering alone is not enough to show it.
  p.setInteractive(false);
  EXPECT_FALSE(p.badgeShown());
}

TEST(LiveTrafficCard, WiggleAngle) {
  EXPECT_NEAR(LiveTrafficCardEdit::wiggleAngle(0), -0.006, 1e-12);
  EXPECT_NEAR(LiveTrafficCardEdit::wiggleAngle(1), 0.006, 1e-12);
  // A value beyond 1 gives the same angle as 1, so the swing does not grow past its end.
  EXPECT_NEAR(LiveTrafficCardEdit::wiggleAngle(2), 0.006, 1e-12);
  EXPECT_LT(std::abs(LiveTrafficCardEdit::wiggleAngle(0.5)), 0.006);
}

}  // namespace
}  // namespace tavo::ui::settings
