#include "ui/diagnostics/connections_viewer.hpp"

#include <gtest/gtest.h>

#include "ui/diagnostics/connections_page.hpp"

namespace tavo::ui::diagnostics {
namespace {

const std::string kConn =
    "active connections: 2 (matched 2)\n"
    "protocol=tcp mode=direct status=connected local=Some(10.0.0.2:1) tx_speed=1536 rx_speed=10\n"
    "protocol=udp mode=proxy(HK1) status=connecting local=Some(10.0.0.2:2) tx_speed=100 rx_speed=20\n";

struct Viewer : ::testing::Test {
  home::VirtualScheduler sched;
  std::vector<std::string> sent;
  std::vector<std::function<void(std::optional<std::string>)>> replies;
  std::function<void(const std::string&)> listener;
  int rebuilds = 0;
  std::unique_ptr<ConnectionsViewerState> state;

  void SetUp() override {
    state = std::make_unique<ConnectionsViewerState>(ConnectionsViewerState::Deps{
        .scheduler = sched,
        .sendCommand =
            [this](const std::string& c, std::function<void(std::optional<std::string>)> done) {
              sent.push_back(c);
              replies.push_back(std::move(done));
            },
        .setOutputListener = [this](std::function<void(const std::string&)> l) { listener = std::move(l); },
        .rebuild = [this] { ++rebuilds; },
    });
  }
  void output(const std::string& text) {
    if (listener) listener(text);
  }
  const ConnectionViewState& app() { return state->view(ConnectionView::app); }
  const ConnectionViewState& proxy() { return state->view(ConnectionView::proxy); }
};

TEST_F(Viewer, OpensWithConnAndPollsEverySecond) {
  state->open();
  ASSERT_TRUE(listener);
  EXPECT_EQ(sent, (std::vector<std::string>{"conn"}));
  EXPECT_TRUE(state->busy());
  output(kConn);
  sched.advance(179);
  EXPECT_FALSE(app().snapshot);
  sched.advance(1);
  ASSERT_TRUE(app().snapshot);
  EXPECT_EQ(app().snapshot->rows.size(), 2u);
  EXPECT_FALSE(state->loading());
  sched.advance(820);  // the poll at 1 s
  EXPECT_EQ(sent, (std::vector<std::string>{"conn", "conn"}));
  state->close();
  EXPECT_FALSE(listener);
  sched.advance(5000);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sched.liveTimers(), 0u);
}

TEST_F(Viewer, ChunksAreParsedOnceAfterTheQuietWindow) {
  state->open();
  output("active connections: 2 (matched 2)\nprotocol=tcp mode=direct status=connected\n");
  sched.advance(100);
  output("protocol=udp mode=direct status=connected\n");
  sched.advance(179);
  EXPECT_FALSE(app().snapshot);
  sched.advance(1);
  ASSERT_TRUE(app().snapshot);
  EXPECT_EQ(app().snapshot->rows.size(), 2u);
  // A chunk of blank lines neither counts nor restarts the quiet window.
  output("\n \r\n");
}

TEST_F(Viewer, TwoListingsInOneChunkKeepTheFirst) {
  state->open();
  output(kConn + "active connections: 9 (matched 9)\nprotocol=tcp mode=direct status=connected\n");
  ASSERT_TRUE(app().snapshot);
  EXPECT_EQ(app().snapshot->total, 2);
  EXPECT_FALSE(state->loading());
  sched.advance(500);
  EXPECT_EQ(app().snapshot->total, 2);
}

TEST_F(Viewer, OutputWithNothingOutstandingIsDropped) {
  state->open();
  output(kConn);
  sched.advance(180);
  const auto before = app().snapshot->timeMs;
  output("active connections: 7 (matched 7)\n");
  sched.advance(300);
  EXPECT_EQ(app().snapshot->total, 2);
  EXPECT_EQ(app().snapshot->timeMs, before);
}

TEST_F(Viewer, TimeoutKeepsTheSnapshotAndLateOutputNeverLandsInTheNextCommand) {
  state->open();
  output(kConn);
  sched.advance(180);
  sched.advance(820);  // poll: second "conn"
  ASSERT_EQ(sent.size(), 2u);
  sched.advance(1000);  // a tick while outstanding: queued
  EXPECT_EQ(state->queued(), ConnectionView::app);
  sched.advance(1000);  // 2 s after the send: time-out with nothing collected
  EXPECT_EQ(app().error, std::string(kTimedOutText));
  ASSERT_TRUE(app().snapshot);
  // The tick due at the same moment finds nothing outstanding and sends at once; the queued
  // request, run after the next frame, then waits behind it.
  EXPECT_EQ(sent.size(), 3u);
  sched.frame();
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(state->queued(), ConnectionView::app);
  // The timed-out command's rows arrive late: not a listing of the new command.
  output("protocol=tcp mode=late status=connected\nprotocol=tcp mode=late status=connected\n");
  sched.advance(180);
  EXPECT_TRUE(state->loading());
  output("active connections: 1 (matched 1)\nprotocol=tcp mode=fresh status=connected\n");
  sched.advance(180);
  ASSERT_TRUE(app().snapshot);
  ASSERT_EQ(app().snapshot->rows.size(), 1u);
  EXPECT_EQ(app().snapshot->rows[0].mode, "fresh");
  EXPECT_FALSE(app().error);
}

TEST_F(Viewer, OutputStillArrivingAtTheTimeoutIsParsed) {
  state->open();
  for (int i = 0; i < 12; ++i) {
    output(i == 0 ? "active connections: 50 (matched 50)\n" : "protocol=tcp mode=direct status=connected\n");
    sched.advance(170);
  }
  ASSERT_TRUE(app().snapshot);  // parsed at 2 s after sending, with what had arrived
  EXPECT_EQ(app().snapshot->total, 50);
  EXPECT_EQ(app().snapshot->rows.size(), 11u);
  EXPECT_FALSE(app().error);
  EXPECT_EQ(sent.size(), 2u);  // the tick due then sends the next one
}

TEST_F(Viewer, UnreadableOutputAndSendFailure) {
  state->open();
  output("error: no engine\n");
  sched.advance(180);
  EXPECT_EQ(app().error, std::string(kParseFailedText));
  sched.advance(820);
  ASSERT_EQ(replies.size(), 2u);
  replies[1]("[NativeGateway] sendCommand error:PlatformException(unavailable, no tunnel)");
  EXPECT_FALSE(state->loading());
  EXPECT_EQ(app().error->rfind("[NativeGateway] sendCommand error:", 0), 0u);
  // A late failure of a command that is already over changes nothing.
  sched.advance(1000);
  output(kConn);
  sched.advance(180);
  replies[0]("late");
  EXPECT_FALSE(app().error);
}

TEST_F(Viewer, TabsAndAutomaticRefresh) {
  state->open();
  output(kConn);
  sched.advance(180);
  // Switching automatic refresh off stops polling without a fetch.
  state->setAutoRefresh(false);
  sched.advance(3000);
  EXPECT_EQ(sent, (std::vector<std::string>{"conn"}));
  // The proxy tab fetches on its first showing.
  state->onTabSelected(1);
  EXPECT_EQ(sent.back(), "proxy");
  output("active proxy connections: 0\n");
  sched.advance(180);
  ASSERT_TRUE(proxy().snapshot);
  sched.advance(1000);
  EXPECT_EQ(sent.back(), "proxy");
  EXPECT_EQ(sent.size(), 3u);  // proxy polls (its refresh is on)
  output("active proxy connections: 0\n");
  sched.advance(180);
  // Back on app (refresh off, snapshot present): picking it fetches nothing and polls nothing.
  state->onTabSelected(0);
  sched.advance(3000);
  EXPECT_EQ(sent.size(), 3u);
  // Switching it back on fetches at once; the same value again does nothing.
  state->setAutoRefresh(true);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.back(), "conn");
  state->setAutoRefresh(true);
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(Viewer, OneOutstandingAndOneQueued) {
  state->open();
  state->pollConnectionsNow();
  state->fetchConnections(ConnectionView::proxy);
  state->pollConnectionsNow();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(state->queued(), ConnectionView::app);
  output(kConn);
  sched.advance(180);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(sched.pendingFrameWork(), 1u);
  sched.frame();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_FALSE(state->queued());
}

TEST_F(Viewer, PageModelFollowsTheState) {
  state->open();
  auto m = buildConnectionsPage(*state);
  EXPECT_EQ(m.body, ConnectionsPageModel::Body::spinner);
  EXPECT_EQ(m.subtitle, "Polling `conn` once per second while this tab is visible.");
  EXPECT_EQ(m.figureRows[0][0].value, "--");
  sched.advance(2000);  // time-out, no snapshot; the tick due then fetches again
  m = buildConnectionsPage(*state);
  EXPECT_EQ(m.body, ConnectionsPageModel::Body::spinner);
  EXPECT_EQ(m.error, std::string(kTimedOutText));
  // Between the time-out and the next fetch: the error and the waiting state.
  m = buildConnectionsPage(ConnectionView::app, state->current(), false, state->nowMs());
  EXPECT_EQ(m.body, ConnectionsPageModel::Body::empty);
  EXPECT_EQ(m.emptyTitle, "Waiting for connection data.");
  EXPECT_EQ(m.emptyText, "The page keeps polling `conn` every second.");
  output(kConn);
  sched.advance(180);
  m = buildConnectionsPage(*state);
  ASSERT_EQ(m.body, ConnectionsPageModel::Body::cards);
  EXPECT_EQ(m.cards.size(), 2u);
  EXPECT_EQ(m.figureRows[0][1].value, "1");                 // TCP
  EXPECT_EQ(m.figureRows[1][0].value, "1.6 KB/s");          // Global Up: 1536 + 100
  EXPECT_EQ(m.figureRows[1][1].value, "100 B/s");           // Proxy Up
  EXPECT_EQ(m.figureRows[1][2].value, "1.5 KB/s");          // Direct Up
  EXPECT_EQ(m.filterLine.rfind("Search by value or use tag:value, for example: tcp  remote:", 0), 0u);
  state->setFilter(ConnectionView::app, " nothing-like-this ");
  m = buildConnectionsPage(*state);
  EXPECT_EQ(m.body, ConnectionsPageModel::Body::empty);
  EXPECT_EQ(m.emptyTitle, "No matching connections.");
  EXPECT_EQ(m.emptyText, "Try a broader term or clear the filter.");
  EXPECT_EQ(m.filterLine, "0 matched / 2 total");
  EXPECT_TRUE(m.showClear);
  // Figures count every row whatever the filter.
  EXPECT_EQ(m.figureRows[0][0].value, "2");
}

}  // namespace
}  // namespace tavo::ui::diagnostics
