/*
 * Covers the event bus and the stores that hold VPN, preference and account state, together with
 * the network lock switch. State enters through setters or through parts applied to the snapshot
 * store, and derived stores such as the top tip and the onboarding check follow their sources and
 * announce changed results. Time and deferred work are under the test's control: a manual timer
 * replaces the clock, and the bus hands its flush to a list that the test runs by hand. Expected
 * values are mostly whole sequences, so an extra notification fails a test just as a missing one
 * does.
 */
#include "ui/shell/stores.hpp"
#include "ui/shell/shell_stores.hpp"
#include "ui/shell/vpn_stores.hpp"

#include <gtest/gtest.h>

#include "ui/shell/tests/test_support.hpp"

using namespace tavo::ui;

namespace {
using tavo::ui::testing::MemPlatform;
using tavo::ui::testing::readLocaleAsset;
// A clock that moves only when told to. It has one slot: a second start replaces the pending
// callback, and a due of -1 means that nothing is pending.
struct ManualTimer : StoreTimer {
  std::int64_t now = 0, due = -1;
  std::function<void()> fire;
  void start(std::int64_t delayMs, std::function<void()> f) override {
    due = now + delayMs;
    fire = std::move(f);
  }
  void cancel() override {
    due = -1;
    fire = nullptr;
  }
  void advance(std::int64_t ms) {
    now += ms;
    if (due >= 0 && now >= due) {
      // The callback is moved out and the slot cleared before the call, so a callback that starts
      // the timer again keeps its new entry. The due time is tested once per advance, so such an
      // entry waits for the next advance even if that step was long.
      auto f = std::move(fire);
      due = -1;
      fire = nullptr;
      if (f) f();
    }
  }
};

// The number in the key lets a test read the delivery order straight from the keys.
UiNotice notice(int i) {
  UiNotice n;
  n.key = "k" + std::to_string(i);
  return n;
}
}  // namespace

TEST(UiEventBus, QueuesUntilAListenerThenFlushesTheLatest64InOrder) {
  std::vector<std::function<void()>> later;
  // Stands in for a deferred queue: the bus's tasks pile up here until the test calls them.
  UiEventBus bus([&](std::function<void()> f) { later.push_back(std::move(f)); });
  // A post without a listener returns false even though the notice is queued. After 70 posts with
  // room for 64, k0 to k5 are gone and k6 to k69 remain.
  for (int i = 0; i < 70; ++i) EXPECT_FALSE(bus.postUiEvent(notice(i)));
  EXPECT_FALSE(bus.postUiEvent(notice(99), false));  // not queued
  EXPECT_EQ(bus.pendingCount(), 64u);
  std::vector<std::string> got;
  bus.listen([&](const UiEvent& e) { got.push_back(std::get<UiNotice>(e).key); });
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(got.empty());  // the flush runs later
  // With a listener present the post returns true, although delivery still waits for the flush.
  // Delivering k70 at once would put it ahead of older notices; queuing it drops k6, so the flush
  // gives k7 to k70.
  EXPECT_TRUE(bus.postUiEvent(notice(70)));  // behind the pending ones, pushing out the oldest
  later[0]();
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), "k7");
  EXPECT_EQ(got[62], "k69");
  EXPECT_EQ(got.back(), "k70");
  EXPECT_FALSE(bus.flushScheduled());
  EXPECT_TRUE(bus.postUiEvent(notice(71)));  // delivered at once now
  EXPECT_EQ(got.back(), "k71");
  bus.dispose();
  EXPECT_FALSE(bus.postUiEvent(notice(72)));
  EXPECT_EQ(bus.pendingCount(), 0u);
}

