/*
 * Follows a speed test from ingress entries to the report that is posted. Entries become endpoint
 * candidates; each candidate gets a run of at most two attempts; a node takes the first run to
 * succeed and a region the best of its nodes; the report waits for those items and for the
 * access-link result. The fixture supplies a virtual clock and a fake core, so nothing moves until
 * a test advances time or answers a probe, and time limits can be checked to the millisecond.
 * Captured log records show that tokens and addresses stay out of the log messages.
 */
#include "ui/home/regions/probes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "ui/shell/logger.hpp"

namespace tavo::ui::home::regions {
namespace {

// The core's probe service under the test's control: each started probe waits until the test
// answers it.
class FakeProbeService : public NodeProbeService {
 public:
  // An entry stays in the map after its probe is answered or cancelled, so a test can call done
  // again and play a late or repeated reply.
  struct Started {
    NodeProbeRequest request;
    std::function<void(NodeProbeResult)> done;
    bool cancelled = false;
  };
  std::uint64_t startProbe(const NodeProbeRequest& r, std::function<void(NodeProbeResult)> done) override {
    // Zero means the probe was not started, and done is not called in that case. Real ids
    // therefore begin at 1 and follow the order of starting: ok(2, ...) answers the second probe
    // that reached the core.
    if (refuse) return 0;
    const std::uint64_t id = next++;
    probes[id] = {r, std::move(done)};
    live.insert(id);
    maxLive = std::max(maxLive, live.size());
    return id;
  }
  // Only marks the probe and does not call done, like a core that stays silent after a cancel.
  // Code that waited for a reply to its cancel would hang in these tests.
  void cancelProbe(std::uint64_t id) override {
    auto it = probes.find(id);
    if (it != probes.end()) it->second.cancelled = true;
    live.erase(id);
  }
  std::optional<std::string> probeStage(std::uint64_t id) override {
    auto it = stages.find(id);
    if (it == stages.end()) return std::nullopt;
    return it->second;
  }
  // Carries a dial step of 5000 µs besides the request step. The expected latencies come from the
  // request step alone: 35'400 gives 35 ms, not 40.
  void ok(std::uint64_t id, std::int64_t requestUs, std::string stage = "done") {
    // Must come before done: the callback may start the next probe at once, and with the old id
    // still in live, maxLive would count one too many.
    live.erase(id);
    probes.at(id).done({id, 0, {{"dial", 5000}, {"request", requestUs}}, std::move(stage), ""});
  }
  void fail(std::uint64_t id, std::string error, std::string stage = "handshake") {
    live.erase(id);
    probes.at(id).done({id, 1, {}, std::move(stage), std::move(error)});
  }
  // A std::map keeps its elements in place when others are inserted. That matters because done may
  // start another probe, and so add an entry here, while the callback stored in this map is still
  // running.
  std::map<std::uint64_t, Started> probes;
  std::map<std::uint64_t, std::string> stages;
  std::uint64_t next = 1;
  bool refuse = false;
  // Probes started and neither answered nor cancelled, and the most there ever were at once.
  std::set<std::uint64_t> live;
  std::size_t maxLive = 0;
};

class ProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appLogger().resetForTests();
    appLogger().addListener([this](const AppLogRecord& r) { logs.push_back(r); });
  }
  // The listener added in SetUp points to this fixture, so it must not be called once the fixture
  // is gone; the logger is reset here, before that.
  void TearDown() override { appLogger().resetForTests(); }

  std::string allLogs() const {
    std::string s;
    for (const auto& r : logs) s += std::string(r.level.name) + " " + r.message + " | " + r.error + "\n";
    return s;
  }
  // Counts records, not occurrences, and searches the message only; the error text of a record is
  // checked separately where a test needs it.
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& r : logs) n += r.message.find(needle) != std::string::npos;
    return n;
  }

  static ProxyNode h2Node(const std::string& name, const std::string& addr) {
    return {name, {IngressEntry{"h2", addr, std::nullopt, std::nullopt, std::nullopt}}};
  }

  // sched and core must be declared before prober, which is built on them and is destroyed before
  // them.
  VirtualScheduler sched;
  FakeProbeService core;
  NodeProber prober{sched, core};
  // Both values contain the word SECRET, so one search through the messages finds a leak of
  // either.
  ProbeAuthContext auth{"net-token-SECRET", {"vless-user-SECRET"}};
  std::vector<AppLogRecord> logs;
};

// ---- candidates ----

