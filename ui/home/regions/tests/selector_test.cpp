/*
 * Checks the region list from its codes up to the speed test that fills in the latencies. The
 * first tests call free functions on hand-made tiles: sorting feeds row building, and the rows
 * with their extents feed the index offsets, so an expected offset is a sum of row heights. The
 * speed tests drive RegionSelectorState through SpeedHarness, whose port stores the callbacks of a
 * run. A test then fires regionDone, accessDone and done itself, in the order it wants to examine,
 * and moves time by hand on a virtual scheduler.
 */
#include "ui/home/regions/selector.hpp"

#include <gtest/gtest.h>

#include "ui/home/regions/region_codes.hpp"

namespace tavo::ui::home::regions {
namespace {

// Wraps the key in angle brackets, so an expected "<...>" text proves that a title went through
// the translator.
std::string tr(const std::string& key) { return "<" + key + ">"; }

TEST(RegionCodes, RealProxiedAndFlagPrefix) {
  struct Case {
    std::string code;
    bool flag;
    std::optional<bool> real;
    bool proxied;
  };
  // Padding and letter case do not matter: " Direct " and "READY" count as not real, as the empty
  // code does. With the flag false the first answer for "jp" is nullopt, undecided rather than
  // false, while the proxied answer is a plain false.
  for (const auto& c : std::vector<Case>{{" Direct ", true, false, false},
                                         {"READY", true, false, false},
                                         {"", true, false, false},
                                         {"jp", false, std::nullopt, false},
                                         {"jp", true, true, true},
                                         {"intelligent", true, true, true}}) {
    EXPECT_EQ(isRealRegionCode(c.code, c.flag), c.real) << c.code;
    EXPECT_EQ(isProxiedRegionCode(c.code, c.flag), c.proxied) << c.code;
  }
  struct Prefix {
    std::string code;
    std::optional<std::string> prefix;
  };
  // A prefix is two letters that are not followed by a third: "US2" gives "US" with its case kept,
  // "usa" gives nothing because of the "a", and "u1" fails at its second character.
  for (const auto& p : std::vector<Prefix>{{"jp", "jp"},
                                           {"US2", "US"},
                                           {"hk_1", "hk"},
                                           {"sg-x", "sg"},
                                           {"usa", std::nullopt},
                                           {"u1", std::nullopt},
                                           {"intelligent", std::nullopt},
                                           {"Tokyo-2", std::nullopt}})
    EXPECT_EQ(regionFlagPrefix(p.code), p.prefix) << p.code;
  // The second argument stands in when the first is "intelligent": "jp-3" gives "jp", returned in
  // upper case. "Tokyo-2" has no two-letter prefix, so nothing comes back.
  EXPECT_EQ(appRouteShortCode("fastest", "Tokyo-2"), std::nullopt);
  EXPECT_EQ(appRouteShortCode("intelligent", "jp-3"), "JP");
  EXPECT_EQ(appRouteShortCode("us1", ""), "US");
}

TEST(RegionCodes, SpeedStateLook) {
  EXPECT_EQ(speedStateLook(std::nullopt).kind, SpeedStateLook::none);
  EXPECT_EQ(speedStateLook(RegionSpeedResult{ProxyRegionSpeedStatus::loading, {}}).kind, SpeedStateLook::spinner);
  EXPECT_EQ(speedStateLook(RegionSpeedResult{ProxyRegionSpeedStatus::failed, {}}).kind, SpeedStateLook::timeout);
  // A success without a latency has no number to show and looks the same as no result.
  EXPECT_EQ(speedStateLook(RegionSpeedResult{ProxyRegionSpeedStatus::success, {}}).kind, SpeedStateLook::none);
  // 400 is the last latency shown without amber; 401 is the first with it.
  const auto at400 = speedStateLook(RegionSpeedResult{ProxyRegionSpeedStatus::success, 400});
  EXPECT_EQ(at400.kind, SpeedStateLook::latency);
  EXPECT_FALSE(at400.amber);
  EXPECT_TRUE(speedStateLook(RegionSpeedResult{ProxyRegionSpeedStatus::success, 401}).amber);
}

RegionListTile region(std::string code, std::string name, bool fav = false) {
  RegionListTile t;
  t.code = std::move(code);
  t.name = std::move(name);
  // Both names are equal, so the expected order does not depend on which of them the sort
  // compares.
  t.transName = t.name;
  t.isFavorite = fav;
  return t;
}

std::vector<std::string> codes(const std::vector<RegionListTile>& v) {
  std::vector<std::string> out;
  for (const auto& t : v) out.push_back(t.code);
  return out;
}

TEST(RegionSelectorModel, SortSearchAndSections) {
  // "Zzz" would come last by letters; Auto must still end up first.
  auto autoEntry = initAutoRegionEntry("Zzz", tr);
  std::vector<RegionListTile> entries{region("us", "united States"), region("jp", "Japan", true),
                                      directRegionEntry(tr), region("de", "Germany"), autoEntry,
                                      region("at", "austria")};
  sortRegionTiles(entries);
  // The favourite comes before Direct, and the rest ignore letter case: "austria", "Germany",
  // "united States". A byte-wise comparison would put "Germany" first.
  EXPECT_EQ(codes(entries), (std::vector<std::string>{"intelligent", "jp", "direct", "at", "de", "us"}));

  // Sections: top without a title, favourites, all; extents 47 / 60 / 60.5.
  const auto rows = buildRegionRows(entries, false, tr);
  // Two top rows, a header with one favourite, and a header with three others: 2 + 2 + 4 = 8.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].section, RegionSection::top);
  EXPECT_TRUE(rows[0].isFirst);
  // A row that another row of its group follows is half a unit taller than the one that closes the
  // group.
  EXPECT_EQ(rows[0].extent(), 60.5);
  EXPECT_EQ(rows[1].extent(), 60);  // Direct closes the top group
  EXPECT_TRUE(rows[2].header);
  EXPECT_EQ(rows[2].title, "<home_region_favorite>");
  EXPECT_EQ(rows[2].extent(), 47);
  EXPECT_EQ(rows[4].title, "<tv_all_locations>");

  // Index: search mark, the favourites' star at their header, first letters of the rest.
  const auto index = regionIndexOffsets(rows, entries, 0);
  // Height of the top group, 120.5, which is where the favourites' header begins.
  const double top = 60.5 + 60;
  // The search mark, the star, then A, G and U for austria, Germany and united States.
  ASSERT_EQ(index.size(), 5u);
  EXPECT_EQ(index[0], (std::pair<std::string, double>{"\u2315", 0}));
  EXPECT_EQ(index[1], (std::pair<std::string, double>{"\u2605", top}));
  // The letter points at its first row, not at the section header: 120.5 + 47 + 60 + 47 = 274.5
  // skips the favourites' header, Japan and the second header.
  EXPECT_EQ(index[2], (std::pair<std::string, double>{"A", top + 47 + 60 + 47}));
  EXPECT_EQ(index[4].first, "U");
  // The slow-link banner moves every offset but the search mark by 43.
  const auto shifted = regionIndexOffsets(rows, entries, kSlowBannerExtent);
  // Starts at 1 because the search mark keeps offset 0, the very top of the list.
  for (std::size_t i = 1; i < index.size(); ++i) EXPECT_EQ(shifted[i].second, index[i].second + 43);
  // The code is matched without regard to case. Germany lies one 60.5 row below austria, so 274.5
  // + 60.5 = 335.
  EXPECT_EQ(estimateRowOffset(rows, entries, "DE", 0), top + 47 + 60 + 47 + 60.5);
  EXPECT_EQ(estimateRowOffset(rows, entries, "xx", 0), std::nullopt);
  EXPECT_EQ(estimateRowOffset(rows, entries, "", 0), std::nullopt);

  // Search: "ja" matches Japan by name, "jp" by code; one untitled section.
  EXPECT_EQ(codes(searchRegionTiles(entries, "ja")), std::vector<std::string>{"jp"});
  EXPECT_EQ(codes(searchRegionTiles(entries, "JP")), std::vector<std::string>{"jp"});
  const auto found = searchRegionTiles(entries, "a");
  // The true argument selects the search layout, which has no headers at all, whatever the
  // favourite flags say.
  const auto searchRows = buildRegionRows(found, true, tr);
  ASSERT_FALSE(searchRows.empty());
  for (const auto& r : searchRows) EXPECT_FALSE(r.header);
  EXPECT_EQ(searchRows[0].section, RegionSection::search);

  // No favourites: no star header, no star label.
  std::vector<RegionListTile> plain{autoEntry, region("bb", "Bee"), region("ba", "bar"), region("x", "")};
  sortRegionTiles(plain);
  const auto plainRows = buildRegionRows(plain, false, tr);
  const auto plainIndex = regionIndexOffsets(plainRows, plain, 0);
  ASSERT_EQ(plainIndex.size(), 2u);  // one "B" for two names, nothing for an empty name
  EXPECT_EQ(plainIndex[1].first, "B");
  // Without rows even the search mark is left out.
  EXPECT_TRUE(regionIndexOffsets({}, plain, 0).empty());
}

TEST(RegionSelectorModel, ItemsAboveTheRows) {
  // 80 is slow enough for the banner and 20 is not; the cases do not pin the limit between them.
  AccessLatency slow{"wifi", 80, std::nullopt};
  AccessLatency fast{"wifi", 20, std::nullopt};
  struct Case {
    bool focused;
    std::string query;
    bool empty;
    std::optional<AccessLatency> access;
    bool banner, hint, none, rows;
  };
  // Focus hides the banner even on a slow link. Focus with an empty query shows the hint in place
  // of the rows, while a query without matches sets noResults and still leaves listRows on.
  for (const auto& c : std::vector<Case>{{false, "", false, slow, true, false, false, true},
                                         {false, "", false, fast, false, false, false, true},
                                         {true, "", false, slow, false, true, false, false},
                                         {true, "zz", true, slow, false, false, true, true},
                                         {false, "j", false, std::nullopt, false, false, false, true}}) {
    const auto it = selectorItems(c.focused, c.query, c.empty, c.access);
    EXPECT_EQ(it.slowBannerKey.has_value(), c.banner) << c.query;
    // The base offset is the banner's extent, the same 43 by which the index offsets move.
    EXPECT_EQ(it.base(), c.banner ? 43 : 0);
    EXPECT_EQ(it.searchHint, c.hint);
    EXPECT_EQ(it.noResults, c.none);
    EXPECT_EQ(it.listRows, c.rows);
  }
}

TEST(RegionIndexBar, CellsDragAndBubble) {
  std::vector<std::pair<std::string, double>> thirty;
  // The letters wrap after Z, so the number appended to them keeps all thirty labels distinct.
  for (int i = 0; i < 30; ++i) thirty.emplace_back(std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i), i * 100.0);
  // 360 / 30 = 12, so thirty labels share the full height. Five labels would get 72 by the same
  // division, but the cell height stays at 18.
  EXPECT_EQ(RegionIndexBar(thirty).cellHeight(360), 12);
  RegionIndexBar bar({{"\u2315", 0}, {"A", 100}, {"B", 400}, {"C", 900}, {"D", 5000}});
  const double d = bar.cellHeight(360);
  EXPECT_EQ(d, 18);
  // Lowest and highest scroll offset; a jump is clamped into this range, so the 5000 of "D"
  // becomes 2000.
  const std::pair<double, double> extents{0, 2000};
  auto j = bar.selectAt(-40, d, extents);  // above the strip: the first label
  ASSERT_TRUE(j);
  EXPECT_EQ(j->label, "\u2315");
  // With cells of 18, position 5 lies in cell 0, the cell that -40 was already clamped to.
  EXPECT_FALSE(bar.selectAt(5, d, extents));  // same cell: no second jump
  j = bar.selectAt(999, d, extents);          // past the end: the last label, clamped offset
  ASSERT_TRUE(j);
  EXPECT_EQ(j->label, "D");
  EXPECT_EQ(j->offset, 2000);
  // The bubble is centred on the cell and then kept inside the strip: 72 + 9 - 28 = 53, limited to
  // 90 - 56 = 34.
  EXPECT_EQ(bar.bubbleTop(d), std::clamp(4 * d + d / 2 - 28, 0.0, 5 * d - 56));
  // Release forgets the current label, and the bubble goes with it.
  bar.release();
  EXPECT_FALSE(bar.current());
  EXPECT_FALSE(bar.bubbleTop(d));
  // 20 / 18 falls in cell 1, so the label is "A".
  j = bar.selectAt(20, d, std::nullopt);  // not attached: the label, no jump
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->offset);
  // An empty bar answers nothing, even with a cell height of 0 that could not be divided by.
  EXPECT_FALSE(RegionIndexBar().selectAt(1, 0, extents));
}