TEST(UiEventBus, FlushStopsWhenTheListenerGoesAndAfterDisposal) {
  std::vector<std::function<void()>> later;
  // Held by pointer so that the bus can be destroyed while its flush is still in the list.
  auto bus = std::make_unique<UiEventBus>([&](std::function<void()> f) { later.push_back(std::move(f)); });
  for (int i = 0; i < 3; ++i) bus->postUiEvent(notice(i));
  int got = 0;
  bus->listen([&](const UiEvent&) {
    // The listener removes itself in the middle of the flush. The loop has to notice this after
    // each event and keep the third notice for whoever listens next.
    if (++got == 2) bus->unlisten();
  });
  later.at(0)();
  EXPECT_EQ(got, 2);
  EXPECT_EQ(bus->pendingCount(), 1u);
  // A notice is still pending, so listening again schedules a second flush, which is later.at(1).
  bus->listen([&](const UiEvent&) { ++got; });
  bus.reset();  // the scheduled flush finds the bus gone
  later.at(1)();
  EXPECT_EQ(got, 2);
}

// The tip follows the connect part's top-tip counter (a part whose counter did not move leaves
// it alone) and turns ready ten seconds after the last "on".
TEST(TopTipStore, FollowsTheConnectCounterAndTurnsReadyTenSecondsAfterTheLastOn) {
  ManualTimer timer;
  VpnSnapshotStore snapshot;
  TopTipStore tip(timer, snapshot);
  std::vector<TopTipStatus> seen;
  tip.watch([&](const TopTipStatus& s) { seen.push_back(s); });
  auto connect = [&](ConnectStatus status, std::int64_t counter) {
    VpnConnectPart p;
    p.status = status;
    p.topTipCounter = counter;
    snapshot.applyStatePart(p);
  };
  connect(ConnectStatus::connected, 0);  // the counter did not move
  EXPECT_EQ(tip.state(), TopTipStatus::off);
  connect(ConnectStatus::connected, 1);
  EXPECT_EQ(tip.state(), TopTipStatus::on);
  timer.advance(6000);
  // The first "on" at 0 s would be due at 10 s. Setting it again at 6 s moves that to 16 s, so the
  // tip is still on at 12 s and turns ready at 16 s.
  tip.set(TopTipStatus::on);  // restarts the 10 s
  timer.advance(6000);
  EXPECT_EQ(tip.state(), TopTipStatus::on);
  timer.advance(4000);
  EXPECT_EQ(tip.state(), TopTipStatus::ready);
  connect(ConnectStatus::connecting, 2);
  EXPECT_EQ(tip.state(), TopTipStatus::off);
  tip.set(TopTipStatus::on);
  tip.set(TopTipStatus::off);  // cancels the timer
  timer.advance(20000);
  EXPECT_EQ(tip.state(), TopTipStatus::off);
  // The repeated "on" is missing from this list: it restarts the timer, but the state did not
  // change and watchers are not told.
  EXPECT_EQ(seen, (std::vector<TopTipStatus>{TopTipStatus::on, TopTipStatus::ready, TopTipStatus::off,
                                             TopTipStatus::on, TopTipStatus::off}));
}

TEST(VpnSettingsStore, ReadsKeysAndWritesOnlyChanges) {
  auto platform = std::make_shared<MemPlatform>();
  // The starting values go to the KeyValueStore and not to the platform, so platform->items holds
  // nothing but what the setters wrote.
  PrefMap snap{{"com.tavo.cc/currentIp", std::string("1.2.3.4")}, {"com.tavo.cc/socks5Enabled", true}};
  KeyValueStore kv(snap, platform, std::make_shared<MemorySecureStore>());
  VpnSettingsStore s(kv);
  EXPECT_EQ(s.state().currentIp, "1.2.3.4");
  EXPECT_TRUE(s.state().socks5Enabled);
  // This key is absent from the snapshot, so the value comes from the store's default, which is
  // true.
  EXPECT_TRUE(s.state().isFirstConnectVpn);
  EXPECT_FALSE(s.setCurrentIp("1.2.3.4"));
  EXPECT_FALSE(s.setSocks5Enabled(true));
  EXPECT_TRUE(platform->items.empty());
  EXPECT_TRUE(s.setNetworkLockChecked(true));
  EXPECT_TRUE(s.setCurrentRegionName("Tokyo"));
  EXPECT_EQ(platform->items.size(), 2u);
  EXPECT_EQ(kv.read<bool>("com.tavo.cc/networkLockChecked"), true);
  EXPECT_EQ(kv.read<std::string>("com.tavo.cc/currentRegionName"), "Tokyo");
}

