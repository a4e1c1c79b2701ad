/*
 * Drives the home page's state object with a fake page host, a fake panel and a virtual clock. A
 * test sets fields on the fakes, creates the page, runs a frame or advances time, and then reads
 * what the page left behind in the fakes, such as panel raises, panel moves and onboarding checks.
 * The fakes hand completion callbacks back to the test, so an end that comes late or never can be
 * played. Controller changes reach the page through the provider container that both share.
 */
#include "ui/home/home_state.hpp"

#include <gtest/gtest.h>

#include "ui/home/tests/fake_host.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::home {
namespace {

struct FakePanel : HomePanelView {
  bool isAttached = true;
  // The panel starts at its minimum. Sizes expected further down, such as a return to 0.3 or 0.2,
  // come from these values.
  double cur = 0.2, lo = 0.2, mid = 0.3, hi = 0.9;
  struct Anim {
    double size;
    int ms;
    Cubic curve;
  };
  std::vector<Anim> anims;
  std::vector<double> raises;
  std::vector<std::function<void()>> pending;
  bool attached() const override { return isAttached; }
  double currentSize() const override { return cur; }
  double minSize() const override { return lo; }
  double middleSize() const override { return mid; }
  double maxSize() const override { return hi; }
  // The size changes at once, but done is kept in pending: the page sees the move as still running
  // until a test calls it.
  void animateTo(double size, int ms, Cubic curve, std::function<void()> done) override {
    anims.push_back({size, ms, curve});
    cur = size;
    pending.push_back(std::move(done));
  }
  // The raise ends at once unless raiseHolds; then it ends when a test runs raiseDone.
  bool raiseHolds = false;
  std::vector<std::function<void()>> raiseDone;
  void raiseTo(double size, std::function<void()> done) override {
    raises.push_back(size);
    cur = size;
    if (raiseHolds) raiseDone.push_back(std::move(done));
    else done();
  }
};

struct FakeHome : HomePageHost {
  bool isMounted = true;
  std::string location = "/home";
  bool rootPop = false, nearPop = false;
  // Null stands for a panel that is not built yet. The fake does not own it; it points at the
  // fixture's panel.
  FakePanel* panelView = nullptr;
  bool collapsed = false;
  bool needFirst = false;
  bool throwInPanel = false;
  std::vector<std::string> calls;
  std::vector<bool> onboarding;
  // Filled when a page registers and emptied when its subscription ends, so a test can tell a
  // removed listener from a live one. Calling it while empty would throw.
  std::function<void()> routerListener;
  int unfocused = 0;

  bool mounted() override { return isMounted; }
  std::string routerLocation() override { return location; }
  bool rootCanPop() override { return rootPop; }
  bool nearestCanPop() override { return nearPop; }
  Subscription listenRouter(std::function<void()> l) override {
    routerListener = std::move(l);
    return Subscription([this] { routerListener = nullptr; });
  }
  HomePanelView* panel() override {
    if (throwInPanel) throw std::runtime_error("panel broke");
    return panelView;
  }
  void unfocus() override { ++unfocused; }
  bool homeQuickSelectionCollapsed() override { return collapsed; }
  bool needHomeFirstAnimation() override { return needFirst; }
  void clearNeedHomeFirstAnimation() override { needFirst = false; calls.push_back("clearNeed"); }
  void scheduleAppLibraryOnboardingCheck(bool retry) override { onboarding.push_back(retry); }
};

// The container is declared after the scheduler, host and battery its hooks refer to, so it is
// destroyed before them.
struct HomePage : ::testing::Test {
  VirtualScheduler vs;
  testing::FakeHost host;
  testing::FakeBattery battery;
  ProviderContainer c;
  std::shared_ptr<RuntimeDeps> deps;
  FakeHome home;
  FakePanel panel;