// ---- the speed test ----

ProxyRegion nodes(const std::string& code, const std::string& addr) {
  // One region with a single node and a single endpoint. Calling it again with the same code and
  // another address gives a region whose nodes have changed.
  ProxyRegion r{code, code, code, {}};
  r.nodes.push_back(ProxyNode{code + "1", {IngressEntry{"h2", addr, std::nullopt, std::nullopt, std::nullopt}}});
  return r;
}

// Gives RegionSelectorState a port whose answers the test controls. The port's functions capture
// this, so a harness must stay where it was constructed.
struct SpeedHarness {
  // Declared before state and therefore destroyed after it.
  VirtualScheduler sched;
  bool signedIn = true, shown = true;
  int refreshes = 0, runs = 0;
  // Holds the refresh's callback while answerRefresh is false, so a test can answer late or not at
  // all.
  std::function<void(bool)> refreshDone;
  bool answerRefresh = true;
  struct Run {
    std::vector<ProxyRegion> regions;
    std::function<void(const std::string&, Latency)> regionDone;
    std::function<void(const AccessLatency&)> accessDone;
    std::function<void()> done;
  };
  // One entry per call of measure, in order. Its size shows whether a run was started, and its
  // callbacks play the part of the probe.
  std::vector<Run> measured;
  std::vector<std::string> figureChanges;
  std::shared_ptr<RegionSelectorState> state;

