/*
 * Drives AnalyticsReporter with virtual time, an in-memory store and a scripted post function, so
 * queueing, sending and retrying run on one thread without waiting. A tracked event joins the
 * queue and the stored list at once; it leaves when the timer fires or a test flushes by hand, and
 * the reply callback then removes it or schedules a retry. The fixture owns what the reporter
 * points to, so the reporter has to be dropped before its store or clock is replaced. Stored lists
 * are passed in as snapshots to play a restart with events left over. The remaining tests check
 * the delay table, the stored text form and the loose parsers without a reporter.
 */
#include "ui/shell/analytics.hpp"

#include <gtest/gtest.h>

#include "ui/shell/app_config.hpp"
#include "ui/shell/tests/test_support.hpp"

#include <deque>

#include "ui/shell/logger.hpp"

namespace tavo::ui {
namespace {
using tavo::ui::testing::MemPlatform;
using tavo::ui::testing::readLocaleAsset;

// Virtual time: the one pending timer fires when the test advances past its deadline.
struct VirtualTime : AnalyticsClock, AnalyticsTimer {
  // Milliseconds. Tests place events in the past by subtracting from this value, so it starts far
  // above zero.
  std::int64_t now = 1'700'000'000'000;
  std::optional<std::int64_t> deadline;
  std::function<void()> fire;
  int starts = 0;
  std::int64_t nowMs() override { return now; }
  // There is one slot: a second start replaces both the deadline and the callback of the first.
  void start(std::int64_t delayMs, std::function<void()> f) override {
    deadline = now + delayMs;
    fire = std::move(f);
    ++starts;
  }
  void cancel() override { deadline.reset(); fire = nullptr; }
  // Fires at most one callback per call, however far time moves. A callback that starts the timer
  // again measures from the new now, so its next run needs another advance.
  void advance(std::int64_t ms) {
    now += ms;
    if (deadline && *deadline <= now) {
      // The callback is moved out and the slot emptied before the call, because a flush may start
      // the timer again from inside f. Clearing afterwards would wipe out that new deadline.
      auto f = std::move(fire);
      deadline.reset();
      fire = nullptr;
      f();
    }
  }
};

// Members are destroyed in reverse order, so rep, declared last, goes first, while the store and
// the virtual time it points to still exist. Keep it last when adding members.
struct AnalyticsQueue : ::testing::Test {
  std::shared_ptr<MemPlatform> platform = std::make_shared<MemPlatform>();
  std::unique_ptr<KeyValueStore> kv;
  VirtualTime vt;
  bool signedIn = true;
  std::vector<AnalyticsPostRequest> sent;
  // Replies given in order; when empty, the reply is HTTP 200 code 0.
  std::deque<AnalyticsPostResult> replies;
  // When set, post keeps the reply callback in held and returns, which leaves the request in
  // flight until the test answers it.
  bool holdReplies = false;
  std::vector<std::function<void(AnalyticsPostResult)>> held;
  std::vector<AppLogRecord> logs;
  std::unique_ptr<AnalyticsReporter> rep;

  void SetUp() override {
    appLogger().resetForTests();
    appLogger().setThreshold(0);
    // The listener captures this fixture, so TearDown resets the logger while the fixture is still
    // alive.
    appLogger().addListener([this](const AppLogRecord& r) { logs.push_back(r); });
    makeReporter(PrefMap{});
  }
  void TearDown() override { appLogger().resetForTests(); }

