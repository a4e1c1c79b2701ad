/*
 * Drives TvRegionSpeedTest through a port made of fixture fields, so each test plays the page, the
 * core and the clock itself. The port lambdas read those fields when called, and a test changes
 * the world by assigning them between steps. Refresh and probe callbacks are stored instead of
 * run: collect() starts a batch, calling the stored refresh starts the probes, and calling the
 * stored probes ends the batch. The last answer makes the object collect again, so a new batch may
 * already wait when that call returns.
 */
#include "ui/skeins/tv/tv_lane_speed.hpp"

#include <gtest/gtest.h>

#include "ui/shell/logger.hpp"

namespace tavo::ui::skeins {
namespace {

using S = ProxyRegionSpeedStatus;

struct TvLaneSpeed : ::testing::Test {
  std::vector<TvSpeedRegion> regions;
  std::optional<TvRegionLane> lane = TvRegionLane::foreign;
  bool mounted = true, signedIn = true, throwOnRefresh = false;
  std::vector<std::function<void()>> refreshes;
  // Keyed by code, so a second probe of a region replaces its first callback, while `probed` keeps
  // the whole history.
  std::map<std::string, std::function<void(std::optional<std::int64_t>)>> probes;
  std::vector<std::string> probed;
  int reportsStarted = 0, reportsSent = 0;
  std::vector<std::string> errors;
  // Declared last and so destroyed first, while the fields its port lambdas point to still exist.
  std::shared_ptr<TvRegionSpeedTest> test;