  SpeedHarness() {
    RegionSelectorState::Port p;
    // The flags are read at the time of the call, so a test can change them in the middle of a
    // run.
    p.signedIn = [this] { return signedIn; };
    p.shown = [this] { return shown; };
    p.mayMeasure = [] { return true; };
    p.refreshDirectAddrs = [this](std::function<void(bool)> done) {
      ++refreshes;
      // By default the refresh is answered inside the call, which lets a run start before
      // pickUntestedRegions returns.
      if (answerRefresh) done(true);
      else refreshDone = std::move(done);
    };
    p.measure = [this](std::vector<ProxyRegion> r, auto regionDone, auto accessDone, auto done) {
      measured.push_back({std::move(r), std::move(regionDone), std::move(accessDone), std::move(done)});
    };
    p.figureChanged = [this](const std::string& code) { figureChanges.push_back(code); };
    state = RegionSelectorState::create(sched, std::move(p));
  }
  static RegionListTile tile(const ProxyRegion& r) {
    RegionListTile t;
    t.code = r.code;
    t.name = r.name;
    // The group carries the endpoints to probe; a tile without it has nothing to measure.
    t.group = r;
    return t;
  }
};

TEST(RegionSelectorSpeedTest, OneRunAtATimeFiguresPerRowAndRepick) {
  SpeedHarness h;
  RegionListTile noNodes;
  noNodes.code = "xx";
  noNodes.name = "No nodes";
  h.state->setEntries({SpeedHarness::tile(nodes("jp", "1.2.3.4:443")), SpeedHarness::tile(nodes("us", "5.6.7.8:443")),
                       noNodes},
                      tr);
  EXPECT_EQ(h.state->entries().front().code, "intelligent");  // Auto added at the front
  h.state->pickUntestedRegions();
  ASSERT_EQ(h.measured.size(), 1u);
  EXPECT_EQ(h.measured[0].regions.size(), 2u);  // the region without endpoints is never measured
  EXPECT_TRUE(h.state->speedTestRunning());
  EXPECT_EQ(h.state->figure("jp")->status, ProxyRegionSpeedStatus::loading);
  EXPECT_FALSE(h.state->figure("xx"));
  h.state->pickUntestedRegions();  // no overlapping run
  EXPECT_EQ(h.measured.size(), 1u);

  // One row's figure at a time.
  h.figureChanges.clear();
  h.measured[0].regionDone("jp", 35);
  EXPECT_EQ(h.figureChanges, std::vector<std::string>{"jp"});
  EXPECT_EQ(*h.state->figure("jp"), (RegionSpeedResult{ProxyRegionSpeedStatus::success, 35}));

  // The nodes of "us" change during its probe: its late figure is dropped, and it is measured
  // again right after the run.
  h.state->setEntries({SpeedHarness::tile(nodes("jp", "1.2.3.4:443")), SpeedHarness::tile(nodes("us", "9.9.9.9:443"))},
                      tr);
  h.measured[0].regionDone("us", 80);
  EXPECT_EQ(h.state->figure("us")->status, ProxyRegionSpeedStatus::loading);
  // The access latency takes effect at once: the banner key is there before the run is done.
  h.measured[0].accessDone(AccessLatency{"wifi", 70, std::nullopt});
  EXPECT_TRUE(h.state->items().slowBannerKey);
  // The end of the run starts the second one from within this call. Only "us" is in it, since the
  // address of "jp" did not change and its figure still holds.
  h.measured[0].done();
  ASSERT_EQ(h.measured.size(), 2u);
  ASSERT_EQ(h.measured[1].regions.size(), 1u);
  EXPECT_EQ(h.measured[1].regions[0].code, "us");
  h.measured[1].regionDone("us", std::nullopt);
  EXPECT_EQ(h.state->figure("us")->status, ProxyRegionSpeedStatus::failed);
  h.measured[1].done();
  EXPECT_FALSE(h.state->speedTestRunning());
  // A failed figure counts as measured as well, so "us" is not picked again.
  h.state->pickUntestedRegions();  // nothing new
  EXPECT_EQ(h.measured.size(), 2u);
}

