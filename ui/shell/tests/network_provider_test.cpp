#include "ui/shell/network_provider.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace tavo::ui {
namespace {

struct Clock : AnalyticsClock {
  std::int64_t now = 1'000'000;
  std::int64_t nowMs() override { return now; }
};
struct Timer : AnalyticsTimer {
  Clock* clock;
  std::optional<std::int64_t> deadline;
  std::function<void()> fire;
  explicit Timer(Clock* c) : clock(c) {}
  void start(std::int64_t d, std::function<void()> f) override { deadline = clock->now + d; fire = std::move(f); }
  void cancel() override { deadline.reset(); fire = nullptr; }
  bool due() const { return deadline && *deadline <= clock->now; }
  void run() { auto f = std::move(fire); deadline.reset(); fire = nullptr; f(); }
};

struct NetworkProviderTest : ::testing::Test {
  Clock clock;
  Timer retry{&clock}, pause{&clock};
  std::deque<bool> answers;  // connectivity answers; empty = true
  int tests = 0, notifies = 0, flushes = 0, reloads = 0, clears = 0;
  bool notifyOk = true;
  bool holdReload = false;
  std::vector<std::function<void()>> held;
  int recoveries = 0;
  std::unique_ptr<NetworkProvider> np;
  void SetUp() override {
    NetworkProviderDeps d{
        .clock = &clock,
        .retryTimer = &retry,
        .attemptTimer = &pause,
        .testConnectivity =
            [this](std::function<void(bool)> done) {
              ++tests;
              bool ok = answers.empty() ? true : answers.front();
              if (!answers.empty()) answers.pop_front();
              done(ok);
            },
        .notifyCoreNetworkChanged =
            [this] {
              ++notifies;
              return notifyOk;
            },
        .clearConnectionPool = [this] { ++clears; },
        .scheduleAnalyticsFlush = [this] { ++flushes; },
        .reloadAppConfig =
            [this](std::function<void()> done) {
              ++reloads;
              if (holdReload)
                held.push_back(std::move(done));
              else
                done();
            },
        .afterRecoveryReload = [this] { ++recoveries; },
    };
    np = std::make_unique<NetworkProvider>(std::move(d));
  }
  void advance(std::int64_t ms) {
    std::int64_t end = clock.now + ms;
    for (;;) {
      std::optional<std::int64_t> next;
      for (Timer* t : {&retry, &pause})
        if (t->deadline && *t->deadline <= end && (!next || *t->deadline < *next)) next = t->deadline;
      if (!next) break;
      clock.now = *next;
      for (Timer* t : {&retry, &pause})
        if (t->due()) t->run();
    }
    clock.now = end;
  }
};

TEST_F(NetworkProviderTest, EthernetNeedsNoTest) {
  EXPECT_EQ(np->state(), NetworkStatus::notAuthorized);
  np->onNetworkStatus({true, "", "ethernet"});
  EXPECT_EQ(tests, 0);
  EXPECT_EQ(np->state(), NetworkStatus::connected);
  EXPECT_EQ(notifies, 1);
  EXPECT_EQ(flushes, 1);
  notifyOk = false;
  np->onNetworkStatus({false, "x", "ethernet"});
  EXPECT_EQ(np->state(), NetworkStatus::noConnection);
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(flushes, 1);
}

TEST_F(NetworkProviderTest, FailingWifiRetriesEveryTwoSecondsUntilSuccess) {
  answers = {false, false, false, false};
  np->onNetworkStatus({true, "", "wifi"});
  EXPECT_EQ(tests, 1);
  advance(300);  // second attempt after the pause
  EXPECT_EQ(tests, 2);
  EXPECT_FALSE(np->status().status);
  EXPECT_EQ(np->status().unsatisfiedReason, "wifi_connectivity_failed");
  EXPECT_EQ(np->state(), NetworkStatus::noConnection);
  const int reloadsBefore = reloads;
  advance(2000);  // retry: two more failing attempts
  advance(300);
  EXPECT_EQ(tests, 4);
  EXPECT_EQ(np->state(), NetworkStatus::noConnection);
  advance(2000);  // retry succeeds at once and forces a configuration reload
  EXPECT_EQ(tests, 5);
  EXPECT_TRUE(np->status().status);
  EXPECT_EQ(np->state(), NetworkStatus::connected);
  EXPECT_EQ(reloads, reloadsBefore + 1);
  advance(10'000);
  EXPECT_EQ(tests, 5);  // no more retries
}

TEST_F(NetworkProviderTest, NewerReportWinsOverRunningRetry) {
  answers = {false, false};
  np->onNetworkStatus({true, "", "wifi"});
  advance(300);
  EXPECT_EQ(np->state(), NetworkStatus::noConnection);
  np->onNetworkStatus({true, "", "ethernet"});  // needs no test; cancels the retry
  EXPECT_EQ(np->state(), NetworkStatus::connected);
  advance(5000);
  EXPECT_EQ(tests, 2);
  EXPECT_EQ(np->generation(), 2);
}

TEST_F(NetworkProviderTest, FreshResultIsReused) {
  np->onNetworkStatus({true, "", "wifi"});
  EXPECT_EQ(tests, 1);
  advance(10'000);
  np->onNetworkStatus({true, "", "wifi"});
  EXPECT_EQ(tests, 1);
  advance(30'001);
  np->onNetworkStatus({true, "", "wifi"});
  EXPECT_EQ(tests, 2);
}

TEST_F(NetworkProviderTest, RecoveryStepRunsOnlyForTheNewestStatus) {
  np->onNetworkStatus({true, "", "ethernet"});
  EXPECT_EQ(recoveries, 1);
  holdReload = true;
  np->onNetworkStatus({true, "", "ethernet"});
  np->onNetworkStatus({true, "", "ethernet"});
  ASSERT_EQ(held.size(), 2u);
  held[0]();  // an older generation: no navigation
  EXPECT_EQ(recoveries, 1);
  held[1]();
  EXPECT_EQ(recoveries, 2);
}

}  // namespace
}  // namespace tavo::ui
