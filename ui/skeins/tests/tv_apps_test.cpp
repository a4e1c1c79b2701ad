/*
 * Tests the logic behind the TV application screens without drawing anything: tile order and
 * focus, search in the catalogue, the manage panel and the rows of the route panel. Most functions
 * are pure, so their tests are tables of inputs and expected lists. The manage panel is the
 * exception: it keeps its view, loading state and block list between calls, and its tests depend
 * on the order of those calls.
 */
#include "ui/skeins/tv/tv_apps.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::skeins {
namespace {

// Quick entries are positions in the list, not names. For a count of 3, the entries 1, 2, 1, 9, 2
// give 1 and 2 once each, drop 9 as out of range and append the missing 0. The result thus holds
// every position exactly once.
TEST(TvAppsOrder, QuickPositionsFirstThenTheRestInListOrder) {
  struct Case {
    std::size_t count;
    std::vector<std::uint32_t> quick;
    std::vector<std::size_t> order;
  } cases[] = {
      {3, {2, 0}, {2, 0, 1}},        // C, A, B
      {3, {5}, {0, 1, 2}},           // out of range: A, B, C
      {3, {0, 0}, {0, 1, 2}},        // a repeat makes one tile
      {3, {1, 2, 1, 9, 2}, {1, 2, 0}},
      {0, {0}, {}},
      {7, {}, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(tvAppsOrder(c.count, c.quick), c.order) << c.count;
}

// The arguments are the removed position and the number of tiles left. Removing 2 with 5 left
// keeps 2, where the next tile has moved in; 5 with 5 left is past the end and becomes 4. A result
// of -1 means that no tile takes the focus.
TEST(TvAppsOrder, FocusAfterARemovalStaysAtThePositionOrTheLastTile) {
  EXPECT_EQ(tvFocusAfterRemoval(2, 5), 2);
  EXPECT_EQ(tvFocusAfterRemoval(5, 5), 4);  // the last tile went: the new last one
  EXPECT_EQ(tvFocusAfterRemoval(0, 0), -1);  // nothing left: the library button
  EXPECT_EQ(tvFocusAfterRemoval(-1, 3), -1);
  EXPECT_DOUBLE_EQ(tvGridTileWidth(1062), 200);
}

// The defaults describe an item that can be added, so a call spells out only what makes its item
// different.
AppCatalogItem item(std::string name, std::vector<std::string> aliases = {}, bool available = true, bool blocked = false,
                    bool display = true) {
  AppCatalogItem a;
  a.name = std::move(name);
  a.aliases = std::move(aliases);
  a.available = available;
  a.blocked = blocked;
  a.display = display;
  return a;
}

std::vector<std::string> names(const std::vector<AppCatalogItem>& v) {
  std::vector<std::string> out;
  for (const auto& i : v) out.push_back(i.name);
  return out;
}

// Gone is unavailable, Blocked is blocked, and Mail and Tube are already owned, which leaves Atlas
// and Zoom in name order. The fourth argument brings an owned item back, so that a card does not
// vanish the moment it is added.
TEST(TvAddResults, FiltersAddableItemsSortsByNameAndKeepsThisVisitsAdds) {
  const std::vector<AppCatalogItem> cat{item("Zoom"), item("Mail"), item("Gone", {}, false), item("Blocked", {}, true, true),
                                        item("Atlas"), item("Tube", {"you tube"})};
  const std::set<std::string> mine{"Mail", "Tube"};
  EXPECT_EQ(names(tvAddResults(cat, AppCatalogStatus::ready, mine, {}, "")),
            (std::vector<std::string>{"Atlas", "Zoom"}));
  // Added on this visit: it stays (and shows added).
  EXPECT_EQ(names(tvAddResults(cat, AppCatalogStatus::ready, mine, {"Tube"}, "")),
            (std::vector<std::string>{"Atlas", "Tube", "Zoom"}));
  // The catalogue counts while loading, not while idle or failed.
  EXPECT_EQ(tvAddResults(cat, AppCatalogStatus::loading, mine, {}, "").size(), 2u);
  EXPECT_TRUE(tvAddResults(cat, AppCatalogStatus::failed, mine, {}, "").empty());
  EXPECT_TRUE(tvAddResults(cat, AppCatalogStatus::idle, mine, {}, "").empty());
}

// Runs of blanks shrink to one but do not disappear: "  you   tube " becomes "you tube" and
// matches only that alias. Matching ignores case and accepts a part of a name, as "oo" finds Zoom.
// An empty query returns everything, sorted.
TEST(TvAddResults, QueryBlanksAreReducedBeforeMatchingNamesAndAliases) {
  const std::vector<AppCatalogItem> cat{item("Tube", {"you tube"}), item("Other", {"youtube"}), item("Zoom")};
  struct Case {
    std::string query;
    std::vector<std::string> hits;
  } cases[] = {
      {"  you   tube ", {"Tube"}},  // not "youtube"
      {"YOUTUBE", {"Other"}},
      {"oo", {"Zoom"}},
      {"", {"Other", "Tube", "Zoom"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(tvAddResults(cat, AppCatalogStatus::ready, {}, {}, c.query)), c.hits) << c.query;
}

TEST(TvAddResults, CardStateAndResultArea) {
  // Added wins over adding when both are true, so a finished card does not go on showing progress.
  EXPECT_EQ(tvAddCardState(true, true), TvAddCardState::added);
  EXPECT_EQ(tvAddCardState(false, true), TvAddCardState::adding);
  EXPECT_EQ(tvAddCardState(false, false), TvAddCardState::add);
  // Existing results win over the status: three hits keep the grid although the load failed. The
  // status decides only when there are none.
  EXPECT_EQ(tvAddArea(3, AppCatalogStatus::failed), TvAddArea::grid);
  EXPECT_EQ(tvAddArea(0, AppCatalogStatus::idle), TvAddArea::loading);
  EXPECT_EQ(tvAddArea(0, AppCatalogStatus::loading), TvAddArea::loading);
  EXPECT_EQ(tvAddArea(0, AppCatalogStatus::failed), TvAddArea::failed);
  EXPECT_EQ(tvAddArea(0, AppCatalogStatus::ready), TvAddArea::empty);
}

// Hidden is blocked but not meant for display, and Open is not blocked. A stays although it is
// unavailable, so availability plays no part here. B before A shows that the list is not sorted by
// name.
TEST(TvManagePanel, BlockListHoldsBlockedItemsMeantForDisplayInCatalogueOrder) {
  const std::vector<AppCatalogItem> cat{item("B", {}, true, true), item("Hidden", {}, true, true, false), item("Open"),
                                        item("A", {}, false, true)};
  EXPECT_EQ(tvBlockList(cat), (std::vector<std::string>{"B", "A"}));
}

// The constructor argument tells whether the panel opens straight into the block list. Opened from
// the main view, back and the close tile return there; opened directly, there is no main view
// beneath and both close the panel.
TEST(TvManagePanel, BackAndCloseFollowHowThePanelWasOpened) {
  using O = TvManagePanel::Outcome;
  TvManagePanel main(false);
  EXPECT_EQ(main.view(), TvManagePanel::View::main);
  ASSERT_TRUE(main.openBlockList());
  EXPECT_EQ(main.view(), TvManagePanel::View::blacklist);
  EXPECT_TRUE(main.loading());
  EXPECT_EQ(main.back(), O::toMain);  // back in the block list returns to the main view
  EXPECT_EQ(main.view(), TvManagePanel::View::main);
  EXPECT_EQ(main.back(), O::close);
  // The first load was never answered, yet the block list can be opened again: leaving the view
  // must not keep it locked.
  ASSERT_TRUE(main.openBlockList());
  main.loaded(AppCatalogStatus::ready, {});
  EXPECT_EQ(main.closeTile(), O::toMain);

  TvManagePanel direct(true);
  EXPECT_EQ(direct.view(), TvManagePanel::View::blacklist);
  direct.loaded(AppCatalogStatus::ready, {});
  EXPECT_EQ(direct.closeTile(), O::close);
  EXPECT_EQ(direct.back(), O::close);
}

// Opening directly starts a load at once, so retry is refused until `loaded` has been called. A
// failed load leaves the block list empty even though items were passed along.
TEST(TvManagePanel, LoadsRetriesAndMovesTheFocusToTheNeighbourAfterAnUnblock) {
  TvManagePanel p(true);
  EXPECT_FALSE(p.retry());  // the first load runs
  p.loaded(AppCatalogStatus::failed, {item("X", {}, true, true)});
  EXPECT_TRUE(p.failed());
  EXPECT_TRUE(p.blockList().empty());
  ASSERT_TRUE(p.retry());
  EXPECT_FALSE(p.retry());  // one load at a time
  p.loaded(AppCatalogStatus::ready, {item("A", {}, true, true), item("B", {}, true, true), item("C", {}, true, true)});
  EXPECT_FALSE(p.failed());
  // The result is the position to focus in the shortened list. Removing B from A, B, C leaves C at
  // 1; removing C from A, C leaves only position 0. The value -1 covers both an unknown name and a
  // list that has become empty.
  EXPECT_EQ(p.unblocked("B"), 1);  // C moved up to B's place
  EXPECT_EQ(p.unblocked("C"), 0);  // the last one went: the new last
  EXPECT_EQ(p.unblocked("nope"), -1);
  EXPECT_EQ(p.unblocked("A"), -1);
  EXPECT_TRUE(p.blockList().empty());
  // Busy: the block-list tile does nothing.
  TvManagePanel q(false);
  // Being busy is exclusive: a second begin is refused, and so is opening the block list, which
  // leaves the view unchanged.
  ASSERT_TRUE(q.beginBusy());
  EXPECT_FALSE(q.beginBusy());
  EXPECT_FALSE(q.openBlockList());
  EXPECT_EQ(q.view(), TvManagePanel::View::main);
}

VpnRegion region(std::string code, std::string name, std::string display = "") {
  VpnRegion r;
  r.code = std::move(code);
  r.name = std::move(name);
  r.transName = std::move(display);
  return r;
}

std::string tr(const std::string& k) { return "<" + k + ">"; }

// Adds "*" to a marked row, so one comparison covers the rows, their order and which of them is
// marked.
std::vector<std::string> keys(const std::vector<TvRouteRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key + (r.mark ? "*" : ""));
  return out;
}

// "DE" finds "de" regardless of case and moves to the front, and the first of the others fills the
// second place. A code that is not suggested, such as "fr", adds nothing: the first two stay as
// they are.
TEST(TvRoutePanel, OffersAtMostTwoRegionsWithTheCurrentOneFirst) {
  const std::vector<VpnRegion> s{region("us", "US"), region("jp", "JP"), region("de", "DE")};
  auto codes = [](const std::vector<VpnRegion>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.code);
    return out;
  };
  EXPECT_EQ(codes(tvRouteRegions(s, "DE")), (std::vector<std::string>{"de", "us"}));
  EXPECT_EQ(codes(tvRouteRegions(s, "fr")), (std::vector<std::string>{"us", "jp"}));
  EXPECT_EQ(codes(tvRouteRegions(s, "jp")), (std::vector<std::string>{"jp", "us"}));
  EXPECT_TRUE(tvRouteRegions({}, "jp").empty());
}

// The direct row appears only when allowed, and the region rows vanish when none are suggested.
// The marked row takes the focus; without a mark the auto row does, so there is always a row to
// focus.
TEST(TvRoutePanel, RowsMarksAndInitialFocusFollowTheRoute) {
  const std::vector<VpnRegion> s{region("us", "United States", "USA"), region("jp", "Japan"), region("de", "Germany")};
  struct Case {
    std::string route;
    bool allowDirect;
    std::vector<VpnRegion> suggested;
    std::vector<std::string> keys;
    std::string focus;
  } cases[] = {
      // No route: no mark, yet the auto row takes the focus.
      {"ready", true, s, {"location", "auto", "direct", "region-us", "region-jp", "change", "more", "feedback", "remove", "block"}, "auto"},
      {"fastest", false, s, {"location", "auto*", "region-us", "region-jp", "change", "more", "feedback", "remove", "block"}, "auto*"},
      {"DIRECT", true, {}, {"location", "auto", "direct*", "change", "more", "feedback", "remove", "block"}, "direct*"},
      {"de", true, s, {"location", "auto", "direct", "region-de*", "region-us", "change", "more", "feedback", "remove", "block"}, "region-de*"},
      // A region outside the suggested ones: the first two, none marked, focus on auto.
      {"fr", false, s, {"location", "auto", "region-us", "region-jp", "change", "more", "feedback", "remove", "block"}, "auto"},
  };
  for (const auto& c : cases) {
    // Starts at a negative value so that the check below fails if the function leaves it unset,
    // before it is used as an index.
    int focus = -2;
    const auto rows = tvRouteRows({"Mail", c.route, "Auto · Tokyo", c.allowDirect, c.suggested}, tr, &focus);
    EXPECT_EQ(keys(rows), c.keys) << c.route;
    ASSERT_GE(focus, 0);
    EXPECT_EQ(keys(rows)[focus], c.focus) << c.route;
  }
  int focus = 0;
  const auto rows = tvRouteRows({"Mail", "intelligent", "Auto · Tokyo", true, s}, tr, &focus);
  EXPECT_EQ(rows[1].title, "Auto · Tokyo");  // the auto row carries the full label while automatic
  EXPECT_EQ(rows[1].code, "intelligent");
  // Position 3 follows location, auto and direct. With direct not allowed, the regions would start
  // at 2.
  EXPECT_EQ(rows[3].title, "USA");  // the display name, else the name
  EXPECT_EQ(rows[4].title, "Japan");
  // With a fixed region the auto row falls back to its plain name, since the label passed in
  // describes that region. A null focus pointer is accepted when the caller does not need the
  // position.
  EXPECT_EQ(tvRouteRows({"Mail", "jp", "Japan", false, s}, tr, nullptr)[1].title, "<auto>");
}

// The first row is a heading with the application's name formatted in; the others carry the kind
// as their code, without the "kind-" prefix of the key.
TEST(TvRoutePanel, FeedbackRowsAndUnchangedRoutes) {
  const auto rows = tvFeedbackRows("Mail", tr, [](const std::string& k, const std::string& app) { return k + ":" + app; });
  EXPECT_EQ(keys(rows), (std::vector<std::string>{"feedbackFor", "kind-speed", "kind-support", "kind-access"}));
  EXPECT_EQ(rows[0].title, "home_app_feedback_for:Mail");
  EXPECT_EQ(rows[2].code, "support");
  // Case does not count as a change, and an empty route equals "ready", as both mean that none is
  // set. Choosing automatic from there is a change.
  EXPECT_FALSE(tvRouteChanges("JP", "jp"));
  EXPECT_FALSE(tvRouteChanges("", "ready"));
  EXPECT_TRUE(tvRouteChanges("", "intelligent"));
  EXPECT_TRUE(tvRouteChanges("direct", "jp"));
}

}  // namespace
}  // namespace tavo::ui::skeins
