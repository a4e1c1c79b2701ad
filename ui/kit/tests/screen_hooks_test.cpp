/*
 * Exercises the state kept behind several screens without drawing any of them: the power switch,
 * the application catalogue and its tabs, a tree of summed extents, the invitation card's timer
 * and a cache of keyed loads. Actions and loads are handed in as callbacks that count or store
 * what they get, so a test decides when a reply arrives and can change the user or the status
 * before it does. Time moves only when the test advances the virtual clock. Each test builds its
 * own objects, and no state passes between them.
 */
#include "ui/kit/screen_hooks.hpp"

#include <gtest/gtest.h>

#include "ui/kit/tests/kit_test_support.hpp"

namespace tavo::ui::kit {
namespace {

using testing::RecordingScheduler;

// ---- power switch ----

struct SwitchRig {
  int starts = 0, endings = 0, stops = 0, refreshes = 0;
  ConnectStatus runtime = ConnectStatus::disconnected;
  // Completes the latest refresh when the test calls it; it is empty until a refresh has started.
  std::function<void()> finishRefresh;
  // The callbacks hold this rig's address, so a copied or moved rig would still count in the first
  // one.
  PowerSwitchHooks hooks{PowerSwitchHooks::Deps{
      .startPowerSwitch =
          [this] {
            ++starts;
            // The fake moves the status itself, which is where the tables below get
            // loadingBeginning after a start.
            hooks.status = SwitcherStatus::loadingBeginning;
          },
      .playEndingAfterFrame = [this] { ++endings; },
      .stopPending = [this] { ++stops; },
      .runStatusRefresh =
          [this](std::function<void()> done) {
            ++refreshes;
            finishRefresh = std::move(done);
          },
      .runtimeStatus = [this] { return runtime; },
  }};
};

TEST(PowerSwitch, RefreshOnResumeIsSingleFlightAndSkippedWhileConnecting) {
  SwitchRig r;
  r.hooks.refreshOnResume(false);
  EXPECT_EQ(r.refreshes, 0);
  r.hooks.refreshOnResume(true);
  r.hooks.refreshOnResume(true);  // the first one still runs
  EXPECT_EQ(r.refreshes, 1);
  EXPECT_TRUE(r.hooks.refreshRunning());
  // The refresh counts as running until its callback is called; only then may another one start.
  r.finishRefresh();
  EXPECT_FALSE(r.hooks.refreshRunning());
  r.hooks.refreshOnResume(true);
  EXPECT_EQ(r.refreshes, 2);
  r.finishRefresh();

  r.runtime = ConnectStatus::connecting;
  r.hooks.refreshOnResume(true);
  EXPECT_EQ(r.refreshes, 2);
  // Connecting blocks a refresh from either side: first the runtime reported it, now the runtime
  // says connected but the last input says connecting.
  r.runtime = ConnectStatus::connected;
  r.hooks.onInput(ConnectStatus::connecting);
  r.hooks.refreshOnResume(true);
  EXPECT_EQ(r.refreshes, 2);
  // A skipped refresh must not leave the running mark set, or later ones would be held back for
  // good.
  EXPECT_FALSE(r.hooks.refreshRunning());
}

// Connected ends the loading only from loading itself; during the beginning it is just remembered,
// and from off the switch starts first. Connecting acts only on off. Disconnected turns the switch
// off from the states listed.
TEST(PowerSwitch, ReactionTable) {
  using C = ConnectStatus;
  using W = SwitcherStatus;
  // The new connection status, the switch before and after it, whether connectedReached is set,
  // and how many starts and endings were asked for.
  struct Case {
    C s;
    W w;
    W after;
    bool reached;
    int starts, endings;
  };
  const Case cases[] = {
      {C::connected, W::on, W::on, false, 0, 0},
      {C::connected, W::loadingEnding, W::loadingEnding, false, 0, 0},
      {C::connected, W::off, W::loadingBeginning, true, 1, 0},
      {C::connected, W::loadingBeginning, W::loadingBeginning, true, 0, 0},
      {C::connected, W::loading, W::loadingEnding, false, 0, 1},
      {C::connecting, W::off, W::loadingBeginning, false, 1, 0},
      {C::connecting, W::loadingBeginning, W::loadingBeginning, false, 0, 0},
      {C::connecting, W::loading, W::loading, false, 0, 0},
      {C::connecting, W::loadingEnding, W::loadingEnding, false, 0, 0},
      {C::connecting, W::on, W::on, false, 0, 0},
      {C::disconnected, W::on, W::off, false, 0, 0},
      {C::disconnected, W::loading, W::off, false, 0, 0},
      {C::disconnected, W::off, W::off, false, 0, 0},
  };
  for (const auto& c : cases) {
    SwitchRig r;
    r.hooks.status = c.w;
    // Set in advance so that the disconnected rows can see it cleared.
    r.hooks.connectRequested = true;
    // Calls the reaction directly, because onInput passes over a status equal to the last one.
    r.hooks.onConnectStatusChanged(c.s);
    const auto label = valueName(c.s) + "/" + valueName(c.w);
    EXPECT_EQ(r.hooks.status, c.after) << label;
    EXPECT_EQ(r.hooks.connectedReached, c.reached) << label;
    EXPECT_EQ(r.starts, c.starts) << label;
    EXPECT_EQ(r.endings, c.endings) << label;
    if (c.s == C::disconnected) {
      // Pending work is stopped even when the switch was already off.
      EXPECT_EQ(r.stops, 1) << label;
      EXPECT_FALSE(r.hooks.connectRequested) << label;
    }
  }
}

TEST(PowerSwitch, ConnectedDuringBeginningWaitsThenEnds) {
  SwitchRig r;
  r.hooks.onInput(ConnectStatus::connecting);
  EXPECT_EQ(r.hooks.status, SwitcherStatus::loadingBeginning);
  r.hooks.onInput(ConnectStatus::connected);
  EXPECT_TRUE(r.hooks.connectedReached);
  EXPECT_EQ(r.hooks.status, SwitcherStatus::loadingBeginning);  // not skipped
  r.hooks.onInput(ConnectStatus::connected);  // same input: no reaction
  r.hooks.status = SwitcherStatus::loading;    // the beginning animation finished
  // Reaching loading is the point where the remembered connection counts: the status moves on, the
  // mark is cleared and the ending plays once.
  r.hooks.toLoadingEnding();
  EXPECT_EQ(r.hooks.status, SwitcherStatus::loadingEnding);
  EXPECT_FALSE(r.hooks.connectedReached);
  EXPECT_EQ(r.endings, 1);
}

// The ring follows the progress, held within 0 to 1, until the ending begins: 1.7 draws as 1.0 and
// -0.2 as 0.0. For loadingEnding and on it is full whatever the progress.
TEST(PowerSwitch, StatusRing) {
  struct Case { SwitcherStatus w; double progress; double want; };
  const Case cases[] = {
      {SwitcherStatus::off, 0.4, 0.4},          {SwitcherStatus::loadingBeginning, 1.7, 1.0},
      {SwitcherStatus::loading, -0.2, 0.0},     {SwitcherStatus::loadingEnding, 0.1, 1.0},
      {SwitcherStatus::on, 0.0, 1.0},
  };
  for (const auto& c : cases) {
    const auto l = statusRingLook(c.w, c.progress);
    EXPECT_EQ(l.fillOpacity, c.want);
    EXPECT_EQ(l.fill, 0xFF16BD8Cu);
    EXPECT_EQ(l.background, 0xFF272727u);
  }
}

// ---- catalogue store ----

AppCatalogItem catalogApp(const std::string& name) {
  AppCatalogItem i;
  i.name = name;
  i.available = true;
  return i;
}

struct CatalogFixture {
  // One entry per load started, in order. Calling an entry delivers the reply: a list, even an
  // empty one, is a success and nullopt is a failure.
  std::vector<std::function<void(AppCatalogStore::Items)>> loads;
  std::int64_t user = 7;
  int changes = 0;
  // Reads user afresh on each call, so assigning user is enough to play a change of account.
  AppCatalogStore store{[this](auto done) { loads.push_back(std::move(done)); }, [this] { return user; }};
  CatalogFixture() { store.onChanged = [this] { ++changes; }; }
};

TEST(AppCatalogStore, OneLoadPerFlightAndStatuses) {
  CatalogFixture f;
  auto& store = f.store;
  EXPECT_EQ(store.status(), AppCatalogStatus::idle);
  auto a = store.ensureStoreLoaded();
  auto b = store.ensureStoreLoaded();
  EXPECT_EQ(a, b);
  EXPECT_EQ(f.loads.size(), 1u);
  EXPECT_EQ(store.status(), AppCatalogStatus::loading);
  std::optional<AppCatalogStatus> seen;
  a->then([&](AppCatalogStatus s) { seen = s; });
  f.loads[0](std::vector{catalogApp("Mail"), catalogApp("Maps")});
  EXPECT_EQ(seen, AppCatalogStatus::ready);
  EXPECT_EQ(store.items().size(), 2u);
  EXPECT_FALSE(store.loading());

  // A reload shows the previous items while it runs and keeps them when it fails.
  auto c = store.ensureStoreLoaded();
  // A finished flight is not handed out again; only callers that arrive during a load share one.
  EXPECT_NE(c, a);
  EXPECT_EQ(store.status(), AppCatalogStatus::loading);
  EXPECT_EQ(store.items().size(), 2u);
  f.loads[1](std::nullopt);
  EXPECT_EQ(store.status(), AppCatalogStatus::failed);
  EXPECT_EQ(store.items().size(), 2u);
  // Loading, ready, loading and failed make four changes; the check leaves room for further
  // notices.
  EXPECT_GE(f.changes, 4);
}

TEST(AppCatalogStore, AnotherUserResetsTheStoreAndDropsTheLateReply) {
  CatalogFixture f;
  f.store.ensureStoreLoaded();
  f.loads[0](std::vector{catalogApp("Mail")});
  auto late = f.store.ensureStoreLoaded();
  f.user = 8;  // signed in as someone else while the reload runs
  f.store.syncUser();
  EXPECT_EQ(f.store.status(), AppCatalogStatus::idle);
  EXPECT_TRUE(f.store.items().empty());
  EXPECT_FALSE(f.store.loading());
  std::optional<AppCatalogStatus> seen;
  late->then([&](AppCatalogStatus s) { seen = s; });
  f.loads[1](std::vector{catalogApp("Old")});
  // Whoever waits on the abandoned flight still gets an answer, but it is idle and not ready, as
  // the reply was not used.
  EXPECT_EQ(seen, AppCatalogStatus::idle);
  EXPECT_EQ(f.store.status(), AppCatalogStatus::idle);
  EXPECT_TRUE(f.store.items().empty());

  // The next load belongs to the new user; a reply after a change it did not see is dropped too.
  f.store.ensureStoreLoaded();
  // No syncUser this time: the store must compare the user when the reply comes in, not only when
  // it is told of a change.
  f.user = 9;
  f.loads[2](std::vector{catalogApp("Mail")});
  EXPECT_TRUE(f.store.items().empty());
  f.store.ensureStoreLoaded();  // notices the change itself
  EXPECT_EQ(f.loads.size(), 4u);
  // An empty catalogue is a valid result, so the status is ready and not failed.
  f.loads[3](std::vector<AppCatalogItem>{});
  EXPECT_EQ(f.store.status(), AppCatalogStatus::ready);
}

// ---- application library ----

TEST(AppLibrary, TheSelectedCategoryFollowsItsKey) {
  // Index 0 stands for all applications, so the categories start at 1 and index 2 here is music.
  // The key alone decides the match: a changed label such as "G" for "Games" does not matter, and
  // a key that is gone falls back to 0.
  const AppLibraryTabMap three{{"game", "Games"}, {"music", "Music"}, {"video", "Video"}};
  struct Case {
    int index;
    AppLibraryTabMap after;
    int want;
  } cases[] = {
      {2, three, 2},                                        // unchanged
      {2, {{"music", "Music"}, {"game", "Games"}}, 1},      // music moved forward
      {3, {{"new", "New"}, {"game", "G"}, {"music", "M"}, {"video", "V"}}, 4},  // video moved back
      {2, {{"game", "Games"}}, 0},                          // music is gone
      {0, {{"music", "Music"}}, 0},                         // all applications stays
      {1, {}, 0},                                           // no categories left
  };
  for (const auto& c : cases) EXPECT_EQ(appLibraryTabAfter(three, c.index, c.after), c.want) << c.index;
}

// prefix(n) adds the first n extents. search(x) finds the extent that covers offset x, its start
// included and its end not: 9.9 is in the first, 10 in the second. Offsets past the end give the
// last index, and an empty tree gives 0.
TEST(Fenwick, PrefixAndSearch) {
  FenwickTree t;
  t.reset({10, 20, 30, 40});
  EXPECT_EQ(t.total(), 100);
  EXPECT_EQ(t.prefix(2), 30);
  struct Case { double x; std::size_t idx; };
  for (const Case& c : {Case{0, 0}, Case{9.9, 0}, Case{10, 1}, Case{29, 1}, Case{30, 2}, Case{99, 3}, Case{500, 3}})
    EXPECT_EQ(t.search(c.x), c.idx) << c.x;
  // The extents are now 10, 5, 30, 40, so the third one starts at 15.
  t.set(1, 5);
  EXPECT_EQ(t.prefix(2), 15);
  EXPECT_EQ(t.search(15), 2u);
  FenwickTree empty;
  EXPECT_EQ(empty.search(3), 0u);
}

// Starting again with every extent equal gives exactly the sums and searches of a tree built
// from scratch, whatever was set before and whether the sequence grew or shrank.
TEST(Fenwick, UniformRestartEqualsAFreshTree) {
  struct Case { std::size_t before, after; };
  // The sequence grows by one, keeps its size, shrinks, grows from a single entry, grows from
  // nothing and shrinks to nothing.
  for (const Case c : {Case{100, 101}, Case{100, 100}, Case{100, 37}, Case{1, 1'000}, Case{0, 5}, Case{64, 0}}) {
    FenwickTree t;
    t.resetUniform(c.before, 22);
    // Disturbs every third extent with values from 17.5 to 21.5, so anything left over after the
    // restart would show in the sums.
    for (std::size_t i = 0; i < c.before; i += 3) t.set(i, 17.5 + double(i % 5));
    if (c.before) t.set(c.before - 1, 14);
    t.resetUniform(c.after, 22);
    if (c.after) t.set(c.after - 1, 14);
    std::vector<double> fresh(c.after, 22);
    if (c.after) fresh.back() = 14;
    FenwickTree f;
    f.reset(fresh);
    ASSERT_EQ(t.size(), c.after);
    // Runs up to and including c.after, because the prefix of all extents is the total. Whole and
    // half numbers of this size add exactly in doubles, so no tolerance is needed.
    for (std::size_t i = 0; i <= c.after; ++i) ASSERT_EQ(t.prefix(i), f.prefix(i)) << c.before << "->" << c.after << " @" << i;
    for (std::size_t i = 0; i < c.after; ++i) ASSERT_EQ(t.value(i), fresh[i]) << i;
    // The offsets lie just before and on the first boundary, further inside, and far beyond the
    // end.
    for (double x : {0.0, 21.9, 22.0, 500.5, 1e9}) EXPECT_EQ(t.search(x), f.search(x)) << x;
  }
}

// ---- invitation card ----

TEST(InviteCard, ArmsAtMostSixtySeconds) {
  // Milliseconds to the deadline and the delay expected: five minutes are cut to 60,000, ten
  // seconds stay as they are, and a deadline reached or passed arms nothing.
  struct Case { std::int64_t ahead; std::optional<std::int64_t> armed; };
  const Case cases[] = {{5 * 60'000, 60'000}, {10'000, 10'000}, {0, std::nullopt}, {-5, std::nullopt}};
  for (const auto& c : cases) {
    RecordingScheduler clock;
    home::OneShotTimer timer(clock);
    InviteCardTimer card(&clock, &timer, clock.wallMs() + c.ahead, true, [] {});
    EXPECT_EQ(timer.active(), c.armed.has_value()) << c.ahead;
    if (c.armed) EXPECT_EQ(clock.lastDelay, *c.armed) << c.ahead;
  }
}

// The deadline is at 300 s. The timer fires at 60 s, the card is in the background until 90 s and
// rebuilds at once on return, and the last advance ends at 330 s, 30 s past the deadline.
TEST(InviteCard, ForegroundRulesAndExpiry) {
  RecordingScheduler clock;
  home::OneShotTimer timer(clock);
  int rebuilds = 0;
  InviteCardTimer card(&clock, &timer, clock.wallMs() + 5 * 60'000, true, [&] { ++rebuilds; });
  clock.advance(60'000);
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(clock.lastDelay, 60'000);  // re-armed
  card.onLifecycle(false);
  EXPECT_FALSE(timer.active());
  // Time spent in the background brings no rebuild, as the timer was stopped and not just ignored.
  clock.advance(30'000);
  EXPECT_EQ(rebuilds, 1);
  card.onLifecycle(true);
  EXPECT_EQ(rebuilds, 2);
  EXPECT_EQ(clock.lastDelay, 60'000);
  clock.advance(4 * 60'000);
  EXPECT_FALSE(timer.active());  // deadline passed: nothing armed
  EXPECT_LE(card.remainingMs(), 0);

  // A new deadline arms the timer again after the old one ran out.
  card.setDeadline(clock.wallMs() + 10'000);
  EXPECT_EQ(clock.lastDelay, 10'000);
  card.setTickerEnabled(false);
  EXPECT_FALSE(timer.active());
  card.setTickerEnabled(true);
  EXPECT_TRUE(timer.active());
  card.dispose();
  EXPECT_FALSE(timer.active());
}

}  // namespace
}  // namespace tavo::ui::kit

namespace tavo::ui::kit {
namespace {

TEST(KeyedLoadCache, OnePendingLoadPerKeyThenCached) {
  std::vector<std::pair<std::string, std::function<void(std::optional<int>)>>> loads;
  // Keeps the callbacks instead of answering, so both loads stay pending until the test completes
  // them.
  KeyedLoadCache<int> cache([&](const std::string& k, auto done) { loads.emplace_back(k, std::move(done)); });
  auto a = cache.obtain("tg");
  auto b = cache.obtain("tg");
  auto c = cache.obtain("yt");
  EXPECT_EQ(a, b);
  EXPECT_EQ(loads.size(), 2u);
  loads[0].second(7);
  ASSERT_TRUE(a->done());
  EXPECT_EQ(*a->value(), std::optional<int>(7));
  EXPECT_EQ(cache.cached("tg"), 7);
  auto again = cache.obtain("tg");  // cached: complete at once, no new load
  EXPECT_TRUE(again->done());
  EXPECT_EQ(loads.size(), 2u);
  loads[1].second(std::nullopt);  // failure is not cached
  EXPECT_FALSE(cache.cached("yt"));
  // The failed flight is over and left no value behind, so this request starts a third load.
  cache.obtain("yt");
  EXPECT_EQ(loads.size(), 3u);
}

TEST(KeyedLoadCache, TheEntryBeyondTheCapacityEvictsTheOldest) {
  int loads = 0;
  // Answers inside obtain itself, so each entry is cached before the next key is asked for.
  KeyedLoadCache<int> cache([&](const std::string& k, auto done) { ++loads, done(std::stoi(k)); }, 128);
  for (int i = 0; i < 128; ++i) cache.obtain(std::to_string(i));
  EXPECT_EQ(cache.size(), 128u);
  cache.obtain("0");  // a hit does not reorder: eviction follows insertion
  cache.obtain("128");
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_FALSE(cache.cached("0"));
  EXPECT_EQ(cache.cached("1"), 1);
  EXPECT_EQ(cache.cached("128"), 128);
  // Keys 0 to 128 make 129 loads; the repeated "0" was a hit and added none.
  EXPECT_EQ(loads, 129);
  cache.obtain("0");  // evicted: loaded again
  EXPECT_EQ(loads, 130);
  // Bringing "0" back made it the newest entry and pushed out "1", by then the oldest.
  EXPECT_FALSE(cache.cached("1"));
}

}  // namespace
}  // namespace tavo::ui::kit
