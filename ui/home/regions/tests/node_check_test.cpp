// The node sheet's latency run on virtual time: results as they arrive, the 10 s limit, runs
// that fail before their timer exists, and the report once per run.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ui/home/regions/node_check.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::home::regions {
namespace {

using S = ProxyRegionSpeedStatus;

// Plays the sheet around the run. Callbacks are stored rather than answered, so a test decides
// when, in which order and whether the refresh, the access probe and each node reply; the counters
// show what the run asked for.
struct Port : NodeCheckPort {
  bool isMounted = true, signedInUser = true, isClosing = false;
  bool refreshThrows = false, probeThrows = false;
  int logins = 0, reports = 0, sent = 0, changes = 0;
  std::function<void(bool)> refresh;
  LatencyDone access;
  std::map<std::string, LatencyDone> probes;
  bool mounted() override { return isMounted; }
  bool closing() override { return isClosing; }
  bool signedIn() override { return signedInUser; }
  void leaveForLogin() override { ++logins; }
  Report startReport() override {
    ++reports;
    return std::make_shared<int>(reports);
  }
  void probeAccess(const Report&, LatencyDone done) override { access = std::move(done); }
  void refreshDirectAddrs(std::function<void(bool)> done) override {
    // Throws before the callback is stored, so the run fails with no answer left to wait for.
    if (refreshThrows) throw std::runtime_error("core gone");
    refresh = std::move(done);
  }
  void probeNode(const Report&, const std::string& node, LatencyDone done) override {
    if (probeThrows) throw std::runtime_error("probe refused");
    probes[node] = std::move(done);
  }
  void sendReport(const Report&) override { ++sent; }
  void changed() override { ++changes; }
};

// check works on sched and port and is therefore declared after them.
struct Rig {
  VirtualScheduler sched;
  Port port;
  RegionNodeCheck check{sched, port, "JP", {"jp1", "jp2", "jp3"}};
};

TEST(RegionNodeCheck, ResultsArriveAndTheRunEndsWithTheLastProbe) {
  Rig r;
  r.check.checkNodeSpeed(false);
  ASSERT_TRUE(r.check.checking());
  for (const auto& [n, res] : r.check.nodeResults()) EXPECT_EQ(res.status, S::loading) << n;
  r.port.access(12);
  EXPECT_EQ(r.check.accessLatency(), 12);
  r.port.refresh(true);
  // An ASSERT, because probes[...] on a missing node would insert an empty function, and calling
  // that throws.
  ASSERT_EQ(r.port.probes.size(), 3u);
  r.port.probes["jp1"](80);
  EXPECT_EQ(r.check.nodeResults().at("jp1"), (RegionSpeedResult{S::success, 80}));
  r.port.probes["jp2"](std::nullopt);
  EXPECT_EQ(r.check.nodeResults().at("jp2").status, S::failed);
  EXPECT_TRUE(r.check.checking());
  r.port.probes["jp3"](300);
  EXPECT_FALSE(r.check.checking());
  EXPECT_EQ(r.port.sent, 1);
  EXPECT_EQ(r.sched.liveTimers(), 0u);
}

TEST(RegionNodeCheck, TenSecondLimitTurnsLateNodesFailed) {
  Rig r;
  r.check.checkNodeSpeed(true);
  r.port.refresh(true);
  r.port.probes["jp1"](50);
  // The limit is tested at its edge: still running after 9999 ms, over one millisecond later. jp1
  // has answered by then and keeps its figure.
  r.sched.advance(9'999);
  EXPECT_TRUE(r.check.checking());
  r.sched.advance(1);
  EXPECT_FALSE(r.check.checking());
  EXPECT_EQ(r.check.nodeResults().at("jp1").status, S::success);
  EXPECT_EQ(r.check.nodeResults().at("jp2").status, S::failed);
  // A node that answers after the limit stays failed; the report goes when the last answers.
  r.port.probes["jp2"](40);
  EXPECT_EQ(r.check.nodeResults().at("jp2").status, S::failed);
  EXPECT_EQ(r.port.sent, 0);
  r.port.probes["jp3"](std::nullopt);
  EXPECT_EQ(r.port.sent, 1);
}

TEST(RegionNodeCheck, ARunThatThrowsFinishes) {
  // The two rounds fail in different places: a throwing refresh inside checkNodeSpeed itself, a
  // throwing probe later, in the refresh callback, which is why only that round calls refresh.
  for (bool refreshThrows : {true, false}) {
    Rig r;
    r.port.refreshThrows = refreshThrows;
    r.port.probeThrows = !refreshThrows;
    r.check.checkNodeSpeed(true);
    if (!refreshThrows) r.port.refresh(true);
    EXPECT_FALSE(r.check.checking()) << refreshThrows;
    for (const auto& [n, res] : r.check.nodeResults()) EXPECT_EQ(res.status, S::failed) << n;
    EXPECT_EQ(r.port.sent, 1);
    // Refresh works again.
    r.port.refreshThrows = r.port.probeThrows = false;
    r.check.checkNodeSpeed(true);
    EXPECT_TRUE(r.check.checking());
    EXPECT_EQ(r.check.generation(), 2u);
  }
}

// The second call must leave both the generation and the report count at 1, even with the argument
// true.
TEST(RegionNodeCheck, RefreshDuringARunDoesNothing) {
  Rig r;
  r.check.checkNodeSpeed(false);
  r.check.checkNodeSpeed(true);
  EXPECT_EQ(r.check.generation(), 1u);
  EXPECT_EQ(r.port.reports, 1);
}

TEST(RegionNodeCheck, SignedOutAndEmptyRegions) {
  Rig r;
  // Signed out, the argument makes the difference: false stays quiet, true leads to the login.
  r.port.signedInUser = false;
  r.check.checkNodeSpeed(false);
  EXPECT_EQ(r.port.logins, 0);
  r.check.checkNodeSpeed(true);
  EXPECT_EQ(r.port.logins, 1);
  EXPECT_FALSE(r.check.checking());
  VirtualScheduler sched;
  Port port;
  // Without nodes there is nothing to wait for, so no run begins and no report is opened.
  RegionNodeCheck empty(sched, port, "XX", {});
  empty.checkNodeSpeed(true);
  EXPECT_FALSE(empty.checking());
  EXPECT_EQ(port.reports, 0);
  EXPECT_EQ(port.sent, 0);
}

TEST(RegionNodeCheck, UnmountedSheetDropsResults) {
  Rig r;
  r.check.checkNodeSpeed(false);
  r.port.refresh(true);
  r.port.isMounted = false;
  r.port.probes["jp1"](10);
  EXPECT_EQ(r.check.nodeResults().at("jp1").status, S::loading);
  // Reaches the 10 s limit to show that the timer, like the probe answer, leaves the state alone.
  r.sched.advance(10'000);
  EXPECT_TRUE(r.check.checking());  // nothing touches an unmounted sheet
}

TEST(RegionNodeCheck, TvPanelLogsItsFailureAndMeasuresNoAccess) {
  appLogger().resetForTests();
  std::vector<std::string> lines;
  appLogger().addListener([&](const AppLogRecord& l) { lines.push_back(l.message + " " + l.error); });
  VirtualScheduler sched;
  Port port;
  // The false turns off the access probe, so port.access stays empty; the text is the message
  // logged on a failure, here followed by "core gone" from the exception.
  RegionNodeCheck tv(sched, port, "JP", {"jp1"}, {false, "[TvRegionDetailPanel] checkSpeed failed"});
  port.refreshThrows = true;
  tv.checkNodeSpeed(false);
  EXPECT_FALSE(tv.checking());
  EXPECT_FALSE(port.access);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[TvRegionDetailPanel] checkSpeed failed core gone");
  // A closing panel starts nothing.
  port.refreshThrows = false;
  port.isClosing = true;
  // The generation stays at 1 from the failed run above, which shows that this call began none.
  tv.checkNodeSpeed(true);
  EXPECT_EQ(tv.generation(), 1u);
  appLogger().resetForTests();
}

}  // namespace
}  // namespace tavo::ui::home::regions