  void SetUp() override {
    installRuntimeHooks(c, testing::idleRuntimeHooks(vs, host, battery));
    deps = c.read(runtimeDepsProvider);
  }
  std::shared_ptr<HomePageState> make() { return HomePageState::create(c, home); }
  HomeUiController& ctl() { return *c.read(homeUiControllerProvider); }
};

TEST(HomeUiStateOps, CopiesClearTheMarksAndCount) {
  HomeUiController h;
  auto s = h.state();
  // The marks are set by hand through replace(), which keeps them; the next request clears
  // firstMark and lastMark but must carry flag2 over.
  s.firstMark = s.lastMark = s.flag2 = true;
  h.replace(s);
  h.requestSearch();
  EXPECT_FALSE(h.state().firstMark);
  EXPECT_FALSE(h.state().lastMark);
  EXPECT_TRUE(h.state().flag2);
  EXPECT_EQ(h.state().searchRequest, 1);
  // Toggles are counted, not flipped: two in a row give 2, where a boolean would be back at its
  // start and hide both.
  h.toggleConnection();
  h.toggleConnection();
  EXPECT_EQ(h.state().connectToggle, 2);
  h.setBusy(true);
  EXPECT_TRUE(h.state().busy);
  h.bumpRevision();
  EXPECT_EQ(h.state().revision, 1);
  h.requestConnect("jp");
  EXPECT_EQ(h.state().connectRequest, 1);
  EXPECT_EQ(h.state().regionChoice, "jp");
  h.requestLowerSheet();
  h.requestRestSheetOpen();
  h.setPanelDragging(true);
  EXPECT_EQ(h.state().lowerSheetRequests, 1);
  EXPECT_EQ(h.state().restSheetRequests, 1);
  EXPECT_TRUE(h.state().panelDragging);
  EXPECT_EQ(HomeUiState{}.selectorScrollRequests, 0);
}

TEST(HomeShortcut, TakeLeavesNone) {
  ProviderContainer c;
  EXPECT_EQ(takePendingHomeShortcut(c), std::nullopt);
  c.read(pendingHomeShortcutProvider)->replace(std::string("fast"));
  // Taking reads and clears in one step, so a shortcut is acted on once; the store holds nothing
  // afterwards.
  EXPECT_EQ(takePendingHomeShortcut(c), "fast");
  EXPECT_EQ(c.read(pendingHomeShortcutProvider)->state(), std::nullopt);
}

TEST(HomeRequests, RecordsOfHomeB) {
  EXPECT_EQ(newSwitchModeRequest(VpnMode::advance),
            (SwitchModeRequest{VpnCommandSource::homeB, VpnMode::advance, true, true}));
}

TEST_F(HomePage, CreationRunsTheFirstHomeAnimationStepOnly) {
  // needFirst stays false here, so even the frame must not record a clearNeed call, whichever of
  // the two statuses is set.
  for (const ConnectStatus status : {ConnectStatus::connected, ConnectStatus::connecting}) {
    deps->connection->replace(status);
    home.calls.clear();
    auto p = make();
    // The start loads and the first frame's analytics flush and first-mark clearing are the
    // home page model's, which every layout's home holds.
    EXPECT_TRUE(home.calls.empty());
    EXPECT_NE(p->fireworkViewKey, p->panelKey);
    vs.frame();
    EXPECT_TRUE(home.calls.empty());
    vs.advance(3000);
    p->dispose();
  }
}

TEST_F(HomePage, FirstHomeAnimationDueness) {
  struct Case {
    const char* name;
    std::function<void(FakeHome&, HomePageState&)> setup;
    bool due;
  };
  // Each setup breaks one condition of an otherwise due animation. The location has to be exactly
  // /home, so a query string is enough to stop it.
  const std::vector<Case> cases = {
      {"plain home", [](FakeHome&, HomePageState&) {}, true},
      {"not shown", [](FakeHome& h, HomePageState&) { h.isMounted = false; }, false},
      {"cancelled by a pointer", [](FakeHome&, HomePageState& p) { p.cancelFirstHomeAnimation(); },
       false},
      {"query added", [](FakeHome& h, HomePageState&) { h.location = "/home?x=1"; }, false},
      {"dialog above", [](FakeHome& h, HomePageState&) { h.rootPop = true; }, false},
      {"nearest navigator can pop", [](FakeHome& h, HomePageState&) { h.nearPop = true; }, false},
      {"back from settings",
       [](FakeHome& h, HomePageState& p) {
         // Leaving /home cancels the animation for the life of the page: the location is /home
         // again when the check runs, yet it is no longer due.
         h.location = "/settings";
         h.routerListener();
         h.location = "/home";
         h.routerListener();
         (void)p;
       },
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Assigning keeps the object's address, which the pages refer to, but wipes the listener, so
    // it has to come before make() registers a new one.
    home = FakeHome{};
    auto p = make();
    k.setup(home, *p);
    EXPECT_EQ(p->isFirstHomeAnimationDue(), k.due);
    p->dispose();
  }
}

TEST_F(HomePage, RouterChangesScheduleTheOnboardingCheck) {
  auto p = make();
  // The listener gets no argument, so the new location must be in place before it is called.
  home.location = "/settings";
  home.routerListener();
  EXPECT_TRUE(p->firstHomeAnimationCancelled());
  EXPECT_EQ(home.onboarding, std::vector<bool>{true});
  p->onAppCatalogStatusChanged();
  p->onAppLibraryOnboardingCheckChanged();
  // The values are the retry arguments in call order: true from the router change, false from the
  // catalog status, true from the onboarding check change.
  EXPECT_EQ(home.onboarding, (std::vector<bool>{true, false, true}));
  p->dispose();
  EXPECT_FALSE(home.routerListener);  // disposal removes the router listener
}

TEST(HomePanelSnap, SizesWithinOneHundredth) {
  struct Case {
    bool attached;
    double cur;
    bool snap;
  };
  // The snap sizes are 0.2, 0.3 and 0.9. 0.305 is 0.005 from the middle and counts; 0.32 is 0.02
  // away and does not. In doubles 0.9 - 0.89 comes out slightly above 0.01, so a bare comparison
  // with 0.01 would fail that case. A detached panel counts as settled at any size, while NaN is
  // near nothing.
  for (const Case& k : {Case{true, 0.305, true}, Case{true, 0.32, false}, Case{false, 0.5, true},
                        Case{true, 0.2, true}, Case{true, 0.89, true}, Case{true, 0.6, false},
                        Case{true, std::nan(""), false}}) {
    FakePanel p;
    p.isAttached = k.attached;
    p.cur = k.cur;
    EXPECT_EQ(HomePageState::isPanelAtSnapSize(p), k.snap) << k.cur;
  }
}

TEST_F(HomePage, FirstHomeAnimationRaisesThenRests) {
  home.needFirst = true;
  home.panelView = &panel;
  auto p = make();
  vs.frame();
  EXPECT_FALSE(home.needFirst);  // the preference is cleared
  // The raise waits 600 ms after the first frame. It ends at once in this fake, so the return
  // follows another 600 ms later.
  vs.advance(600);
  EXPECT_EQ(panel.raises, std::vector<double>{0.6});
  vs.advance(600);
  ASSERT_EQ(panel.anims.size(), 1u);
  EXPECT_EQ(panel.anims[0].size, 0.3);  // middle size
  EXPECT_EQ(panel.anims[0].ms, 300);
  EXPECT_EQ(panel.anims[0].curve, kPanelCurve);
  // Starting the return is not enough: the animation counts as done when the panel reports the end
  // of that move, which the next line does by hand.
  EXPECT_FALSE(p->firstHomeAnimationDone());
  panel.pending[0]();
  EXPECT_EQ(home.unfocused, 1);
  EXPECT_TRUE(p->firstHomeAnimationDone());
  EXPECT_EQ(home.onboarding, std::vector<bool>{true});
}

TEST_F(HomePage, FirstHomeAnimationPausesAfterTheRaiseEnds) {
  // The raise's frames come slowly: the 600 ms before the return count from its end, which is
  // waited for 700 ms at the most.
  struct Case {
    const char* name;
    std::int64_t raiseEndsAtMs;  // after the raise starts; 0: it never reports its end
    std::int64_t returnAtMs;     // after the raise starts
  };
  for (const Case& k : {Case{"ends after 250 ms", 250, 850}, Case{"ends after 699 ms", 699, 1299},
                        Case{"never ends", 0, 1300}}) {
    SCOPED_TRACE(k.name);
    home = FakeHome{};
    panel = FakePanel{};
    home.needFirst = true;
    home.panelView = &panel;
    panel.raiseHolds = true;
    auto p = make();
    vs.frame();
    vs.advance(600);
    ASSERT_EQ(panel.raises, std::vector<double>{0.6});
    if (k.raiseEndsAtMs > 0) {
      vs.advance(k.raiseEndsAtMs);
      ASSERT_EQ(panel.raiseDone.size(), 1u);
      panel.raiseDone[0]();
      // Stops one millisecond short of the return. For a raise ending at 250 this advances 850 -
      // 250 - 1 = 599 ms of the 600 ms pause.
      vs.advance(k.returnAtMs - k.raiseEndsAtMs - 1);
    } else {
      // With no reported end the 700 ms limit takes over: 700 + 600 = 1300, and this stops at
      // 1299.
      vs.advance(k.returnAtMs - 1);
    }
    EXPECT_TRUE(panel.anims.empty());
    vs.advance(1);
    ASSERT_EQ(panel.anims.size(), 1u);
    EXPECT_EQ(panel.anims[0].size, 0.3);
    // A raise that reports its end after the limit starts no second return.
    for (auto& f : panel.raiseDone) f();
    vs.advance(1000);
    EXPECT_EQ(panel.anims.size(), 1u);
    p->dispose();
  }
}

TEST_F(HomePage, FirstHomeAnimationVariants) {
  struct Case {
    const char* name;
    bool collapsed, dragging, needFirst, panelBuilt, throws, cancel;
    // 1200 is the 600 ms wait before the raise plus the 600 ms pause after it. A cancelled
    // animation notices at the end of the first wait, hence 600; 0 means it ends within the first
    // frame.
    std::int64_t doneAtMs;  // after the first frame
    std::size_t raises, anims;
  };
  const std::vector<Case> cases = {
      {"collapsed rests at minimum", true, false, true, true, false, false, 1200, 1, 1},
      {"dragging leaves it", false, true, true, true, false, false, 1200, 1, 0},
      {"not needed ends at once", false, false, false, true, false, false, 0, 0, 0},
      {"no panel ends at once", false, false, true, false, false, false, 0, 0, 0},
      {"failure still ends", false, false, true, true, true, false, 0, 0, 0},
      {"cancelled: no raise", false, false, true, true, false, true, 600, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    home = FakeHome{};
    panel = FakePanel{};
    home.collapsed = k.collapsed;
    home.needFirst = k.needFirst;
    home.panelView = k.panelBuilt ? &panel : nullptr;
    // The dragging flag lives in the container's controller, which outlasts the pages, so each
    // case has to set it anew.
    ctl().setPanelDragging(k.dragging);
    auto p = make();
    if (k.cancel) p->cancelFirstHomeAnimation();
    // Set after creation and reset after the frame, so the exception strikes just in the animation
    // step run by the frame.
    home.throwInPanel = k.throws;
    vs.frame();
    home.throwInPanel = false;
    if (k.doneAtMs > 0) {
      vs.advance(k.doneAtMs - 1);
      EXPECT_FALSE(p->firstHomeAnimationDone());
      vs.advance(1);
    }
    // In the collapsed case the return has started by now but still waits for its callback; in the
    // other cases pending is empty and the animation must be done already.
    for (auto& f : panel.pending) f();  // the panel's resize ends
    EXPECT_TRUE(p->firstHomeAnimationDone());
    EXPECT_EQ(panel.raises.size(), k.raises);
    EXPECT_EQ(panel.anims.size(), k.anims);
    if (k.collapsed && !panel.anims.empty()) {
      // A collapsed quick selection rests at the minimum, 0.2, instead of the middle size.
      EXPECT_EQ(panel.anims[0].size, 0.2);
    }
    vs.advance(5000);
    EXPECT_EQ(home.onboarding.size(), 1u);  // done runs once
    p->dispose();
  }
}

TEST_F(HomePage, FirstHomeAnimationDoneAfterThreeSecondsAtTheLatest) {
  // The panel's resize never reports its end: the wait ends at the 3-second limit.
  home.needFirst = true;
  home.panelView = &panel;
  auto p = make();
  vs.frame();
  // The limit counts from the first frame, not from the return: the return starts at 1200 ms and
  // is given up at 3000 ms.
  vs.advance(2999);
  EXPECT_EQ(panel.anims.size(), 1u);
  EXPECT_FALSE(p->firstHomeAnimationDone());
  vs.advance(1);
  EXPECT_TRUE(p->firstHomeAnimationDone());
  // The resize ending later does not run the done step again.
  panel.pending[0]();
  EXPECT_EQ(home.onboarding.size(), 1u);
}

TEST_F(HomePage, ControllerCountersDriveThePage) {
  home.panelView = &panel;
  auto p = make();
  // Connect requests, toggles and searches are the home page model's and the region list's.
  ctl().requestConnect("us");
  // These requests raise counters in the same state the page watches, so the page must tell which
  // counter changed and ignore these.
  ctl().requestSearch();
  ctl().toggleConnection();
  EXPECT_TRUE(panel.anims.empty());
  EXPECT_TRUE(home.calls.empty());
  // Lower request: only when the panel stands above its resting size; the rest-open request
  // always goes to the open rest size.
  panel.cur = 0.3;
  ctl().requestLowerSheet();
  EXPECT_TRUE(panel.anims.empty());
  panel.cur = 0.3 + 0.0005;  // within 0.001 of the rest: not raised
  ctl().requestLowerSheet();
  EXPECT_TRUE(panel.anims.empty());
  panel.cur = 0.3 + 0.005;  // raised, if only a little
  ctl().requestLowerSheet();
  ASSERT_EQ(panel.anims.size(), 1u);
  // The fake now stands at 0.3 after the move, so it has to be raised again before another lower
  // request can have an effect.
  panel.anims.clear();
  panel.cur = 0.8;
  ctl().requestLowerSheet();
  ASSERT_EQ(panel.anims.size(), 1u);
  EXPECT_EQ(panel.anims.back().size, 0.3);
  // The panel already rests at 0.3, where a lower request would do nothing; this one still starts
  // a move.
  ctl().requestRestSheetOpen();
  EXPECT_EQ(panel.anims.back().size, 0.3);
  EXPECT_EQ(panel.anims.size(), 2u);
  // Other replacements do nothing.
  ctl().bumpRevision();
  EXPECT_EQ(panel.anims.size(), 2u);
}

TEST_F(HomePage, PagesLeaveNoWatchersBehind) {
  // The count before any page is the baseline, since the controller may have watchers of its own.
  const auto controllerBefore = ctl().watcherCount();
  for (int i = 0; i < 3; ++i) {
    auto p = make();
    EXPECT_GT(ctl().watcherCount(), controllerBefore);
    // The pages of rounds 0 and 2 are just dropped at the end of the loop body, so the last check
    // also proves that destruction without dispose() removes the watches.
    if (i == 1) {
      p->dispose();  // disposal ends the watches before the state goes
      EXPECT_EQ(ctl().watcherCount(), controllerBefore);
    }
  }
  EXPECT_EQ(ctl().watcherCount(), controllerBefore);
}

}  // namespace
}  // namespace tavo::ui::home