TEST(UiPrefsStore, UserIdListsReadAndRemove) {
  auto platform = std::make_shared<MemPlatform>();
  PrefMap snap{{"com.tavo.cc/haveClosedSmartModeTipUserIdList", StringList{"12", "x", "-3", "7"}},
               {"com.tavo.cc/appLibraryOnboardingUserIdList", StringList{"5", "9", "11"}}};
  KeyValueStore kv(snap, platform, std::make_shared<MemorySecureStore>());
  UiPrefsStore ui(kv);
  // Entries that are not positive numbers are dropped on reading: "x" and "-3" disappear, while 12
  // and 7 keep their order.
  EXPECT_EQ(ui.state().haveClosedSmartModeTipUserIdList, (std::vector<std::int64_t>{12, 7}));
  EXPECT_FALSE(ui.removeAppLibraryOnboardingUserId(4));
  EXPECT_TRUE(ui.removeAppLibraryOnboardingUserId(9));
  EXPECT_EQ(ui.state().appLibraryOnboardingUserIdList, (std::vector<std::int64_t>{5, 11}));
  EXPECT_EQ(kv.read<StringList>("com.tavo.cc/appLibraryOnboardingUserIdList"), (StringList{"5", "11"}));
  // One key was written, the onboarding list. Reading the other list left its unusable entries in
  // the preferences.
  EXPECT_EQ(platform->items.size(), 1u);
}

// Anything but none needs a non-zero user, the feature switched on, the user's id in the list and
// an application list that belongs to the same user. Then an empty application list gives due, and
// one that already has entries gives stale. The first four rows break one condition each; user 0
// gives none even when 0 is in the list.
TEST(AppLibraryOnboardingCheck, Table) {
  struct Case {
    std::int64_t user;
    bool feature;
    std::vector<std::int64_t> ids;
    std::int64_t settingsUser;
    bool empty;
    AppLibraryOnboardingCheck want;
  } cases[] = {
      {0, true, {0}, 0, true, AppLibraryOnboardingCheck::none},
      {5, false, {5}, 5, true, AppLibraryOnboardingCheck::none},
      {5, true, {4}, 5, true, AppLibraryOnboardingCheck::none},
      {5, true, {5}, 6, true, AppLibraryOnboardingCheck::none},
      {5, true, {5}, 5, true, AppLibraryOnboardingCheck::due},
      {5, true, {1, 5}, 5, false, AppLibraryOnboardingCheck::stale},
  };
  for (const auto& c : cases)
    EXPECT_EQ(appLibraryOnboardingCheck(c.user, c.feature, c.ids, c.settingsUser, c.empty), c.want) << c.user;
}

