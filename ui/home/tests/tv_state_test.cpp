/*
 * Exercises the television page states against fake views that record what they are asked to do.
 * The home tests move focus through a real FocusManager and run queued work with
 * VirtualScheduler::frame, then read the recorded scrolls and rebuilds. The region-list tests fill
 * the rows after create and before the frame, because the first focus is chosen only in that
 * frame. The key tests pass events straight to handleTvPageKey and compare its result with the
 * moves it tried.
 */
#include "ui/home/tv_state.hpp"

#include <gtest/gtest.h>

#include "ui/home/tests/fake_host.hpp"

namespace tavo::ui::home {
namespace {

struct FakeTvView : TvHomeView {
  bool isMounted = true;
  double offset = 0, maxExtent = 1000;
  std::map<TvHomeSection, SectionOffsets> sections;
  std::vector<double> scrolls;
  int rebuilds = 0;
  bool mounted() override { return isMounted; }
  double scrollOffset() override { return offset; }
  double maxScrollExtent() override { return maxExtent; }
  // A section without an entry counts as not built, which makes scrollTvHomeToSection return
  // before it animates.
  std::optional<SectionOffsets> sectionOffsets(TvHomeSection s) override {
    auto it = sections.find(s);
    if (it == sections.end()) return std::nullopt;
    return it->second;
  }
  // Duration and curve are checked on each scroll here, so the tests need to compare only the
  // targets.
  void animateScroll(double target, int ms, Cubic curve) override {
    EXPECT_EQ(ms, 280);
    EXPECT_EQ(curve, kTvScrollCurve);
    scrolls.push_back(target);
  }
  void rebuild() override { ++rebuilds; }
};

struct StartLoads : HomePageHost {
  std::vector<std::string> calls;
  bool isSignedIn = true;
  void loadAppConfig() override { calls.push_back("loadAppConfig"); }
  bool signedIn() override { return isSignedIn; }
  void preloadVpnInfo() override { calls.push_back("preloadVpnInfo"); }
  void refreshOnForeground(bool force) override { calls.push_back(force ? "force" : "refresh"); }
};

struct TvHome : ::testing::Test {
  VirtualScheduler vs;
  testing::FakeHost host;
  ProviderContainer c;
  FocusManager fm;
  FakeTvView view;
  StartLoads loads;
  // The scheduler and host must be in the shared deps before a test creates the state, since the
  // scroll to the top is queued on deps_->scheduler.
  void SetUp() override {
    auto d = c.read(runtimeDepsProvider);
    d->scheduler = &vs;
    d->host = &host;
  }
};

TEST_F(TvHome, CreationNodesAndStartLoads) {
  auto s = TvHomeState::create(c, fm, view, loads);
  ASSERT_EQ(s->topBarNodes.size(), 3u);
  EXPECT_EQ(s->topBarNodes[0]->debugLabel, "tv-top-safe");
  EXPECT_EQ(s->topBarNodes[1]->debugLabel, "tv-top-fast");
  EXPECT_EQ(s->topBarNodes[2]->debugLabel, "tv-top-settings");
  EXPECT_EQ(s->mainNode->debugLabel, "tv-mode-main");
  EXPECT_EQ(s->sectionKeys.size(), 3u);
  EXPECT_FALSE(s->topBarFocused);
  EXPECT_FALSE(s->focusedTopBarPage);
  EXPECT_EQ(loads.calls, (std::vector<std::string>{"loadAppConfig", "preloadVpnInfo", "refresh"}));
  // A signed-out user gets the same loads in the same order, without the VPN preload between them.
  StartLoads anon;
  anon.isSignedIn = false;
  runTvHomeStartLoads(anon);
  EXPECT_EQ(anon.calls, (std::vector<std::string>{"loadAppConfig", "refresh"}));
}

TEST_F(TvHome, FocusTrackingAndTopBarScroll) {
  auto s = TvHomeState::create(c, fm, view, loads);
  // The nodes are attached to the manager so that requestFocus changes its primary focus and
  // reaches the state's listener.
  for (auto& n : s->topBarNodes) n->attach(&fm);
  auto content = FocusNode::make("row");
  content->attach(&fm);
  view.offset = 400;
  // Focus inside the content only updates lastContentFocus; neither the top-bar flag nor the tab
  // changes, so no rebuild follows.
  content->requestFocus();
  EXPECT_EQ(s->lastContentFocus.lock(), content);
  EXPECT_EQ(view.rebuilds, 0);
  // Content to top bar: scrolls to the top once, after the next frame.
  s->topBarNodes[0]->requestFocus();
  EXPECT_TRUE(s->topBarFocused);
  EXPECT_EQ(s->focusedTopBarPage, TvTopBarPage::safe);
  EXPECT_EQ(view.rebuilds, 1);
  vs.frame();
  EXPECT_EQ(view.scrolls, std::vector<double>{0});
  // Between tabs: no scroll, the page rebuilds for the new tab.
  s->topBarNodes[1]->requestFocus();
  EXPECT_EQ(s->focusedTopBarPage, TvTopBarPage::fast);
  // The settings tab has no TvTopBarPage value: focusedTopBarPage becomes empty while the top bar
  // still has the focus.
  s->topBarNodes[2]->requestFocus();
  EXPECT_FALSE(s->focusedTopBarPage);
  vs.frame();
  EXPECT_EQ(view.scrolls.size(), 1u);
  EXPECT_EQ(s->lastContentFocus.lock(), content);
  // Disposal removes the listener.
  s->dispose();
  // With the listener gone, topBarFocused keeps its last value although the focus is now in the
  // content.
  content->requestFocus();
  EXPECT_TRUE(s->topBarFocused);
}

TEST_F(TvHome, ScrollToSection) {
  struct Case {
    const char* name;
    double offset;
    std::optional<SectionOffsets> offs;
    std::optional<double> target;
  };
  // At offset 100, trailing 700 lies ahead, so the target is 700. At offset 600, trailing 200 is
  // behind and leading 300 is too, so the target is 300. Trailing 1500 is first chosen and then
  // held to the extent of 1000.
  const std::vector<Case> cases = {
      {"below the viewport: trailing edge", 100, SectionOffsets{500, 700}, 700},
      {"above the viewport: leading edge", 600, SectionOffsets{300, 200}, 300},
      {"already fully visible", 400, SectionOffsets{450, 350}, std::nullopt},
      {"less than one off", 400, SectionOffsets{300, 400.5}, std::nullopt},
      {"held within the extent", 100, SectionOffsets{900, 1500}, 1000},
      {"not built", 100, std::nullopt, std::nullopt},
  };
  auto s = TvHomeState::create(c, fm, view, loads);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // One view serves all cases, so scrolls and offsets left by the previous case are cleared
    // first.
    view.scrolls.clear();
    view.sections.clear();
    if (k.offs) view.sections[TvHomeSection::rowRegions] = *k.offs;
    view.offset = k.offset;
    s->scrollTvHomeToSection(TvHomeSection::rowRegions);
    if (k.target)
      EXPECT_EQ(view.scrolls, std::vector<double>{*k.target});
    else
      EXPECT_TRUE(view.scrolls.empty());
  }
  // The last case left no section offsets, and hero needs none: its target is fixed at 0.
  view.scrolls.clear();
  s->scrollTvHomeToSection(TvHomeSection::hero);
  EXPECT_EQ(view.scrolls, std::vector<double>{0});
}

// Keeps each ensureVisible call as a node and alignment pair, so a test can tell a focused row
// that was scrolled into view from the fallback node, which is not.
struct FakeListView : TvRegionListView {
  LaneCodes codes;
  bool isMounted = true;
  std::vector<std::pair<FocusNodePtr, double>> shown;
  int speedTests = 0;
  bool mounted() override { return isMounted; }
  LaneCodes laneCodes() override { return codes; }
  void ensureVisible(const FocusNodePtr& n, double a) override { shown.emplace_back(n, a); }
  void tvLaneSpeedTest() override { ++speedTests; }
};

// Runs the first-frame focus for several lanes and codes, and expects exactly one speed test
// whichever node gets the focus.
TEST(TvRegionList, FirstFocusFollowsTheSelectionCode) {
  using K = TvRegionRow::Kind;
  const std::vector<TvRegionRow> rows = {
      {K::automatic, "intelligent"}, {K::direct, "direct"}, {K::region, "jp"}, {K::region, "us"}};
  struct Case {
    const char* name;
    TvRegionLane lane;
    LaneCodes codes;
    std::vector<TvRegionRow> shown;
    std::string focused;  // "" for the fallback node
  };
  LaneCodes fastest;
  // No row carries this code; the automatic row is matched by its kind, although its own code is
  // "intelligent".
  fastest.globalCode = "fastest";
  LaneCodes direct;
  direct.foreignCode = "direct";
  LaneCodes app;
  // This code belongs to another app, so the lookup for "my.app" finds nothing and the first shown
  // row, "jp", is taken.
  app.appCodes = {{"other.app", "us"}};
  LaneCodes appUs;
  appUs.appCodes = {{"my.app", "us"}};
  const std::vector<Case> cases = {
      {"fastest picks the automatic row", TvRegionLane::global, fastest, rows, "intelligent"},
      {"direct picks the direct row", TvRegionLane::foreign, direct, rows, "direct"},
      {"app lane without a code: first shown", TvRegionLane::app, app,
       {rows[2], rows[3]}, "jp"},
      {"app lane with its code", TvRegionLane::app, appUs, rows, "us"},
      {"no rows: fallback", TvRegionLane::global, fastest, {}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    VirtualScheduler vs;
    FocusManager fm;
    FakeListView view;
    view.codes = k.codes;
    // Creation only queues the first focus. Rows, shown rows and attached nodes must all be in
    // place before vs.frame() runs it.
    auto s = TvRegionListState::create(vs, view, k.lane, "my.app");
    s->rows = rows;
    s->shownRows = k.shown;
    s->fallbackFocusNode->attach(&fm);
    // The state later looks up nodes by the same codes, so it focuses the very nodes attached
    // here; ensureVisible is called only for an attached one.
    for (const auto& r : rows) s->findWithDefault(r.code)->attach(&fm);
    vs.frame();
    EXPECT_EQ(view.speedTests, 1);
    auto f = fm.primaryFocus();
    ASSERT_TRUE(f);
    if (k.focused.empty()) {
      EXPECT_EQ(f, s->fallbackFocusNode);
      EXPECT_TRUE(view.shown.empty());
    } else {
      EXPECT_EQ(f, s->rowFocusNodes.at(k.focused));
      ASSERT_EQ(view.shown.size(), 1u);
      EXPECT_EQ(view.shown[0].second, 0.3);
    }
  }
}

TEST(TvRegionList, HelpersAndReport) {
  VirtualScheduler vs;
  FakeListView view;
  // The view is unmounted before the queued callback runs, so that callback must return without
  // focusing or testing anything.
  view.isMounted = false;
  auto s = TvRegionListState::create(vs, view, TvRegionLane::global);
  vs.frame();
  EXPECT_EQ(view.speedTests, 0);  // page gone before its first frame
  EXPECT_TRUE(TvRegionListState::isAutoNodeSelection("intelligent"));
  EXPECT_TRUE(TvRegionListState::isAutoNodeSelection("fastest"));
  EXPECT_FALSE(TvRegionListState::isAutoNodeSelection("direct"));
  // The first call creates the node and stores it under the code; the second must return that same
  // node, or focus would be lost between lookups.
  auto n = s->findWithDefault("jp");
  EXPECT_EQ(s->findWithDefault("jp"), n);
  using K = TvRegionRow::Kind;
  // The kinds are mixed on purpose: regionRows must drop the automatic and direct rows and keep
  // "jp" before "us".
  s->rows = {{K::automatic, "intelligent"}, {K::region, "jp"}, {K::direct, "direct"},
             {K::region, "us"}};
  EXPECT_EQ(s->regionRows(), (std::vector<TvRegionRow>{{K::region, "jp"}, {K::region, "us"}}));
  // The probe type is a template parameter, so plain ints are enough to show that codes and probes
  // are paired in call order.
  SpeedTestReport<int> report;
  s->registerProbeWithReport(report, s->rows[1], 7);
  s->registerProbeWithReport(report, s->rows[3], 9);
  ASSERT_EQ(report.items.size(), 2u);
  EXPECT_EQ(report.items[0], (std::pair<std::string, int>{"jp", 7}));
  EXPECT_EQ(report.items[1].first, "us");
}

// Records a move even when canMove makes it fail, so a refused move can be told apart from one
// that was not tried.
struct FakeKeys : TvPageKeys {
  bool selectHandles = false;
  bool canMove = true;
  std::vector<TraversalDirection> moves;
  KeyResult onTvSelectKey(const KeyEvent&) override {
    return selectHandles ? KeyResult::handled : KeyResult::ignored;
  }
  bool moveFocus(const FocusNodePtr&, TraversalDirection d) override {
    moves.push_back(d);
    return canMove;
  }
};

TEST(TvDeleteAccount, ArrowKeys) {
  TvDeleteAccountState st;
  EXPECT_EQ(st.inputFocusNode->debugLabel, "tv-delete-primary");
  struct Case {
    KeyEvent ev;
    bool select, canMove;
    KeyResult result;
    std::optional<TraversalDirection> moved;
  };
  // Key releases and unknown keys try no move, and a handled select stops before the arrows. A
  // repeat moves like a first press. The left arrow with canMove false is tried but reported as
  // ignored.
  const std::vector<Case> cases = {
      {{KeyAction::up, LogicalKey::arrowDown}, false, true, KeyResult::ignored, std::nullopt},
      {{KeyAction::down, LogicalKey::select}, true, true, KeyResult::handled, std::nullopt},
      {{KeyAction::down, LogicalKey::arrowUp}, false, true, KeyResult::handled,
       TraversalDirection::up},
      {{KeyAction::repeat, LogicalKey::arrowRight}, false, true, KeyResult::handled,
       TraversalDirection::right},
      {{KeyAction::down, LogicalKey::arrowLeft}, false, false, KeyResult::ignored,
       TraversalDirection::left},
      {{KeyAction::down, LogicalKey::arrowDown}, false, true, KeyResult::handled,
       TraversalDirection::down},
      {{KeyAction::down, LogicalKey::other}, false, true, KeyResult::ignored, std::nullopt},
  };
  for (const auto& k : cases) {
    // Fresh keys for each case keep the recorded moves from adding up.
    FakeKeys keys;
    keys.selectHandles = k.select;
    keys.canMove = k.canMove;
    EXPECT_EQ(handleTvPageKey(keys, st.inputFocusNode, k.ev), k.result);
    if (k.moved)
      EXPECT_EQ(keys.moves, std::vector<TraversalDirection>{*k.moved});
    else
      EXPECT_TRUE(keys.moves.empty());
  }
}

}  // namespace
}  // namespace tavo::ui::home