  void SetUp() override {
    appLogger().resetForTests();
    appLogger().setThreshold(0);
    // The listener holds the raw fixture pointer, which is why TearDown resets the logger again.
    appLogger().addListener([this](const AppLogRecord& r) {
      if (r.level.value == kLevelError.value) errors.push_back(r.message);
    });
    TvRegionSpeedTest::Port p;
    p.mounted = [this] { return mounted; };
    p.signedIn = [this] { return signedIn; };
    p.lane = [this] { return lane; };
    p.regions = [this] { return regions; };
    p.limit = 8;
    p.refreshDirectAddrs = [this](std::function<void()> done) {
      // Thrown straight into the caller, so the failure path runs to its end before collect()
      // returns.
      if (throwOnRefresh) throw std::runtime_error("core gone");
      refreshes.push_back(std::move(done));
    };
    p.probeRegion = [this](const std::string& code, std::function<void(std::optional<std::int64_t>)> done) {
      probed.push_back(code);
      probes[code] = std::move(done);
    };
    p.startReport = [this] { ++reportsStarted; };
    p.sendReport = [this] { ++reportsSent; };
    test = TvRegionSpeedTest::create(std::move(p));
  }
  void TearDown() override { appLogger().resetForTests(); }
  static TvSpeedRegion region(std::string code, std::string fp = "f1", bool endpoint = true) {
    return {std::move(code), std::move(fp), endpoint};
  }
  // Throws when the region has no result at all; use it only for regions that entered a batch.
  S status(const std::string& code) { return test->result(TvRegionLane::foreign, code).value().status; }
  void answerAll(std::optional<std::int64_t> ms) {
    // Emptied before the calls, so each callback runs once and `probes` then holds only what a
    // later batch adds.
    auto p = std::move(probes);
    probes.clear();
    for (auto& [code, done] : p) done(ms);
  }
};

TEST_F(TvLaneSpeed, KeysUseTheLaneWordAndTheLowerCaseCode) {
  EXPECT_EQ(tvSpeedKey(TvRegionLane::foreign, "JP"), "foreign|jp");
  EXPECT_EQ(tvSpeedKey(TvRegionLane::global, "us-2"), "global|us-2");
  EXPECT_EQ(tvSpeedKey(TvRegionLane::app, "de"), "app|de");
}

TEST_F(TvLaneSpeed, TestsAtMostEightRegionsWithEndpointsOncePerFingerprint) {
  for (int i = 0; i < 10; ++i) regions.push_back(region("r" + std::to_string(i)));
  regions[2].hasEndpoint = false;
  test->collect();
  EXPECT_TRUE(test->testing());
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(status("r0"), S::loading);
  EXPECT_FALSE(test->result(TvRegionLane::foreign, "r2"));  // no endpoint: not tested
  EXPECT_FALSE(test->result(TvRegionLane::foreign, "r8"));  // beyond the first eight
  test->collect();  // refused while a batch runs
  EXPECT_EQ(refreshes.size(), 1u);
  refreshes[0]();
  // Of ten regions the limit keeps r0 to r7, and r2 has no endpoint: 8 - 1 = 7.
  EXPECT_EQ(probed.size(), 7u);
  answerAll(120);
  EXPECT_FALSE(test->testing());
  EXPECT_EQ(test->result(TvRegionLane::foreign, "r0"), (RegionSpeedResult{S::success, 120}));
  EXPECT_EQ(reportsStarted, 1);
  EXPECT_EQ(reportsSent, 1);
  // The end of the batch collected again: nothing new to test.
  EXPECT_EQ(refreshes.size(), 1u);
  // A changed node set is tested again, alone.
  regions[1].fingerprint = "f2";
  test->collect();
  ASSERT_EQ(refreshes.size(), 2u);
  refreshes[1]();
  EXPECT_EQ(probed.back(), "r1");
  // The first batch was moved out by answerAll, so this counts the second batch alone.
  EXPECT_EQ(probes.size(), 1u);
  answerAll(std::nullopt);  // no node answered
  EXPECT_EQ(status("r1"), S::failed);
}

TEST_F(TvLaneSpeed, AResultOfARegionThatChangedMeanwhileIsDroppedAndTestedAgain) {
  regions = {region("jp"), region("us")};
  test->collect();
  refreshes[0]();
  regions[0].fingerprint = "f2";  // jp's nodes changed while it was probed
  // One of two answers is in, so the batch still runs; jp's answer below ends it.
  probes["us"](80);
  probes["jp"](40);
  // The batch's end collected again and started jp anew.
  EXPECT_EQ(status("us"), S::success);
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(status("jp"), S::loading);
  refreshes[1]();
  probes["jp"](55);
  EXPECT_EQ(test->result(TvRegionLane::foreign, "jp"), (RegionSpeedResult{S::success, 55}));
  // A region that vanished meanwhile keeps no result of the old run.
  regions = {region("us"), region("de")};
  regions[0].fingerprint = "f9";
  probes.clear();
  test->collect();
  refreshes[2]();
  regions = {region("de")};
  probes["us"](10);
  // The old answer of 10 is not stored, and the batch stays open because de has not answered.
  EXPECT_EQ(status("us"), S::loading);
}

TEST_F(TvLaneSpeed, AnExceptionLogsTheLaneAndFailsWhatStillLoads) {
  regions = {region("jp"), region("us")};
  throwOnRefresh = true;
  // The fingerprints were recorded before the throw, so the collect at the batch's end finds
  // nothing to do.
  test->collect();
  EXPECT_EQ(status("jp"), S::failed);
  EXPECT_EQ(status("us"), S::failed);
  EXPECT_FALSE(test->testing());
  EXPECT_EQ(reportsSent, 1);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "[TvRegionSpeedTest] checkRegionSpeed failed, lane=foreign");
  // The tested fingerprints stay: the failed regions are not retried in a loop.
  EXPECT_EQ(reportsStarted, 1);
}

TEST_F(TvLaneSpeed, NothingWithoutALaneAUserOrThePage) {
  regions = {region("jp")};
  lane.reset();
  test->collect();
  EXPECT_FALSE(test->testing());
  lane = TvRegionLane::global;
  signedIn = false;
  test->collect();
  EXPECT_FALSE(test->testing());
  EXPECT_TRUE(refreshes.empty());
  // The refusal while signed out recorded no fingerprint, so jp is still due now.
  signedIn = true;
  test->collect();
  ASSERT_EQ(refreshes.size(), 1u);
  mounted = false;  // the page went before the refresh answered
  refreshes[0]();
  EXPECT_TRUE(probed.empty());
  // The report that was started is sent even though the page is gone.
  EXPECT_EQ(reportsSent, 1);
}

}  // namespace
}  // namespace tavo::ui::skeins