TEST(ProbeCandidates, ShortIdBytes) {
  struct Case {
    std::vector<std::int64_t> bytes;
    std::optional<std::int64_t> want;
  };
  // Exactly eight values are needed, highest byte first: 1 and 2 at the end give 1 * 256 + 2 =
  // 258. Seven or nine values give none, and so does a value outside 0 to 255; it is not cut down
  // to a byte.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 1, 2}, 258},
      {{0, 0, 0, 0, 0, 0, 1}, std::nullopt},
      {{0, 0, 0, 0, 0, 0, 0, 1, 2}, std::nullopt},
      {{0, 0, 0, 0, 0, 0, 1, 256}, std::nullopt},
      {{-1, 0, 0, 0, 0, 0, 1, 2}, std::nullopt},
      // The top bit set: the same 64 bits, negative as a signed value.
      {{255, 255, 255, 255, 255, 255, 255, 255}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(shortIdFromBytes(c.bytes), c.want);
}

TEST(ProbeCandidates, EntriesGiveCandidatesInOrder) {
  IngressEntry vless{"vless", "1.2.3.4:443", std::vector<std::string>{"a.example", "b.example", "c.example"},
                     std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 1, 2}, "pk"};
  // One candidate per domain, in the order of the domains, all sharing the entry's address, key
  // and short id.
  auto c = endpointCandidates(vless);
  ASSERT_EQ(c.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c[i].addr, "1.2.3.4:443");
    EXPECT_EQ(c[i].publicKey, "pk");
    EXPECT_EQ(c[i].shortId, 258);
  }
  EXPECT_EQ(c[1].serverName, "b.example");

  // A vless entry without a key, or with a short id that is not eight bytes, yields no candidate
  // at all, even though its address and domains are fine.
  IngressEntry noKey = vless;
  noKey.pubKey.reset();
  EXPECT_TRUE(endpointCandidates(noKey).empty());
  IngressEntry badId = vless;
  badId.shortId = std::vector<std::int64_t>{1, 2, 3};
  EXPECT_TRUE(endpointCandidates(badId).empty());
  EXPECT_EQ(endpointCandidates({"quic", "q:1", {}, {}, {}}).at(0).kind, EndpointKind::quic);
  EXPECT_TRUE(endpointCandidates({"H2", "x:1", {}, {}, {}}).empty());  // exact type names
  EXPECT_TRUE(endpointCandidates({"tuic", "x:1", {}, {}, {}}).empty());

  ProxyNode node{"n", {{"tuic", "x:1", {}, {}, {}}, vless, {"h2", "h:2", {}, {}, {}}}};
  // The unknown type adds nothing and does not stop the rest: three vless candidates take places 0
  // to 2 and h2 takes place 3, which makes four.
  auto ex = expandNodeEndpoints(node);
  ASSERT_EQ(ex.size(), 4u);
  EXPECT_EQ(ex[0].serverName, "a.example");
  EXPECT_FALSE(ex[3].serverName.has_value());
  EXPECT_EQ(ex[3].entry.type, "h2");
}

TEST(ProbeCandidates, DescriptionMasksEveryValue) {
  ProbeEndpoint v{EndpointKind::vless, "1.2.3.4:443", "sni.example", "key", -258};
  // Each value is replaced by as many stars as it has characters: 11 for the address and for the
  // server name, 3 for the key, and 4 for -258, where the minus sign counts. The length stays
  // visible, the content does not.
  EXPECT_EQ(describeEndpoint(v), "vless(*********** @ ***********, key=***, short_id=****)");
  EXPECT_EQ(describeEndpoint({EndpointKind::quic, "ab", "", "", 0}), "quic(**)");
  EXPECT_EQ(describeEndpoint({EndpointKind::h2, "", "", "", 0}), "h2()");
}

// ---- runner ----

