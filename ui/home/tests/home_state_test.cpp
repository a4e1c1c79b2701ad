#include "ui/home/home_state.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "ui/home/tests/fake_host.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::home {
namespace {

struct FakePanel : HomePanelView {
  bool isAttached = true;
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
  void animateTo(double size, int ms, Cubic curve, std::function<void()> done) override {
    anims.push_back({size, ms, curve});
    cur = size;
    pending.push_back(std::move(done));
  }
  void raiseTo(double size) override {
    raises.push_back(size);
    cur = size;
  }
};

struct FakeButton : ConnectButtonView {
  int clicks = 0;
  void onClickConnect() override { ++clicks; }
};

struct FakeHome : HomePageHost {
  bool isMounted = true;
  std::string location = "/home";
  bool rootPop = false, nearPop = false;
  FakePanel* panelView = nullptr;
  FakeButton* button = nullptr;
  std::string variant = "B";
  bool collapsed = false;
  bool needFirst = false;
  bool throwInPanel = false;
  bool trayThrows = false;
  bool isSignedIn = false;
  std::vector<std::string> calls;
  std::vector<std::string> shortcuts;
  std::vector<bool> onboarding;
  std::vector<std::string> toasts;
  std::function<void()> routerListener;
  int unfocused = 0, searchFocus = 0, disconnects = 0, vibrations = 0;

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
  ConnectButtonView* connectButton() override { return button; }
  void unfocus() override { ++unfocused; }
  void focusSearchField() override { ++searchFocus; }
  std::string homeVariant() override { return variant; }
  bool homeQuickSelectionCollapsed() override { return collapsed; }
  bool needHomeFirstAnimation() override { return needFirst; }
  void clearNeedHomeFirstAnimation() override { needFirst = false; calls.push_back("clearNeed"); }
  void handleHomeShortcut(const std::string& s) override { shortcuts.push_back(s); }
  void scheduleAppLibraryOnboardingCheck(bool retry) override { onboarding.push_back(retry); }
  void vibrateFailure() override { ++vibrations; }
  void showErrorToast(const std::string& t) override { toasts.push_back(t); }
  std::string translate(const std::string& k) override { return "T:" + k; }
  void goLocation(const std::string& l) override { calls.push_back("go " + l); }
  void disconnect() override { ++disconnects; }
  void refreshSignedInUser() override { calls.push_back("refreshUser"); }
  void scheduleAnalyseEventFlush() override { calls.push_back("flush"); }
  void stopTrayTimer() override {
    calls.push_back("stopTray");
    if (trayThrows) throw std::logic_error("state error");
  }
  void syncChangedVpnRules() override { calls.push_back("syncRules"); }
  void loadAppConfig() override { calls.push_back("loadAppConfig"); }
  bool signedIn() override { return isSignedIn; }
  void preloadVpnInfo() override { calls.push_back("preloadVpnInfo"); }
  void refreshOnForeground(bool force) override {
    calls.push_back(force ? "refresh(force)" : "refresh");
  }
};

struct HomePage : ::testing::Test {
  VirtualScheduler vs;
  testing::FakeHost host;
  ProviderContainer c;
  std::shared_ptr<RuntimeDeps> deps;
  FakeHome home;
  FakePanel panel;
  FakeButton button;