TEST(RegionSelectorSpeedTest, LeavingDuringARunLeavesNoSpinnerAndTheNextShowMeasuresAgain) {
  SpeedHarness h;
  h.state->setEntries({SpeedHarness::tile(nodes("jp", "1.2.3.4:443")), SpeedHarness::tile(nodes("se", "5.6.7.8:443"))},
                      tr);
  h.state->pickUntestedRegions();
  ASSERT_EQ(h.measured.size(), 1u);
  h.measured[0].regionDone("jp", 35);
  // The user leaves the list; the rest of the run ends out of view.
  h.shown = false;
  // This figure arrives while the list is not shown and is dropped, unlike that of "jp", which
  // came in time.
  h.measured[0].regionDone("se", 40);
  h.measured[0].done();
  EXPECT_FALSE(h.state->speedTestRunning());
  EXPECT_EQ(*h.state->figure("jp"), (RegionSpeedResult{ProxyRegionSpeedStatus::success, 35}));
  EXPECT_FALSE(h.state->figure("se"));  // no spinner left for a figure that never comes
  // Back on the list: the region whose figure was dropped is measured, the measured one is not.
  h.shown = true;
  h.state->pickUntestedRegions();
  ASSERT_EQ(h.measured.size(), 2u);
  ASSERT_EQ(h.measured[1].regions.size(), 1u);
  EXPECT_EQ(h.measured[1].regions[0].code, "se");
  h.measured[1].regionDone("se", 40);
  h.measured[1].done();
  EXPECT_EQ(*h.state->figure("se"), (RegionSpeedResult{ProxyRegionSpeedStatus::success, 40}));
  EXPECT_FALSE(h.state->speedTestRunning());
}