TEST_F(ProbesTest, FailureRightAwayStartsTheSecondAttempt) {
  // The first attempt starts inside this call, so the core already holds probe 1 when it returns.
  auto h = prober.probeEndpoint(auth, {EndpointKind::h2, "h:1", "", "", 0}, h2Node("n", "h:1"));
  ASSERT_EQ(core.probes.size(), 1u);
  sched.advance(1000);
  core.fail(1, "reset by peer");
  EXPECT_EQ(core.probes.size(), 2u) << "second attempt at 1 s, not 4 s";
  sched.advance(500);
  core.ok(2, 35'400);
  ASSERT_TRUE(h.result->done());
  const auto& r = *h.result->value();
  EXPECT_EQ(r.outcome, ProbeOutcome::success);
  EXPECT_EQ(r.latencyMs, 35);
  EXPECT_EQ(r.attempts, 2);
  // Measured from the start of the first attempt: 1000 ms until it failed plus 500 ms of the
  // second. The latency of 35 ms belongs to the winning attempt only.
  EXPECT_EQ(r.elapsedMs, 1500);
  EXPECT_FALSE(r.stage.has_value());
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(core.probes[2].cancelled) << "every attempt ends, the winner's core probe too";
  // Neither the timer for the second attempt nor the one for the overall limit may remain, or it
  // would fire into a finished run.
  EXPECT_EQ(sched.liveTimers(), 0u);
}

TEST_F(ProbesTest, SlowFirstAttemptGetsCompanyAtFourSecondsAndALateFailureIsIgnored) {
  auto h = prober.probeEndpoint(auth, {EndpointKind::h2, "h:1", "", "", 0}, h2Node("n", "h:1"));
  sched.advance(3999);
  EXPECT_EQ(core.probes.size(), 1u);
  sched.advance(1);
  ASSERT_EQ(core.probes.size(), 2u);
  core.fail(1, "late failure");
  EXPECT_FALSE(h.result->done()) << "a failure of the first only waits for the second";
  core.ok(2, 80'000);
  EXPECT_EQ(h.result->value()->latencyMs, 80);
  EXPECT_EQ(core.probes.size(), 2u) << "never a third attempt";
}

TEST_F(ProbesTest, BothAttemptsFailingGiveErrorWithTheLastFailure) {
  auto h = prober.probeEndpoint(auth, {EndpointKind::h2, "h:1", "", "", 0}, h2Node("n", "h:1"));
  // The failure starts the second attempt before fail returns, so probe 2 exists for the next line
  // without any time passing.
  core.fail(1, "first", "dial");
  core.fail(2, "second", "tls");
  const auto& r = *h.result->value();
  EXPECT_EQ(r.outcome, ProbeOutcome::error);
  EXPECT_EQ(r.attempts, 2);
  EXPECT_EQ(r.error, "second");
  EXPECT_EQ(r.stage, "tls");
}

TEST_F(ProbesTest, UnavailableCoreFailsBothAttemptsAtStart) {
  core.refuse = true;
  auto h = prober.probeEndpoint(auth, {EndpointKind::h2, "h:1", "", "", 0}, h2Node("n", "h:1"));
  // Both refusals are handled inside probeEndpoint, so the result is complete without advancing
  // the clock. The refused attempts still count as attempts although the core recorded none.
  const auto& r = *h.result->value();
  EXPECT_EQ(r.outcome, ProbeOutcome::error);
  EXPECT_EQ(r.error, "probe unavailable");
  EXPECT_EQ(r.stage, "start");
  EXPECT_EQ(r.attempts, 2);
}

TEST_F(ProbesTest, NothingAnsweringTimesOutWithTheRunningStage) {
  auto h = prober.probeEndpoint(auth, {EndpointKind::h2, "h:1", "", "", 0}, h2Node("n", "h:1"));
  sched.advance(4000);
  core.stages[2] = "tls_handshake";
  // The limit counts from the first attempt: 4000 + 5999 is 9999 ms, and one more reaches 10000. A
  // second attempt that starts at 4 s has only 6 s left, not a fresh 10.
  sched.advance(5999);
  EXPECT_FALSE(h.result->done());
  sched.advance(1);
  const auto& r = *h.result->value();
  EXPECT_EQ(r.outcome, ProbeOutcome::timeout);
  // Read from the core through probeStage for the probe still running; only probe 2 was given a
  // stage.
  EXPECT_EQ(r.stage, "tls_handshake");
  EXPECT_EQ(r.elapsedMs, 10000);
  EXPECT_EQ(count("[HomeRegionSelector] probe timeout: n [h2(***)], attempts=2, stage=tls_handshake"), 1);
  EXPECT_TRUE(core.probes[1].cancelled && core.probes[2].cancelled);
  // Replies after the end change nothing.
  core.ok(1, 1000);
  EXPECT_EQ(h.result->value()->outcome, ProbeOutcome::timeout);
}

TEST_F(ProbesTest, CancelTwiceIsHarmless) {
  auto h = prober.probeEndpoint(auth, {EndpointKind::h2, "h:1", "", "", 0}, h2Node("n", "h:1"));
  h.cancel();
  h.cancel();
  EXPECT_EQ(h.result->value()->outcome, ProbeOutcome::cancelled);
  // The core had no stage to report for probe 1, and the result then says "start".
  EXPECT_EQ(h.result->value()->stage, "start");
  EXPECT_TRUE(core.probes[1].cancelled);
  core.probes[1].done({1, 2, {}, "", ""});  // the core's cancelled reply arrives late
  sched.advance(20000);
  EXPECT_EQ(core.probes.size(), 1u) << "no second attempt after the end";
  EXPECT_EQ(sched.liveTimers(), 0u);
}

TEST_F(ProbesTest, SuccessWithoutRequestStepIsAFailure) {
  auto h = prober.probeEndpoint(auth, {EndpointKind::h2, "h:1", "", "", 0}, h2Node("n", "h:1"));
  // Outcome 0 is the core's success, but without a request step there is no latency to give. The
  // dial time is not used instead; the attempt counts as failed and the second one starts, so
  // probe 2 is there for the next line.
  core.probes[1].done({1, 0, {{"dial", 1000}}, "", ""});
  core.probes[2].done({2, 0, {{"dial", 1000}}, "", ""});
  EXPECT_EQ(h.result->value()->outcome, ProbeOutcome::error);
  EXPECT_EQ(h.result->value()->error, "probe succeeded without request step");
}

TEST_F(ProbesTest, ExceptionFromTheAttemptActionCountsAsAFailure) {
  int calls = 0;
  // A throw is caught and handled like a failed attempt: the second one follows at once, so calls
  // is already 2 with no time advanced.
  auto h = runProbeWithRetry(sched, "label", [&](int, auto, auto, auto) {
    ++calls;
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(h.result->value()->error, "boom");
}

TEST_F(ProbesTest, RequestCarriesTheContextAndTheShortIdBits) {
  ProxyNode node{"n", {{"vless", "v:443", std::vector<std::string>{"s.example"},
                         std::vector<std::int64_t>{255, 0, 0, 0, 0, 0, 0, 1}, "pk"},
                        {"h2", "h:1", {}, {}, {}}}};
  prober.probeNode(auth, node);
  ASSERT_EQ(core.probes.size(), 2u);
  const auto& v = core.probes[1].request;
  EXPECT_EQ(v.kind, EndpointKind::vless);
  EXPECT_EQ(v.vlessUserIds, std::vector<std::string>{"vless-user-SECRET"});
  // The same bits as the eight bytes, 255 first and 1 last. As a signed number this is negative;
  // the request carries it unsigned.
  EXPECT_EQ(v.shortId, 0xFF00000000000001ull);
  EXPECT_EQ(v.netToken, "net-token-SECRET");
  // The user ids go out with vless probes only; an h2 request leaves the list empty.
  EXPECT_TRUE(core.probes[2].request.vlessUserIds.empty());
  // The core's own failure text repeats the token here, so the loop below also covers text that
  // comes from outside the prober.
  core.fail(1, "token=net-token-SECRET rejected");
  core.ok(2, 12'000);
  for (const auto& r : logs) {
    EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("v:443"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("s.example"), std::string::npos) << r.message;
  }
}

TEST_F(ProbesTest, NodeRaceTakesTheFirstLatencyAndEndsTheOthers) {
  ProxyNode node{"n", {{"h2", "a:1", {}, {}, {}}, {"quic", "b:1", {}, {}, {}}}};
  std::vector<Pending<ProbeReportItem>> items;
  auto l = prober.probeNode(auth, node, [&](Pending<ProbeReportItem> i) { items.push_back(i); });
  ASSERT_EQ(items.size(), 2u) << "an item per candidate as soon as it starts";
  // The later candidate answers first and wins; its place in the list gives the other no priority.
  core.ok(2, 42'000);
  ASSERT_TRUE(l->done());
  EXPECT_EQ(*l->value(), 42);
  EXPECT_TRUE(core.probes[1].cancelled);
  // The losing item is completed too, as cancelled. A report waits for each of its items, so one
  // left open would keep it from being sent.
  ASSERT_TRUE(items[0]->done());
  EXPECT_EQ(items[0]->value()->result.outcome, ProbeOutcome::cancelled);
  EXPECT_EQ(items[1]->value()->result.outcome, ProbeOutcome::success);
  EXPECT_EQ(items[1]->value()->entry.type, "quic");
}

TEST_F(ProbesTest, NodeWithoutProbeableEntriesGivesNoneAtOnce) {
  ProxyNode node{"n", {{"tuic", "a:1", {}, {}, {}}}};
  auto l = prober.probeNode(auth, node);
  // done() and has_value() answer different questions: the run is over, and it found no latency. A
  // caller must check both.
  ASSERT_TRUE(l->done());
  EXPECT_FALSE(l->value()->has_value());
  EXPECT_TRUE(core.probes.empty());
}

// ---- regions ----

TEST_F(ProbesTest, RegionTakesTheBestNodeWithinTenSeconds) {
  ProxyRegion region{"jp", "Japan", "", {h2Node("a", "a:1"), h2Node("b", "b:1"), h2Node("c", "c:1"), h2Node("d", "d:1")}};
  auto report = buildSpeedTestReport("list", false, "wifi");
  auto best = prober.probeRegionNodes(auth, region, report->collectorFor("jp"));
  // Ids 1 to 4 are the first attempts of a to d, in node order. The 35'000 µs answer of b then
  // gives the region's 35 ms, although a answered before it.
  ASSERT_EQ(core.probes.size(), 4u);
  core.ok(1, 80'000);
  core.ok(2, 35'000);
  core.ok(3, 35'900);
  // d never answers before the limit (its own second attempt starts at 4 s).
  sched.advance(10000);
  ASSERT_TRUE(best->done());
  EXPECT_EQ(*best->value(), 35);
  ASSERT_EQ(report->items.size(), 4u);
  ASSERT_TRUE(report->items[3].second->done());
  // d ends as cancelled, not as a timeout: the region's limit falls at the same 10 s as d's own
  // and takes effect first.
  EXPECT_EQ(report->items[3].second->value()->result.outcome, ProbeOutcome::cancelled);
  // Id 5 is d's second attempt, the only probe started after the first four.
  core.ok(5, 1000);  // a late answer does not count
  EXPECT_EQ(*best->value(), 35);
}

// Many regions at once: no more than the cap reach the core together, and each still ends
// with its own figure.
TEST_F(ProbesTest, GateKeepsAtMostTheCapRunningAndEveryRegionCompletes) {
  constexpr std::size_t kCap = 3;
  NodeProber capped{sched, core, kCap};
  std::vector<Pending<Latency>> results;
  for (int r = 0; r < 6; ++r) {
    ProxyRegion region{"r" + std::to_string(r), "", "", {}};
    for (int n = 0; n < 3; ++n) {
      const std::string name = "n" + std::to_string(r) + std::to_string(n);
      region.nodes.push_back(h2Node(name, name + ":1"));
    }
    results.push_back(capped.probeRegionNodes(auth, region));
  }
  EXPECT_EQ(core.probes.size(), kCap);
  // Six regions of three nodes make 18 endpoints, so 15 wait while 3 run.
  EXPECT_EQ(capped.gate().waiting(), 18u - kCap);
  // Answer whatever the core holds, oldest first, until nothing is left running.
  std::int64_t us = 10'000;
  // Each answer frees a place, and the next waiting probe enters live before ok returns, so the
  // loop ends only when the queue is empty too. The clock stands still meanwhile, so no second
  // attempts are added and the total stays 18.
  while (!core.live.empty()) {
    core.ok(*core.live.begin(), us);
    us += 1'000;
  }
  EXPECT_LE(core.maxLive, kCap);
  EXPECT_EQ(core.probes.size(), 18u) << "every endpoint reached the core once";
  for (std::size_t r = 0; r < results.size(); ++r) {
    ASSERT_TRUE(results[r]->done()) << r;
    ASSERT_TRUE(results[r]->value()->has_value()) << r;
    // Answers grow by 1 ms in the order of starting. Region 0 gets 10, 11 and 12, region 1 gets
    // 13, 14 and 15, so the best of region r is 10 + 3r.
    EXPECT_EQ(**results[r]->value(), 10 + static_cast<std::int64_t>(r) * 3) << "region " << r << " keeps its best node";
  }
  EXPECT_EQ(capped.gate().running(), 0u);
  EXPECT_EQ(capped.gate().waiting(), 0u);
}

// Probes that never answer hold their places only until their runs end: every run still
// finishes by its limit, every started core probe is cancelled and the gate is empty after.
TEST_F(ProbesTest, GateWithHungProbesStillEndsEveryRunByItsLimit) {
  NodeProber capped{sched, core, 2};
  std::vector<Pending<Latency>> nodes;
  for (int n = 0; n < 5; ++n) nodes.push_back(capped.probeNode(auth, h2Node("n" + std::to_string(n), "h:1")));
  EXPECT_EQ(core.probes.size(), 2u);
  // The two hung probes hold both places, so the second attempts due at 4 s have to queue in the
  // gate like the three nodes already waiting. They do not get past the cap.
  sched.advance(10000);
  for (auto& l : nodes) {
    ASSERT_TRUE(l->done());
    EXPECT_FALSE(l->value()->has_value());
  }
  EXPECT_LE(core.maxLive, 2u);
  EXPECT_TRUE(core.live.empty()) << "no core probe outlives its run";
  for (const auto& [id, p] : core.probes) EXPECT_TRUE(p.cancelled) << id;
  EXPECT_EQ(capped.gate().running(), 0u);
  EXPECT_EQ(capped.gate().waiting(), 0u);
  // A reply the core sends after its cancel reaches no one twice and frees nothing twice.
  core.ok(1, 5'000);
  EXPECT_EQ(capped.gate().running(), 0u);
}

// A waiting probe cancelled never reaches the core; the gate frees a running probe's place as
// soon as it is cancelled, even when the core does not answer the cancel.
TEST_F(ProbesTest, GateCancelsWaitingProbesWithoutTheCore) {
  ProbeGate gate{sched, core, 1};
  std::vector<NodeProbeResult> replies;
  auto sink = [&](NodeProbeResult r) { replies.push_back(r); };
  // With one place, a runs while b and c wait. Waiting probes get a non-zero id as well, so a
  // caller cannot mistake waiting for a refusal.
  const auto a = gate.startProbe({}, sink);
  const auto b = gate.startProbe({}, sink);
  const auto c = gate.startProbe({}, sink);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(core.probes.size(), 1u);
  gate.cancelProbe(b);
  // The reply to a cancelled waiting probe is posted to the scheduler rather than called from
  // within cancelProbe, so it arrives only when posted work runs. Outcome 2 is the cancelled one.
  sched.runPosted();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].outcome, 2u);
  gate.cancelProbe(a);  // the core never answers this one
  EXPECT_EQ(core.probes.size(), 2u) << "c starts in a's place";
  EXPECT_FALSE(gate.probeStage(b).has_value());
  // Id 2 is the core's own number and belongs to c: b never reached the core and used none up. The
  // gate's ids and the core's are separate.
  core.ok(2, 7'000);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].outcome, 0u);
  gate.cancelProbe(c);  // harmless after its answer
  core.ok(1, 1'000);    // a's late reply still reaches its caller, once
  core.ok(1, 1'000);
  // One reply each for b, c and a; the repeated answer for a was dropped.
  EXPECT_EQ(replies.size(), 3u);
  EXPECT_EQ(gate.running(), 0u);
}

TEST_F(ProbesTest, RegionWithoutProbeableNodesGivesNoneAndNoItems) {
  ProxyRegion region{"xx", "", "", {{"n", {{"tuic", "a:1", {}, {}, {}}}}}};
  int items = 0;
  // The collector is called when a probe starts, so with nothing to probe it is not called, and
  // the region ends at once with none.
  auto best = prober.probeRegionNodes(auth, region, [&](auto) { ++items; });
  ASSERT_TRUE(best->done());
  EXPECT_FALSE(best->value()->has_value());
  EXPECT_EQ(items, 0);
  EXPECT_FALSE(regionQualifies(region));
}

TEST(RegionFingerprint, OrderFreeButContentBound) {
  IngressEntry v{"vless", "v:1", std::vector<std::string>{"a"}, std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, 1}, "k"};
  IngressEntry h{"h2", "h:1", {}, {}, {}};
  ProxyRegion a{"jp", "", "", {{"n1", {v, h}}, {"n2", {h}}}};
  // Both orders differ from a: the nodes are swapped, and so are the two entries inside n1.
  ProxyRegion b{"jp", "", "", {{"n2", {h}}, {"n1", {h, v}}}};
  EXPECT_EQ(regionFingerprint(a), regionFingerprint(b));
  // One more domain in one entry is enough to change the fingerprint, as it changes what would be
  // probed.
  a.nodes[0].ingress[0].domain->push_back("b");
  EXPECT_NE(regionFingerprint(a), regionFingerprint(b));
}

// ---- access link ----

TEST_F(ProbesTest, AccessReplies) {
  auto samples = [](std::vector<std::pair<int, int>> s) {
    OrderedJson a = OrderedJson::array();
    for (auto [ttl, us] : s) a.push_back({{"ttl", ttl}, {"us", us}});
    return a;
  };
  struct Case {
    OrderedJson reply;
    AccessLatency want;
  };
  // Samples are grouped by ttl, and a negative time is a lost reply. The first row keeps 900, 1100
  // and 1000 at ttl 0, which gives 1 ms. In the third row ttl 0 has only two replies, too few, so
  // the three at ttl 1 are used and give 8 ms. Replies at ttl 3 do not count, even four of them.
  const Case cases[] = {
      {{{"medium", "wifi"}, {"samples", samples({{0, 900}, {0, -1}, {0, 1100}, {0, 1000}})}}, {"wifi", 1, {}}},
      {{{"medium", "ethernet"}, {"samples", samples({{1, 1500}, {1, 2500}, {1, 3000}, {1, 4000}})}}, {"ethernet", 3, {}}},
      {{{"medium", "wifi"}, {"samples", samples({{0, 1000}, {0, 1000}, {1, 7000}, {1, 8000}, {1, 9000}})}}, {"wifi", 8, {}}},
      {{{"medium", "wifi"}, {"samples", samples({{3, 1}, {3, 1}, {3, 1}, {3, 1}})}}, {"wifi", {}, "too_few_replies"}},
      {{{"medium", "wifi"}, {"error", "x"}}, {"wifi", {}, "x"}},
      {OrderedJson::object(), {{}, {}, "no_network"}},
      // Halves round away from zero: 1500 µs → 2 ms.
      {{{"medium", "cellular"}, {"samples", samples({{2, 1000}, {2, 1500}, {2, 2000}})}}, {"cellular", 2, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAccessProbe(c.reply), c.want) << c.reply.dump();
  EXPECT_EQ(count("ttl0=3/4 chosen=ttl0"), 1) << allLogs();

  // A malformed reply throws instead of giving a reason: not an object, neither samples nor error,
  // an unknown medium, or a sample without ttl. An empty object is different and means no network,
  // as in the table above.
  for (const OrderedJson& bad : {OrderedJson::array(), OrderedJson{{"medium", "wifi"}},
                                 OrderedJson{{"medium", "bluetooth"}, {"samples", OrderedJson::array()}},
                                 OrderedJson{{"medium", "wifi"}, {"samples", {{{"us", 1}}}}}})
    EXPECT_THROW(parseAccessProbe(bad), std::runtime_error) << bad.dump();
}

TEST_F(ProbesTest, AccessProbeReasons) {
  // unsupported, bad medium, timeout with a late reply dropped
  auto unsupported = probeAccessLatency(sched, [](auto reply) { reply(HostReply{std::nullopt, true, ""}); });
  EXPECT_EQ(unsupported->value()->reason, "unsupported");

  auto bad = probeAccessLatency(sched, [](auto reply) {
    reply(HostReply{OrderedJson{{"medium", "carrier-pigeon"}, {"samples", OrderedJson::array()}}, false, ""});
  });
  // The exception parseAccessProbe throws for the unknown medium does not escape; it becomes this
  // reason and one log record.
  EXPECT_EQ(bad->value()->reason, "native_error");
  EXPECT_EQ(count("[AccessLatency] probe failed"), 1);

  std::function<void(HostReply)> later;
  auto slow = probeAccessLatency(sched, [&](auto reply) { later = reply; });
  // The limit is 3000 ms: at 2999 the result is still open. The saved reply is then delivered
  // after the end and must not replace the timeout.
  sched.advance(2999);
  EXPECT_FALSE(slow->done());
  sched.advance(1);
  EXPECT_EQ(slow->value()->reason, "timeout");
  later(HostReply{OrderedJson{{"medium", "wifi"}, {"error", "late"}}, false, ""});
  EXPECT_EQ(slow->value()->reason, "timeout");

  // The host's texts reach the log only redacted: an address in a reason and in a failure.
  logs.clear();
  auto refused = probeAccessLatency(sched, [](auto reply) {
    reply(HostReply{OrderedJson{{"medium", "wifi"}, {"error", "icmp to 10.1.2.3:0 refused"}}, false, ""});
  });
  // The caller gets the host's text unchanged; masking applies to what is logged.
  EXPECT_EQ(refused->value()->reason, "icmp to 10.1.2.3:0 refused");
  auto failed = probeAccessLatency(sched, [](auto reply) {
    reply(HostReply{std::nullopt, false, "sendto 10.1.2.3:0 id deadbeefdeadbeef1234"});
  });
  EXPECT_EQ(failed->value()->reason, "native_error");
  EXPECT_EQ(count("[AccessLatency] medium=wifi result=-ms reason=icmp to 1*.*.*.*:0 refused"), 1) << allLogs();
  // The failure's text is in the record's error field, which count does not search, hence this
  // loop. The logs were cleared above, so the record of the earlier bad medium cannot be taken for
  // this one.
  bool failureRedacted = false;
  for (const auto& r : logs)
    if (r.message == "[AccessLatency] probe failed")
      failureRedacted = r.error == "sendto 1*.*.*.*:0 id de*******ea*******34";
  EXPECT_TRUE(failureRedacted) << allLogs();
  EXPECT_EQ(allLogs().find("10.1.2.3"), std::string::npos) << allLogs();
  EXPECT_EQ(allLogs().find("deadbeefdeadbeef"), std::string::npos) << allLogs();
}

TEST(AccessHint, Thresholds) {
  EXPECT_EQ(accessSlowHintKey({"wifi", 49, {}}), std::nullopt);
  // 50 ms is the first value that brings the wifi hint; 49 gives none. A result without a latency
  // gives no hint whatever its reason.
  EXPECT_EQ(accessSlowHintKey({"wifi", 50, {}}), "speed_test_access_slow_wifi");
  EXPECT_EQ(accessSlowHintKey({"cellular", 60, {}}), "speed_test_access_slow_cellular");
  EXPECT_EQ(accessSlowHintKey({"ethernet", 80, {}}), "speed_test_access_slow_ethernet");
  EXPECT_EQ(accessSlowHintKey({"wifi", {}, "timeout"}), std::nullopt);
}

// ---- report ----

TEST(SpeedTestReportBody, KeysAndValues) {
  EXPECT_EQ(normaliseNetworkType("mobile"), "cellular");
  EXPECT_EQ(normaliseNetworkType("wiredEthernet"), "ethernet");
  EXPECT_EQ(normaliseNetworkType("bluetooth"), "other");

  ProbeReportItem item{"node-1", {"vless", "1.2.3.4:443", {}, {}, {}}, "sni.example", {}};
  item.result.outcome = ProbeOutcome::error;
  item.result.elapsedMs = 1234;
  item.result.attempts = 2;
  item.result.stage = "tls";
  std::string longError;
  for (int i = 0; i < 150; ++i) longError += "\xF0\x9F\x98\x80" "a";  // 300 code points
  item.result.error = longError;
  auto m = speedTestItemMap("jp", item);
  // The comparison depends on order as well as on names, since OrderedJson lists its keys in the
  // order they were added.
  const std::vector<std::string> keys{"region", "node",     "protocol", "addr",  "sni",  "outcome",
                                      "latency_ms", "elapsed_ms", "attempts", "stage", "error"};
  std::vector<std::string> got;
  for (auto it = m.begin(); it != m.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(m["addr"], "1.2.3.4:443") << "the service gets the address unmasked";
  // A missing latency is sent as null; the key is not left out.
  EXPECT_TRUE(m["latency_ms"].is_null());
  EXPECT_EQ(m["outcome"], "error");
  const std::string cut = m["error"].get<std::string>();
  // The text has 300 code points in 750 bytes. The first 200 are 100 emoji of four bytes and 100
  // letters, which makes 500 bytes. A cut counted in bytes could split an emoji and leave invalid
  // UTF-8.
  EXPECT_EQ(cut.size(), 100u * 4 + 100u) << "200 code points, each emoji one";

  auto report = buildSpeedTestReport("detail", false, "mobile");
  // Without an access result the three access keys are still in the body, each with null.
  auto body = speedTestReportBody(*report, {m}, std::nullopt);
  std::vector<std::string> bodyKeys;
  for (auto it = body.begin(); it != body.end(); ++it) bodyKeys.push_back(it.key());
  EXPECT_EQ(bodyKeys, (std::vector<std::string>{"scene", "vpn_connected", "network", "items", "access_latency_ms",
                                                "access_medium", "access_reason"}));
  EXPECT_TRUE(body["access_latency_ms"].is_null() && body["access_medium"].is_null() && body["access_reason"].is_null());
  EXPECT_EQ(body["network"], "cellular");
}

TEST_F(ProbesTest, ReportIsSentOnceAfterItsItemsAndAccessResult) {
  int posts = 0;
  OrderedJson sent;
  // HTTP 200 with code 1000 is treated as a failed report: the transport status alone does not
  // mean the service accepted it.
  ReportPostResult answer{200, 1000, "bizz", std::nullopt};
  ReportPoster poster = [&](const OrderedJson& body, auto done) {
    ++posts;
    sent = body;
    done(answer);
  };
  // Nothing probed: nothing sent, even with an access result.
  auto empty = buildSpeedTestReport("list", true, "wifi");
  // The access result is already complete here, so the only thing that can hold the report back is
  // its empty item list.
  empty->accessLatency = makePending<AccessLatency>();
  empty->accessLatency->complete({"wifi", 3, {}});
  sendSpeedTestReport(empty, poster);
  EXPECT_EQ(posts, 0);

  auto report = buildSpeedTestReport("list", true, "wifi");
  std::function<void(HostReply)> hostReply;
  report->accessLatency = probeAccessLatency(sched, [&](auto r) { hostReply = r; });
  auto best = prober.probeRegionNodes(auth, {"jp", "", "", {h2Node("a", "a:1")}}, report->collectorFor("jp"));
  bool done = false;
  // The item and the pending access result are both attached before this call, which then waits
  // for the two of them. The probe's answer alone does not send the report.
  sendSpeedTestReport(report, poster, [&] { done = true; });
  core.ok(1, 20'000);
  EXPECT_EQ(posts, 0) << "waits for the access result";
  hostReply(HostReply{OrderedJson{{"medium", "wifi"}, {"samples", {{{"ttl", 1}, {"us", 4000}},
                                                                   {{"ttl", 1}, {"us", 5000}},
                                                                   {{"ttl", 1}, {"us", 6000}}}}},
                      false, ""});
  EXPECT_EQ(posts, 1);
  // The completion callback runs although the service turned the report down; the failure shows
  // only in the log.
  EXPECT_TRUE(done);
  EXPECT_EQ(sent["items"].size(), 1u);
  EXPECT_EQ(sent["items"][0]["latency_ms"], 20);
  EXPECT_EQ(sent["access_latency_ms"], 5);
  EXPECT_EQ(sent["access_medium"], "wifi");
  EXPECT_TRUE(sent["access_reason"].is_null());
  EXPECT_EQ(count("[SpeedTestReport] report failed: http=200, code=1000, message=bizz"), 1) << allLogs();
}

}  // namespace
}  // namespace tavo::ui::home::regions