  // Plays a fresh start of the app on the given stored values. Tests call it again in mid-run to
  // load a prepared event list or to change the channel.
  void makeReporter(PrefMap snapshot, DistributionChannel channel = kBuildDistributionChannel) {
    // The old reporter holds a raw pointer to the store that the next statement replaces, so it
    // has to go first.
    rep.reset();
    kv = std::make_unique<KeyValueStore>(std::move(snapshot), platform,
                                         std::make_shared<MemorySecureStore>());
    AnalyticsDeps d{
        .prefs = kv.get(),
        .signedIn = [this] { return signedIn; },
        .clock = &vt,
        .timer = &vt,
        .post =
            [this](const AnalyticsPostRequest& r, std::function<void(AnalyticsPostResult)> done) {
              // Recorded before the hold check, so sent also counts requests that have had no
              // answer yet.
              sent.push_back(r);
              if (holdReplies) {
                held.push_back(std::move(done));
                return;
              }
              AnalyticsPostResult res{200, 0, "ok", std::nullopt};
              if (!replies.empty()) {
                res = replies.front();
                replies.pop_front();
              }
              // The reply arrives before post returns. With replies not held, a flush therefore
              // runs to its end inside the call that began it.
              done(res);
            },
        .channel = channel,
    };
    rep = std::make_unique<AnalyticsReporter>(std::move(d));
  }
  bool logged(const std::string& prefix, const AppLogLevel& level) const {
    // A search with rfind limited to position 0 matches at the start only, so callers can leave
    // out the changing tail of a message.
    for (const auto& r : logs)
      if (r.level == level && r.message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Reads what a restart would find, as opposed to rep->queue(), which is the list in memory. A
  // missing key reads as an empty list.
  StringList stored() const { return kv->readOr<StringList>(kPendingAnalyseEventsKey, {}); }
};

// Attempts 0 and 1 share the ten-second delay, and the table stops growing at attempt 6: attempt
// 40 still waits 1,800,000 ms, half an hour.
TEST(AnalyticsRetry, DelayTable) {
  const std::pair<std::int64_t, std::int64_t> table[] = {
      {0, 10'000}, {1, 10'000}, {2, 30'000}, {3, 60'000}, {4, 300'000}, {5, 900'000},
      {6, 1'800'000}, {40, 1'800'000}};
  for (auto [attempt, delay] : table) EXPECT_EQ(analyseRetryDelayMs(attempt), delay) << attempt;
}

TEST(AnalyticsStoredForm, RoundTripAndBadEntries) {
  PendingAnalyseEvent e{"x", OrderedJson{{"b", 1}, {"a", 2}}, 5, 6, 2, 0};
  std::string text = encodePendingAnalyseEvent(e);
  // Parameters keep their insertion order, b before a. The last initializer of e has no
  // counterpart in the stored text.
  EXPECT_EQ(text, R"({"name":"x","parameters":{"b":1,"a":2},"created_at":5,"next_retry_at":6,"retry_count":2})");
  auto back = decodePendingAnalyseEvent(text);
  EXPECT_EQ(back.name, "x");
  EXPECT_EQ(back.retryCount, 2);
  // A missing retry count reads as 0 and null parameters as none, so such an entry is still
  // usable. The name and both times are required, as the bad entries below show.
  auto lenient = decodePendingAnalyseEvent(R"({"name":"y","created_at":1,"next_retry_at":2,"parameters":null})");
  EXPECT_EQ(lenient.retryCount, 0);
  EXPECT_FALSE(lenient.parameters);
  for (const char* bad : {"", "[]", "{", R"({"created_at":1,"next_retry_at":2})",
                          R"({"name":"a","created_at":"1","next_retry_at":2})",
                          R"({"name":"a","created_at":1})"})
    EXPECT_THROW(decodePendingAnalyseEvent(bad), std::runtime_error) << bad;
}

// The Windows store build names its store; every other channel, this build's among them,
// reports the system it runs on.
TEST_F(AnalyticsQueue, ClientPlatformFollowsTheChannel) {
  const std::pair<DistributionChannel, const char*> table[] = {
      {kBuildDistributionChannel, "linux"},
      {DistributionChannel::macosDmg, "linux"},
      {DistributionChannel::windowsExe, "linux"},
      {DistributionChannel::windowsStore, "windowsstore"},
  };
  for (auto [channel, want] : table) {
    // A new reporter on an empty snapshot, so the queue indexes start from 0 again for each
    // channel.
    makeReporter(PrefMap{}, channel);
    rep->trackEvent("a");
    ASSERT_EQ(rep->queue().size(), 1u);
    EXPECT_EQ((*rep->queue()[0].parameters)["client_platform"], want) << static_cast<int>(channel);
    rep->trackEvent("b", OrderedJson{{"client_platform", "x"}});
    EXPECT_EQ((*rep->queue()[1].parameters)["client_platform"], "x");  // the caller's value wins
  }
}

TEST_F(AnalyticsQueue, CommonParametersAndSignedOutDrop) {
  // The new-user window includes its far edge: an install exactly kNewUserWindowMs ago still
  // counts as new, and one millisecond more does not. The second write below reaches the same
  // reporter, so the install time is not fixed when the reporter is built.
  kv->write("com.tavo.cc/installTime", vt.now - kNewUserWindowMs);
  rep->trackEvent("a", OrderedJson{{"event_time", 7}});
  ASSERT_EQ(rep->queue().size(), 1u);
  const auto& p = *rep->queue()[0].parameters;
  EXPECT_EQ(p["client_platform"], "linux");
  EXPECT_EQ(p["is_new_user"], true);
  EXPECT_EQ(p["event_time"], 7);  // the caller's value wins
  kv->write("com.tavo.cc/installTime", vt.now - kNewUserWindowMs - 1);
  rep->trackEvent("b");
  EXPECT_EQ((*rep->queue()[1].parameters)["is_new_user"], false);
  EXPECT_EQ(stored().size(), 2u);
  // The session is asked about at each event. An event tracked while signed out is not kept for a
  // later sign-in.
  signedIn = false;
  rep->trackEvent("c");
  EXPECT_EQ(rep->queue().size(), 2u);
}

TEST_F(AnalyticsQueue, FullQueueDropsOldestAndExpiredAreDropped) {
  // The entries are created one millisecond apart, except e500, which lies 6000 ms in the past and
  // is the oldest although it sits mid-list. Adding one event to the full 1000 must drop e500, so
  // age decides and not position.
  StringList list;
  for (int i = 0; i < 1000; ++i)
    list.push_back(encodePendingAnalyseEvent({"e" + std::to_string(i), std::nullopt,
                                              vt.now - 1000 + (i == 500 ? -5000 : i), vt.now + 1'000'000, 0, 0}));
  makeReporter(PrefMap{{kPendingAnalyseEventsKey, list}});
  rep->trackEvent("new");
  ASSERT_EQ(rep->queue().size(), 1000u);
  for (const auto& e : rep->queue()) EXPECT_NE(e.name, "e500");
  EXPECT_TRUE(logged("Drop oldest pending analyse event because queue is full, name=e500, retryCount=0",
                     kLevelWarn));

  // Four entries and one survivor: the first is one millisecond over the age limit, the second is
  // not JSON, the third lacks a name. Only the expired one enters the expired count; the others
  // are logged as invalid.
  list = {encodePendingAnalyseEvent({"old", std::nullopt, vt.now - kAnalyticsMaxAgeMs - 1, 0, 0, 0}),
          "{not json", R"({"created_at":1,"next_retry_at":1})",
          encodePendingAnalyseEvent({"keep", std::nullopt, vt.now, vt.now, 0, 0})};
  logs.clear();
  makeReporter(PrefMap{{kPendingAnalyseEventsKey, list}});
  // Signed out, the flush still cleans the list but sends nothing. Otherwise "keep", which is due
  // now, would have been posted and removed by the default success reply.
  signedIn = false;
  rep->flushPendingAnalyseEvents();
  ASSERT_EQ(rep->queue().size(), 1u);
  EXPECT_EQ(rep->queue()[0].name, "keep");
  EXPECT_TRUE(logged("Drop expired pending analyse events, count=1", kLevelWarn));
  EXPECT_TRUE(logged("Drop invalid pending analyse event: ", kLevelWarn));
  EXPECT_EQ(stored().size(), 1u);  // the cleaned list was written back
}

TEST_F(AnalyticsQueue, SendSuccessFailureAndRetrySchedule) {
  rep->trackEvent("ok");
  vt.advance(kAnalyticsFlushDelayMs);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/analyse/event");
  EXPECT_EQ(sent[0].body["name"], "ok");
  EXPECT_TRUE(rep->queue().empty());
  EXPECT_TRUE(stored().empty());
  // An emptied queue removes the key instead of storing an empty list.
  EXPECT_FALSE(kv->contains(kPendingAnalyseEventsKey));

  // Two different failures under HTTP 200: a non-zero code, then no code at all. The third attempt
  // finds this list used up and gets the default success.
  replies = {{200, 20001, "biz", std::nullopt}, {200, std::nullopt, "", std::nullopt}};
  rep->trackEvent("bad");
  const auto created = vt.now;
  vt.advance(kAnalyticsFlushDelayMs);
  ASSERT_EQ(rep->queue().size(), 1u);
  EXPECT_EQ(rep->queue()[0].retryCount, 1);
  // The delay counts from the failed attempt, not from the event's creation: one failure gives
  // 10,000 ms, the second 30,000 ms.
  EXPECT_EQ(rep->queue()[0].nextRetryAt, vt.now + 10'000);
  EXPECT_TRUE(logged("[AnalyseEventRetry] action=scheduled name=bad retry_count=1", kLevelInfo));
  EXPECT_FALSE(rep->flushing());
  EXPECT_EQ(*vt.deadline, vt.now + 10'000);  // the next flush waits for the retry time
  vt.advance(10'000);                        // second failure: absent code is no success
  EXPECT_EQ(rep->queue()[0].retryCount, 2);
  EXPECT_EQ(rep->queue()[0].nextRetryAt, vt.now + 30'000);
  EXPECT_TRUE(logged("[AnalyseEventRetry] action=failed name=bad retry_count=2", kLevelError));
  vt.advance(30'000);
  EXPECT_TRUE(rep->queue().empty());
  EXPECT_TRUE(logged("[AnalyseEventRetry] action=success name=bad", kLevelInfo));
  EXPECT_EQ(decodePendingAnalyseEvent(encodePendingAnalyseEvent({"bad", {}, created, 0, 0, 0})).createdAt,
            created);
  // A send that throws is a failure like any other.
  rep->trackEvent("t");
  auto post = [](const AnalyticsPostRequest&, std::function<void(AnalyticsPostResult)>) {
    throw std::runtime_error("boom");
  };
  AnalyticsDeps d{kv.get(), [] { return true; }, &vt, &vt, post};
  // A second reporter on the same store picks up "t" from the stored list, since trackEvent saves
  // the event right away. The exception must stay inside the flush and count as one failed
  // attempt.
  AnalyticsReporter thrower(std::move(d));
  thrower.flushPendingAnalyseEvents();
  ASSERT_EQ(thrower.queue().size(), 1u);
  EXPECT_EQ(thrower.queue()[0].retryCount, 1);
}

TEST_F(AnalyticsQueue, BatchesOfTwentyOldestFirst) {
  StringList list;
  // Stored newest first, with e0 the oldest at now - 100, so sending in list order would begin
  // with e24 and fail the name check.
  for (int i = 24; i >= 0; --i)
    list.push_back(encodePendingAnalyseEvent({"e" + std::to_string(i), std::nullopt, vt.now - 100 + i, vt.now, 0, 0}));
  makeReporter(PrefMap{{kPendingAnalyseEventsKey, list}});
  holdReplies = true;
  rep->flushPendingAnalyseEvents();
  // One request is in flight at a time: after i replies exactly i + 1 have been sent. With 25
  // events the same flush has to go on past its first batch of twenty without a new timer.
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(sent[i].body["name"], "e" + std::to_string(i));
    // A copy, because answering makes the reporter post again, which appends to held and may move
    // its elements while the callback is running.
    auto done = held.back();
    done({200, 0, "", std::nullopt});
  }
  EXPECT_TRUE(rep->queue().empty());
  EXPECT_FALSE(rep->flushing());
}

TEST_F(AnalyticsQueue, OverlappingFlushesRunOnce) {
  rep->trackEvent("a");
  holdReplies = true;
  rep->flushPendingAnalyseEvents();
  // Ignored while the first request is unanswered, and not remembered either: the reply below
  // sends nothing more.
  rep->flushPendingAnalyseEvents();
  EXPECT_EQ(sent.size(), 1u);
  held[0]({200, 0, "", std::nullopt});
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_FALSE(rep->flushing());
  // A reply arriving after the reporter is gone is ignored.
  rep->trackEvent("b");
  rep->flushPendingAnalyseEvents();
  auto late = held.back();
  rep.reset();
  late({200, 0, "", std::nullopt});
}

TEST_F(AnalyticsQueue, InstallDailyOpenApiCallAndRoutes) {
  rep->trackInstallAndDailyOpen();
  ASSERT_EQ(rep->queue().size(), 2u);
  EXPECT_EQ(rep->queue()[0].name, "app_install");
  EXPECT_EQ(rep->queue()[1].name, "daily_open");
  // A missing flag reads as true here, so false proves that the first run was written down.
  EXPECT_EQ(kv->readOr<bool>("com.tavo.cc/isInstall", true), false);
  rep->trackInstallAndDailyOpen();  // same day: nothing new
  EXPECT_EQ(rep->queue().size(), 2u);
  // Reporting an event is itself an API call. Were analyseEvent reported too, each sent event
  // would create another one, so this call adds nothing to the queue.
  rep->reportApiCall("h", "analyseEvent", 5, true);
  rep->reportApiCall("h", "login", 5, false);
  rep->trackRouteShown(std::string("/home"), true);
  // A route without a name is skipped, which leaves four events: two from the start, the login
  // call and /home.
  rep->trackRouteShown(std::nullopt, true);
  ASSERT_EQ(rep->queue().size(), 4u);
  EXPECT_EQ((*rep->queue()[2].parameters)["client_value"], "false");
  EXPECT_EQ((*rep->queue()[2].parameters)["api_name"], "login");
  EXPECT_EQ((*rep->queue()[3].parameters)["client_value"], "/home");
}

TEST(AnalyticsParsers, LooseBoolNetworkStatusAndTypeNames) {
  using J = nlohmann::json;
  // Numbers are true unless zero, and texts are trimmed and compared without regard to case. What
  // can't be read gives no value instead of false, so a caller can choose its own default.
  const std::pair<J, std::optional<bool>> bools[] = {
      {J(true), true}, {J(0), false}, {J(2.5), true}, {J(" YES "), true}, {J("off"), false},
      {J("maybe"), std::nullopt}, {J(""), std::nullopt}, {J::array(), std::nullopt}, {J(), std::nullopt}};
  for (const auto& [v, want] : bools) EXPECT_EQ(parseLooseBool(v), want) << v.dump();
  // The interface name is trimmed, "no" is read as a loose bool, and a reason that is not text
  // becomes an empty string.
  auto s = parseNetworkStatus(J{{"usedInterfaces", " wifi "}, {"status", "no"}, {"unsatisfiedReason", 3}});
  EXPECT_EQ(s.usedInterfaces, "wifi");
  EXPECT_FALSE(s.status);
  EXPECT_EQ(s.unsatisfiedReason, "");
  // An unreadable status, or a value that is no map at all, counts as connected.
  EXPECT_TRUE(parseNetworkStatus(J{{"status", "??"}}).status);
  EXPECT_TRUE(parseNetworkStatus(J("garbage")).status);
  // Matching is exact, case included: "Wifi" falls to "other", as the empty name does.
  const std::pair<const char*, const char*> names[] = {{"wifi", "wifi"}, {"mobile", "cellular"},
      {"wiredEthernet", "ethernet"}, {"Wifi", "other"}, {"", "other"}};
  for (auto [in, out] : names) EXPECT_EQ(networkTypeName(in), out);
}

}  // namespace
}  // namespace tavo::ui