  void SetUp() override {
    deps = c.read(runtimeDepsProvider);
    deps->scheduler = &vs;
    deps->host = &host;
  }
  std::shared_ptr<HomePageState> make() { return HomePageState::create(c, home); }
  HomeUiController& ctl() { return *c.read(homeUiControllerProvider); }
};

TEST(HomeUiStateOps, CopiesClearTheMarksAndCount) {
  HomeUiController h;
  auto s = h.state();
  s.firstMark = s.lastMark = s.flag2 = true;
  h.replace(s);
  h.requestSearch();
  EXPECT_FALSE(h.state().firstMark);
  EXPECT_FALSE(h.state().lastMark);
  EXPECT_TRUE(h.state().flag2);
  EXPECT_EQ(h.state().searchRequest, 1);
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
  h.requestRest();
  h.requestOpen();
  h.setPanelDragging(true);
  EXPECT_EQ(h.state().restRequest, 1);
  EXPECT_EQ(h.state().openRequest, 1);
  EXPECT_TRUE(h.state().panelDragging);
  EXPECT_EQ(HomeUiState{}.selectorScrollRequests, 0);
}

TEST(HomeShortcut, TakeAndAppLookup) {
  ProviderContainer c;
  EXPECT_EQ(takePendingHomeShortcut(c), std::nullopt);
  c.read(pendingHomeShortcutProvider)->replace(std::string("fast"));
  EXPECT_EQ(takePendingHomeShortcut(c), "fast");
  EXPECT_EQ(c.read(pendingHomeShortcutProvider)->state(), std::nullopt);
  std::vector<AppEntry> apps{{"a.b"}, {"c.d"}, {"c.d"}};
  EXPECT_EQ(findShortcutApp(apps, "app:c.d")->name, "c.d");
  EXPECT_FALSE(findShortcutApp(apps, "app:x"));
  EXPECT_FALSE(findShortcutApp(apps, "c.d"));
}

TEST(HomeRequests, RecordsOfHomeB) {
  EXPECT_EQ(newSwitchModeRequest(VpnMode::advance),
            (SwitchModeRequest{VpnCommandSource::homeB, VpnMode::advance, true, true}));
  auto r = homeConnectRequest(true);
  EXPECT_EQ(r.source, VpnCommandSource::homeB);
  EXPECT_TRUE(r.flag1);
  EXPECT_FALSE(r.flag2);
  EXPECT_TRUE(r.flag3 && r.flag4);
  EXPECT_FALSE(r.flag5 || r.flag6);
  EXPECT_EQ(r.timing, VpnConnectTimePolicy::now);
  EXPECT_FALSE(homeConnectRequest(false).flag1);
}

TEST_F(HomePage, CreationLoadsSetsProgressAndRunsFirstFrameSteps) {
  struct Case {
    ConnectStatus status;
    bool signedIn;
    double progress;
    std::vector<std::string> calls;
  };
  for (const Case& k :
       {Case{ConnectStatus::connected, true, 0.2,
             {"loadAppConfig", "preloadVpnInfo", "refresh", "refreshUser"}},
        Case{ConnectStatus::connecting, false, 0.0, {"loadAppConfig", "refresh"}}}) {
    deps->connection->replace(k.status);
    home.isSignedIn = k.signedIn;
    home.calls.clear();
    auto s = ctl().state();
    s.firstMark = true;
    ctl().replace(s);
    auto p = make();
    EXPECT_EQ(p->homeProgress(), k.progress);
    EXPECT_EQ(home.calls, k.calls);
    EXPECT_NE(p->fireworkViewKey, p->panelKey);
    home.calls.clear();
    vs.frame();
    EXPECT_EQ(home.calls, std::vector<std::string>{"flush"});
    EXPECT_FALSE(ctl().state().firstMark);
    vs.advance(3000);
    p->dispose();
  }
}

TEST_F(HomePage, PendingShortcutRunsAfterTheFirstFrame) {
  c.read(pendingHomeShortcutProvider)->replace(std::string("connect"));
  auto p = make();
  EXPECT_TRUE(home.shortcuts.empty());
  vs.frame();
  EXPECT_EQ(home.shortcuts, std::vector<std::string>{"connect"});
  // A change to none does nothing; a new value runs after the next frame.
  c.read(pendingHomeShortcutProvider)->replace(std::nullopt);
  vs.frame();
  EXPECT_EQ(home.shortcuts.size(), 1u);
  c.read(pendingHomeShortcutProvider)->replace(std::string("app:x.y"));
  home.isMounted = false;
  vs.frame();
  EXPECT_EQ(home.shortcuts.size(), 1u);  // page gone
  home.isMounted = true;
  c.read(pendingHomeShortcutProvider)->replace(std::string("safe"));
  vs.frame();
  EXPECT_EQ(home.shortcuts.back(), "safe");
}

TEST_F(HomePage, FirstHomeAnimationDueness) {
  struct Case {
    const char* name;
    std::function<void(FakeHome&, HomePageState&)> setup;
    bool due;
  };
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
    home = FakeHome{};
    auto p = make();
    k.setup(home, *p);
    EXPECT_EQ(p->isFirstHomeAnimationDue(), k.due);
    p->dispose();
  }
}