// The check as a store over the real stores: each input reaches it, and its watchers hear only
// of changed results (the core's parts arrive far more often than the result changes).
TEST(AppLibraryOnboardingCheck, StoreFollowsItsInputsAndNotifiesOnChange) {
  auto platform = std::make_shared<MemPlatform>();
  PrefMap snap{{"com.tavo.cc/appLibraryOnboardingUserIdList", StringList{"5"}}};
  KeyValueStore kv(snap, platform, std::make_shared<MemorySecureStore>());
  AuthStore auth(kv);
  UiPrefsStore ui(kv);
  VpnSnapshotStore vpn;
  AppLibraryOnboardingCheckStore check(auth, ui, vpn);
  std::vector<AppLibraryOnboardingCheck> heard;
  auto sub = check.subscribe([&](AppLibraryOnboardingCheck v) { heard.push_back(v); });
  EXPECT_EQ(check.state(), AppLibraryOnboardingCheck::none);

  auth.setUserId(5);
  EXPECT_TRUE(auth.setAuthToken("t"));
  EXPECT_EQ(check.state(), AppLibraryOnboardingCheck::none);  // the application list is nobody's yet
  VpnViewPart view;
  // Until this part arrives the list's owner differs from the signed-in user, which keeps the
  // result at none.
  view.viewCounter = 5;  // the user the core's application list belongs to
  vpn.applyStatePart(view);
  EXPECT_EQ(check.state(), AppLibraryOnboardingCheck::due);
  vpn.applyStatePart(view);  // the same part again
  VpnCatalogPart catalog;
  catalog.apps.push_back(VpnApp{});
  vpn.applyStatePart(catalog);
  EXPECT_EQ(check.state(), AppLibraryOnboardingCheck::stale);
  vpn.applyStatePart(catalog);
  EXPECT_TRUE(ui.removeAppLibraryOnboardingUserId(5));
  EXPECT_EQ(check.state(), AppLibraryOnboardingCheck::none);
  // The result returns to stale here, as the apps part still holds an entry; the sequence at the
  // end confirms it.
  EXPECT_TRUE(ui.addAppLibraryOnboardingUser(5));
  RoutingFeaturesPart routing;
  routing.effective.apps = false;
  vpn.applyStatePart(routing);
  EXPECT_EQ(check.state(), AppLibraryOnboardingCheck::none);
  routing.effective.apps = true;
  vpn.applyStatePart(routing);
  EXPECT_TRUE(auth.setAuthToken(""));  // signed out
  EXPECT_EQ(check.state(), AppLibraryOnboardingCheck::none);
  // Seven changes in all. The two repeated parts add nothing, and each return to stale comes from
  // restoring the one input that had been taken away.
  EXPECT_EQ(heard, (std::vector<AppLibraryOnboardingCheck>{
                       AppLibraryOnboardingCheck::due, AppLibraryOnboardingCheck::stale, AppLibraryOnboardingCheck::none,
                       AppLibraryOnboardingCheck::stale, AppLibraryOnboardingCheck::none,
                       AppLibraryOnboardingCheck::stale, AppLibraryOnboardingCheck::none}));
}

// Signing in is needed to turn the lock on, but not to turn it off. A refused sign-in ends the
// switch with no steps and no error. Otherwise the host is read back after the set, and the stored
// switch takes the value that was read, not the one requested.
TEST(NetworkLockSwitch, SignInFirstThenSetAndReadBack) {
  struct Case {
    bool value, signedIn;
    std::optional<std::string> setError;
    std::optional<bool> readBack;
    std::vector<std::string> want;
    bool failed;
  } cases[] = {
      {true, false, {}, true, {}, false},
      {true, true, {}, true, {"loading:1", "set:1", "read", "checked:1", "loading:0"}, false},
      {false, false, {}, false, {"loading:1", "set:0", "read", "checked:0", "loading:0"}, false},
      // A refused set still reads the host back: the switch shows the host's real state.
      {true, true, std::string("denied"), false, {"loading:1", "set:1", "read", "checked:0", "loading:0"}, true},
      {false, true, std::string("denied"), true, {"loading:1", "set:0", "read", "checked:1", "loading:0"}, true},
      // A host that cannot say counts as off.
      {true, true, {}, std::nullopt, {"loading:1", "set:1", "read", "checked:0", "loading:0"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    NetworkLockDeps d{
        .requireSignedIn = [&] { return c.signedIn; },
        .showLoading = [&](bool on) { seen.push_back(std::string("loading:") + (on ? "1" : "0")); },
        .setNetworkLock =
            [&](bool v, std::function<void(std::optional<std::string>)> done) {
              seen.push_back(std::string("set:") + (v ? "1" : "0"));
              // The fakes answer at once, so the whole sequence has finished when
              // switchNetworkLock returns.
              done(c.setError);
            },
        .isNetworkLock =
            [&](std::function<void(std::optional<bool>, std::string)> done) {
              seen.push_back("read");
              done(c.readBack, "");
            },
        .setNetworkLockChecked = [&](bool v) { seen.push_back(std::string("checked:") + (v ? "1" : "0")); },
    };
    // Starts with a text so that a row expecting no error fails if the completion callback is not
    // called.
    std::optional<std::string> result = std::string("not called");
    switchNetworkLock(d, c.value, [&](std::optional<std::string> e) { result = std::move(e); });
    EXPECT_EQ(seen, c.want) << c.value << c.signedIn;
    // The table fixes whether an error is reported, not its wording. An unreadable host counts as
    // a failure even when the set itself succeeded.
    EXPECT_EQ(result.has_value(), c.failed) << c.value << c.signedIn;
  }
}