TEST(RegionSelectorSpeedTest, SignedOutMeasuresNothingAndAHungRefreshIsBounded) {
  SpeedHarness h;
  h.signedIn = false;
  h.state->setEntries({SpeedHarness::tile(nodes("jp", "1.2.3.4:443"))}, tr);
  h.state->pickUntestedRegions();
  EXPECT_TRUE(h.measured.empty());
  // Not even a loading figure is set, so no spinner appears for a signed-out user.
  EXPECT_FALSE(h.state->figure("jp"));

  SpeedHarness g;
  g.answerRefresh = false;
  g.state->setEntries({SpeedHarness::tile(nodes("jp", "1.2.3.4:443"))}, tr);
  g.state->pickUntestedRegions();
  EXPECT_EQ(g.refreshes, 1);
  // One millisecond short of the limit nothing has been probed; the next one completes the 5000.
  g.sched.advance(4999);
  EXPECT_TRUE(g.measured.empty());
  g.sched.advance(1);
  ASSERT_EQ(g.measured.size(), 1u);  // probed after 5 s without the refresh's answer
  g.refreshDone(true);                // a late answer starts nothing more
  EXPECT_EQ(g.measured.size(), 1u);
}

}  // namespace
}  // namespace tavo::ui::home::regions

namespace tavo::ui::home::regions {
namespace {
TEST(RegionListTileText, EntriesFromRegionsCarryTheirFlags) {
  VpnRegion r;
  r.code = "JP";
  r.name = "Japan";
  r.transName = "日本";
  r.usable = true;
  r.isFavorite = true;
  const auto t = regionEntryOf(r);
  // 10000 is the order of an ordinary region, far behind the 1 of the Auto entry below.
  EXPECT_EQ(toText(t), "RegionListTile(code: JP, name: Japan, transName: 日本, usable: true, isFavorite: true, order: 10000)");
  EXPECT_EQ(toText(initAutoRegionEntry(std::nullopt, [](const std::string& k) { return "<" + k + ">"; })),
            "RegionListTile(code: intelligent, name: Auto, transName: <auto>, usable: false, isFavorite: false, order: 1)");
}
}  // namespace
}  // namespace tavo::ui::home::regions