TEST_F(HomePage, RouterChangesScheduleTheOnboardingCheck) {
  auto p = make();
  home.location = "/settings";
  home.routerListener();
  EXPECT_TRUE(p->firstHomeAnimationCancelled());
  EXPECT_EQ(home.onboarding, std::vector<bool>{true});
  p->onAppCatalogStatusChanged();
  p->onAppLibraryOnboardingCheckChanged();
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
  vs.advance(600);
  EXPECT_EQ(panel.raises, std::vector<double>{0.6});
  vs.advance(600);
  ASSERT_EQ(panel.anims.size(), 1u);
  EXPECT_EQ(panel.anims[0].size, 0.3);  // middle size
  EXPECT_EQ(panel.anims[0].ms, 300);
  EXPECT_EQ(panel.anims[0].curve, kPanelCurve);
  EXPECT_FALSE(p->firstHomeAnimationDone());
  panel.pending[0]();
  EXPECT_EQ(home.unfocused, 1);
  EXPECT_TRUE(p->firstHomeAnimationDone());
  EXPECT_EQ(home.onboarding, std::vector<bool>{true});
}

TEST_F(HomePage, FirstHomeAnimationVariants) {
  struct Case {
    const char* name;
    bool collapsed, dragging, needFirst, panelBuilt, throws, cancel;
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
    ctl().setPanelDragging(k.dragging);
    auto p = make();
    if (k.cancel) p->cancelFirstHomeAnimation();
    home.throwInPanel = k.throws;
    vs.frame();
    home.throwInPanel = false;
    if (k.doneAtMs > 0) {
      vs.advance(k.doneAtMs - 1);
      EXPECT_FALSE(p->firstHomeAnimationDone());
      vs.advance(1);
    }
    for (auto& f : panel.pending) f();  // the panel's resize ends
    EXPECT_TRUE(p->firstHomeAnimationDone());
    EXPECT_EQ(panel.raises.size(), k.raises);
    EXPECT_EQ(panel.anims.size(), k.anims);
    if (k.collapsed && !panel.anims.empty()) {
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
  vs.advance(2999);
  EXPECT_EQ(panel.anims.size(), 1u);
  EXPECT_FALSE(p->firstHomeAnimationDone());
  vs.advance(1);
  EXPECT_TRUE(p->firstHomeAnimationDone());
  // The resize ending later does not run the done step again.
  panel.pending[0]();
  EXPECT_EQ(home.onboarding.size(), 1u);
}

TEST_F(HomePage, ConnectDispatch) {
  auto p = make();
  // Variant A runs the registered body action.
  home.variant = "A";
  int body = 0;
  p->runForHomeVariant();
  p->bodyConnectAction = [&] { ++body; };
  p->runForHomeVariant();
  EXPECT_EQ(body, 1);
  // Variant B taps the button when built.
  home.variant = "B";
  home.button = &button;
  p->runForHomeVariant();
  EXPECT_EQ(button.clicks, 1);
  // Two connects while the button is missing give one retry, which clicks after one frame.
  home.button = nullptr;
  p->tapConnectButton();
  p->tapConnectButton();
  EXPECT_TRUE(p->connectRetryPending());
  home.button = &button;
  vs.frame();
  EXPECT_FALSE(p->connectRetryPending());
  EXPECT_EQ(button.clicks, 2);
  // Built only on the second frame: still clicks.
  home.button = nullptr;
  p->tapConnectButton();
  vs.frame();
  home.button = &button;
  vs.frame();
  EXPECT_EQ(button.clicks, 3);
  // Still missing two frames later: dropped.
  home.button = nullptr;
  p->tapConnectButton();
  vs.frame();
  vs.frame();
  home.button = &button;
  vs.frame();
  EXPECT_EQ(button.clicks, 3);
  EXPECT_EQ(vs.pendingFrameWork(), 0u);
}

TEST_F(HomePage, ControllerCountersDriveThePage) {
  home.button = &button;
  home.panelView = &panel;
  auto p = make();
  ctl().requestConnect("us");
  EXPECT_EQ(button.clicks, 1);
  ctl().requestSearch();
  EXPECT_EQ(home.searchFocus, 1);
  // The toggle connects when disconnected and disconnects otherwise.
  ctl().toggleConnection();
  EXPECT_EQ(button.clicks, 2);
  deps->connection->replace(ConnectStatus::connecting);
  ctl().toggleConnection();
  EXPECT_EQ(home.disconnects, 1);
  // Rest request: only when the panel stands above its resting size.
  panel.cur = 0.3;
  ctl().requestRest();
  EXPECT_TRUE(panel.anims.empty());
  panel.cur = 0.3 + 0.0005;  // within 0.001 of the rest: not raised
  ctl().requestRest();
  EXPECT_TRUE(panel.anims.empty());
  panel.cur = 0.3 + 0.005;  // raised, if only a little
  ctl().requestRest();
  ASSERT_EQ(panel.anims.size(), 1u);
  panel.anims.clear();
  panel.cur = 0.8;
  ctl().requestRest();
  ASSERT_EQ(panel.anims.size(), 1u);
  EXPECT_EQ(panel.anims.back().size, 0.3);
  ctl().requestOpen();
  EXPECT_EQ(panel.anims.back().size, 0.3);
  EXPECT_EQ(panel.anims.size(), 2u);
  // Other replacements do nothing.
  ctl().bumpRevision();
  EXPECT_EQ(button.clicks, 2);
}

TEST_F(HomePage, ConnectFailedAndSettleSteps) {
  struct Case {
    bool showNotice;
    bool trayThrows;
  };
  for (const Case& k : {Case{true, false}, Case{false, true}}) {
    home = FakeHome{};
    home.trayThrows = k.trayThrows;
    deps->connection->replace(ConnectStatus::connected);
    auto p = make();
    ctl().setBusy(true);
    const auto rev = ctl().state().revision;
    home.calls.clear();
    p->onConnectFailed(k.showNotice);
    EXPECT_EQ(home.vibrations, 1);
    EXPECT_FALSE(ctl().state().busy);
    EXPECT_EQ(p->homeProgress(), 0.0);
    EXPECT_EQ(home.calls, (std::vector<std::string>{"stopTray", "syncRules"}));
    EXPECT_EQ(ctl().state().revision, rev + 1);
    if (k.showNotice)
      EXPECT_EQ(home.toasts, std::vector<std::string>{"T:notice_connection_failed_message"});
    else
      EXPECT_TRUE(home.toasts.empty());
    p->markConnecting();
    EXPECT_EQ(p->homeProgress(), 0.2);
    EXPECT_EQ(ctl().state().revision, rev + 2);
    // The progress changes only while the page is shown.
    home.isMounted = false;
    p->settleAfterConnect();
    EXPECT_EQ(p->homeProgress(), 0.2);
    p->dispose();
  }
}

TEST_F(HomePage, LoginNeedsThePage) {
  auto p = make();
  home.isMounted = false;
  p->goToLogin();
  EXPECT_EQ(std::count(home.calls.begin(), home.calls.end(), "go /login"), 0);
  home.isMounted = true;
  p->goToLogin();
  EXPECT_EQ(home.calls.back(), "go /login");
  bool closed = false;
  p->showAdaptiveSheetWith(AppEntry{"x"}, [&] { closed = true; });
  EXPECT_TRUE(closed);
  EXPECT_EQ(p->connectionStatusOf(), ConnectStatus::disconnected);
  p->onOnboardingSheetOpened();
  EXPECT_TRUE(p->onboardingSheetOpen());
  p->onOnboardingSheetClosed();
  EXPECT_FALSE(p->onboardingSheetOpen());
}

TEST_F(HomePage, PagesLeaveNoWatchersBehind) {
  auto& tick = *c.read(appResumedTickProvider);
  auto& shortcut = *c.read(pendingHomeShortcutProvider);
  const auto tickBefore = tick.watcherCount(), shortcutBefore = shortcut.watcherCount(),
             controllerBefore = ctl().watcherCount();
  for (int i = 0; i < 3; ++i) {
    auto p = make();
    EXPECT_GT(ctl().watcherCount(), controllerBefore);
    if (i == 1) {
      p->dispose();  // disposal ends the watches before the state goes
      EXPECT_EQ(ctl().watcherCount(), controllerBefore);
    }
  }
  EXPECT_EQ(tick.watcherCount(), tickBefore);
  EXPECT_EQ(shortcut.watcherCount(), shortcutBefore);
  EXPECT_EQ(ctl().watcherCount(), controllerBefore);
}

}  // namespace
}  // namespace tavo::ui::home
