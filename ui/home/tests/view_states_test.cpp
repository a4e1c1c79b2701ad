#include "ui/home/view_states.hpp"

#include <gtest/gtest.h>

#include <set>

#include "ui/shell/logger.hpp"

namespace tavo::ui::home {
namespace {

TEST(ViewStates, TableIsWellFormed) {
  std::set<std::string> names;
  for (const auto& v : initialViewStates()) {
    EXPECT_TRUE(names.insert(v.view).second) << "duplicate view " << v.view;
    std::set<std::string> fields;
    for (const auto& f : v.fields)
      EXPECT_TRUE(fields.insert(f.name).second) << v.view << " duplicate field " << f.name;
    // Every view can be created.
    EXPECT_NO_THROW(createViewState(v.view, {}));
  }
  EXPECT_THROW(createViewState("NoSuchView", {}), std::out_of_range);
}

TEST(ViewStates, CreatedValues) {
  struct Case {
    const char* view;
    const char* field;
    nlohmann::ordered_json value;
  };
  const std::vector<Case> cases = {
      {"television settings page", "selectedItem", "_TvSettingsItem.account"},
      {"LogViewPage", "displayMode", "_LogDisplayMode.wrapped"},
      {"DebugToolsPage", "wrap", true},
      {"DebugToolsPage", "outputLines", nlohmann::ordered_json::array()},
      {"AboutPage", "tapCount", 0},
      {"AboutPage", "time", 1234},
      {"SplashPage", "minimumDuration", 800},
      {"SplashPage", "networkPermissionAwaited", false},
      {"HomePanel", "maxSize", 0.975},
      {"HomePanel", "flag5", false},
      {"FireworksView controller", "idleCountdown", 20},
      {"LogLineList", "lastIndex", -1},
      {"SettingsTabPage", "location", "/setting"},
      {"TvRegionListPage", "filter", "_TvLocationFilter.all"},
      {"television sign-in page", "method", "LoginType.googleplay"},
      {"television sign-in scanner page", "lastScanMs", 0},
      {"quick-application shortcuts", "pull", {{"distance", 0.0}, {"flag", false}}},
      {"catalogue application preview", "flag1", true},
      {"AcknowledgementItemPage", "loading", true},
      {"home invitation card", "currentTime", 1234},
      {"HomePage", "homeProgress", 0.0},
  };
  ViewStateContext ctx;
  ctx.nowMs = 1234;
  for (const auto& k : cases) {
    auto st = createViewState(k.view, ctx);
    ASSERT_TRUE(st.values.contains(k.field)) << k.view << "." << k.field;
    EXPECT_EQ(st.values[k.field], k.value) << k.view << "." << k.field;
  }
  EXPECT_TRUE(createViewState("ConnectButton", ctx).values.empty());
}

TEST(ViewStates, TelevisionSettingsFocusNodes) {
  auto st = createViewState("television settings page", {});
  const std::vector<std::string> order = {"account", "homeDisplay", "appsServices", "socks5", "mesh",
                                          "language", "invite", "help", "about", "debug"};
  for (const auto& item : order) {
    auto n = st.focusNodes.at("item." + item);
    EXPECT_EQ(n->debugLabel, "tv-settings-" + item);
    EXPECT_TRUE(n->canRequestFocus);
  }
  for (const char* k : {"listNode", "detailNode"}) {
    auto n = st.focusNodes.at(k);
    EXPECT_FALSE(n->canRequestFocus);
    EXPECT_TRUE(n->skipTraversal);
    FocusManager fm;
    n->attach(&fm);
    EXPECT_FALSE(n->requestFocus());  // never takes the focus itself
  }
  EXPECT_EQ(st.focusNodes.at("topBarSafe")->debugLabel, "tv-top-safe");
  EXPECT_EQ(createViewState("TvDeleteAccountPage", {}).focusNodes.at("inputFocusNode")->debugLabel,
            "tv-delete-primary");
}

TEST(ViewStates, InputsReadAtCreation) {
  struct Case {
    ConnectStatus status;
    const char* switcher;
    double progress;
  };
  for (const Case& k : {Case{ConnectStatus::connecting, "SwitcherStatus.loading", 0.0},
                        Case{ConnectStatus::connected, "SwitcherStatus.on", 0.2},
                        Case{ConnectStatus::disconnected, "SwitcherStatus.off", 0.0}}) {
    ViewStateContext ctx;
    ctx.inputStatus = k.status;
    EXPECT_EQ(createViewState("power switch", ctx).values["status"], k.switcher);
    EXPECT_EQ(createViewState("HomePage", ctx).values["homeProgress"], k.progress);
  }
  ViewStateContext ctx;
  EXPECT_EQ(createViewState("data-collection toggle", ctx).values["linkText"], "");
  ctx.dataCollectionLink = "data_c011ecti0n_0ff";
  EXPECT_EQ(createViewState("data-collection toggle", ctx).values["linkText"], "data_c011ecti0n_0ff");
}

TEST(ViewStates, HandlesAreNewEachTime) {
  auto a = createViewState("HomePage", {});
  auto b = createViewState("HomePage", {});
  EXPECT_NE(a.values["panelKey"], b.values["panelKey"]);
  EXPECT_NE(a.values["panelKey"], a.values["connectButtonKey"]);
  auto c = createViewState("search text field", {});
  auto d = createViewState("search text field", {});
  EXPECT_NE(c.focusNodes.at("focusNode"), d.focusNodes.at("focusNode"));
}

struct ProbeToken : ::testing::Test {
  std::vector<std::string> errors;
  void SetUp() override {
    appLogger().resetForTests();
    appLogger().setThreshold(0);
    appLogger().addListener([this](const AppLogRecord& r) {
      if (r.message == "[main] runZonedGuarded") errors.push_back(r.error);
    });
  }
  void TearDown() override { appLogger().resetForTests(); }
};

TEST_F(ProbeToken, CallbackOnCancelledTokenRunsAtOnceAndErrorsAreLogged) {
  ProbeCancelToken t;
  t.cancel();
  bool ran = false;
  t.onCancel([&](std::function<void()> done) {
    ran = true;
    done();
  });
  EXPECT_TRUE(ran);
  EXPECT_NO_THROW(t.onCancel([](std::function<void()>) { throw std::runtime_error("boom"); }));
  EXPECT_EQ(errors, std::vector<std::string>{"boom"});
}

TEST_F(ProbeToken, CancelRunsInOrderEachAwaitedOnce) {
  ProbeCancelToken t;
  std::vector<int> order;
  std::function<void()> firstDone;
  t.onCancel([&](std::function<void()> done) {
    order.push_back(1);
    firstDone = done;  // finishes later
  });
  t.onCancel([&](std::function<void()>) {
    order.push_back(2);
    throw std::runtime_error("second failed");
  });
  t.onCancel([&](std::function<void()> done) {
    order.push_back(3);
    done();
  });
  bool finished = false;
  cancelProbeToken(t, [&] { finished = true; });
  EXPECT_TRUE(t.cancelled());
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(finished);
  firstDone();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(finished);
  EXPECT_EQ(errors, std::vector<std::string>{"second failed"});
  // Cancelling again runs nothing.
  bool again = false;
  t.cancel([&] { again = true; });
  EXPECT_EQ(order.size(), 3u);
  EXPECT_TRUE(again);
}

TEST(ProbeStage, ReaderAndFinish) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> reads;
    std::string report;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no read, empty report", {}, "", "start"},
      {"read then empty report keeps it", {std::string("tls")}, "", "tls"},
      {"absent read keeps the previous", {std::string("dns"), std::nullopt}, "", "dns"},
      {"report replaces", {std::string("tls")}, "done", "done"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ProbeStageHolder h;
    std::size_t i = 0;
    int calls = 0;
    h.setStageReader([&]() -> std::optional<std::string> {
      ++calls;
      return i < k.reads.size() ? k.reads[i++] : std::nullopt;
    });
    for (std::size_t r = 0; r < k.reads.size(); ++r) h.readProbeStage();
    h.finishStage(k.report);
    const int before = calls;
    EXPECT_EQ(h.readProbeStage(), k.expected);
    EXPECT_EQ(calls, before);  // never read through the reader after the report
    EXPECT_FALSE(h.hasReader());
  }
}

}  // namespace
}  // namespace tavo::ui::home
