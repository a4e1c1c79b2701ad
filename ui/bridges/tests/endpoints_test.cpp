/*
 * Runs the transport against the scripted fake core: a test writes a JSON script saying what each
 * slot returns or posts, calls the transport, pumps the loop until the posted records arrive, then
 * compares the results with the core's journal. The journal also counts frees per slot, which
 * shows that records are released even when their content is refused or dropped. The last test
 * needs no core: it drives the speed-test report through callbacks whose timing it controls
 * itself.
 */
#include "ui/bridges/transport.hpp"

#include <gtest/gtest.h>

// Endpoint selection, probes, connection pools and the API speed-test report over the
// scripted fake core.
#ifdef TAVO_FAKE_CORE

#include "ui/bridges/tests/fake_core_fixture.hpp"
#include "ui/shell/prefs.hpp"

namespace tavo::ui::bridges {
namespace {

using testing::FakeCore;
using testing::json;
using testing::LogCapture;
using testing::TestLoop;

struct EndpointsTest : ::testing::Test {
  FakeCore core;
  TestLoop loop;
  MemorySecureStore secure;
  LogCapture log;
  std::unique_ptr<TavoTransport> t;
  void start(const json& script) {
    // The script has to be in place before the transport attaches, because it may contain records
    // that the attach call itself posts, as the speed-test batches below do.
    core.script(script);
    t = std::make_unique<TavoTransport>(core.bindings(), loop.poster(), &secure);
    ASSERT_TRUE(t->ensureTransportInit({"api.one"}));
  }
  void TearDown() override {
    // The transport is destroyed first, so that faults the core records while it shuts down are in
    // the journal when it is read on the next line. The message there is evaluated only if the
    // check fails, so the first fault is not indexed on an empty list.
    t.reset();
    EXPECT_TRUE(core.faults().empty()) << core.faults()[0].dump();
  }
};

// The entry of unknown type sits between two known ones, so skipping it must close the gap: three
// entries go in, and the type 1 entry comes out at index 1.
const json kList = json::array({
    {{"type", 0}, {"url", "https://a.example"}, {"selected", true}, {"host", "https://a.example"}},
    {{"type", 7}, {"url", "https://future.example"}},
    {{"type", 1}, {"ip", "203.0.113.4"}, {"port", 443}, {"domain", "n.example"}, {"host", "{\"type\":\"vless\"}"}},
});

TEST_F(EndpointsTest, SelectionsCompleteByTheirOwnIdAndSkipUnknownTypes) {
  // Before the transport is ready: the empty selection at once, no slot call.
  TavoTransport cold(core.bindings(), loop.poster(), &secure);
  std::optional<EndpointSelection> early;
  cold.selectEndpoints(true, [&](EndpointSelection s) { early = std::move(s); });
  ASSERT_TRUE(early);
  EXPECT_EQ(early->requestId, 0u);
  EXPECT_FALSE(early->ok);
  EXPECT_TRUE(core.calls("select_endpoint").empty());

  // Two selections pending: the second's reply comes first.
  start({{"slots", {{"select_endpoint", {{"posts", {{{"kind", 3}, {"request", "$id"}, {"endpoints", kList}, {"delay_ms", 200}}}}}},
                    {"switch_endpoint", {{"posts", {{{"kind", 3}, {"request", "$id"}, {"ok", false}}}}}}}}});
  // The reply to select_endpoint is delayed by 200 ms and the one to switch_endpoint is not, so
  // they arrive in the reverse order of the calls. Matching replies by arrival would hand the
  // failed reply to the first callback.
  std::optional<EndpointSelection> first, second;
  t->selectEndpoints(false, [&](EndpointSelection s) { first = std::move(s); });
  BusinessEndpoint manual;
  manual.type = 0;
  manual.url = "https://b.example";
  t->switchEndpoint(manual, [&](EndpointSelection s) { second = std::move(s); });
  ASSERT_TRUE(loop.runUntil([&] { return second.has_value(); }));
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second->ok);  // ok 0 still completes
  EXPECT_TRUE(second->endpoints.empty());
  ASSERT_TRUE(loop.runUntil([&] { return first.has_value(); }));
  EXPECT_TRUE(first->ok);
  ASSERT_EQ(first->endpoints.size(), 2u);  // the type-7 entry is skipped
  EXPECT_EQ(first->endpoints[0].url, "https://a.example");
  EXPECT_TRUE(first->endpoints[0].selected);
  EXPECT_EQ(first->endpoints[1].ip, "203.0.113.4");
  EXPECT_EQ(first->endpoints[1].port, 443);
  EXPECT_EQ(first->endpoints[1].hostText, "{\"type\":\"vless\"}");
  EXPECT_EQ(core.calls("select_endpoint")[0]["force"], 0);
  // One free for each of the two replies, including the one that reported failure and carried no
  // endpoints.
  EXPECT_EQ(core.frees(7), 2);
}

TEST_F(EndpointsTest, SwitchWritesOnlyTheFieldsOfItsType) {
  start(json::object());
  // Every case starts from an endpoint with all fields filled. Type 0 keeps only the url, types 1
  // and 2 keep ip, port and domain, and the unknown type 5 is sent as type 0 with everything
  // blank.
  struct Case {
    std::uint32_t type;
    json want;
  } cases[] = {
      {0, {{"type", 0}, {"url", "https://u"}, {"ip", ""}, {"port", 0}, {"domain", ""}}},
      {1, {{"type", 1}, {"url", ""}, {"ip", "198.51.100.7"}, {"port", 8443}, {"domain", "d.example"}}},
      {2, {{"type", 2}, {"url", ""}, {"ip", "198.51.100.7"}, {"port", 8443}, {"domain", "d.example"}}},
      {5, {{"type", 0}, {"url", ""}, {"ip", ""}, {"port", 0}, {"domain", ""}}},
  };
  for (const auto& c : cases) {
    BusinessEndpoint e;
    e.type = c.type;
    e.url = "https://u";
    e.ip = "198.51.100.7";
    e.port = 8443;
    e.domain = "d.example";
    t->switchEndpoint(e, [](EndpointSelection) {});
    // The journal grows over the whole loop, so the last entry is the call just made.
    const json got = core.calls("switch_endpoint").back();
    for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(got[it.key()], it.value()) << c.type << it.key();
  }
}

TEST_F(EndpointsTest, ParsedEndpointListsAreFreedOnceWhateverTheyHold) {
  // Parsing needs neither attach nor a ready transport.
  TavoTransport cold(core.bindings(), loop.poster(), &secure);
  core.script({{"slots", {{"parse_endpoints", {{"endpoints", kList}}}}}});
  auto list = cold.parseEndpoints(0, {0x91, 0x01});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].selected);  // the selected flags are dropped
  EXPECT_EQ(core.calls("parse_endpoints")[0]["hex"], "9101");

  core.script({{"slots", {{"parse_endpoints", {{"ok", false}, {"endpoints", kList}}}}}});
  EXPECT_FALSE(cold.parseEndpoints(1, {'x'}));
  core.script({{"slots", {{"parse_endpoints", {{"null", true}}}}}});
  EXPECT_FALSE(cold.parseEndpoints(1, {}));
  // The accepted list and the one marked as not ok are each freed; the null answer leaves nothing
  // to free, hence two and not three.
  EXPECT_EQ(core.frees(7), 2);
  EXPECT_FALSE(TavoTransport(nullptr, loop.poster(), &secure).parseEndpoints(0, {1}));
}

TEST_F(EndpointsTest, ProbesReportTheirStepsAndStageAndCancelThroughTheCore) {
  start({{"slots", {{"probe_start", {{"posts", {{{"kind", 11}, {"probe", "$id"}, {"status", 2}, {"stage", "tls"},
                                                 {"error", "cancelled"}, {"delay_ms", 100},
                                                 {"steps", {{{"name", "tcp_connect"}, {"us", 1200}},
                                                            {{"name", "tls_handshake"}, {"us", 48211}}}}}}}}},
                    {"probe_stage", {{"text", "tls_handshake"}}}}}});
  ProbeRequest r;
  r.kind = 1;
  r.target = "203.0.113.9:443";
  r.token = "acct";
  r.userId = {0xde, 0xad};
  r.serverName = "n.example";
  r.publicKey = "pk";
  // This value needs 54 significant bits, one more than a double holds, so the comparison below
  // fails if the id passes through floating point on its way.
  r.shortId = 0x0102030405060708ull;
  std::optional<ProbeReport> report;
  const auto id = t->startProbe(r, [&](ProbeReport p) { report = std::move(p); });
  ASSERT_NE(id, 0u);
  const json call = core.calls("probe_start")[0];
  EXPECT_EQ(call["user_id"], "dead");
  EXPECT_EQ(call["short_id"], 0x0102030405060708ull);
  EXPECT_EQ(call["domain"], "n.example");
  // Reading the stage and cancelling both happen before the loop is pumped, while the probe is
  // still registered: its report is delivered only by runUntil below.
  EXPECT_EQ(t->readReturnedString(id), "tls_handshake");
  t->cancelProbe(id);
  EXPECT_EQ(core.calls("probe_cancel")[0]["probe"], id);
  ASSERT_TRUE(loop.runUntil([&] { return report.has_value(); }));
  EXPECT_EQ(report->status, 2u);  // cancelled
  ASSERT_EQ(report->steps.size(), 2u);
  EXPECT_EQ(formatProbeStep(report->steps[1]), "tls_handshake=48211us");
  EXPECT_EQ(report->stage, "tls");
  EXPECT_EQ(report->error, "cancelled");
  EXPECT_EQ(core.frees(53), 1);
  EXPECT_EQ(core.frees(63), 1);

  // A refused probe (id 0) registers nothing; no stage without a record.
  r.target.clear();
  EXPECT_EQ(t->startProbe(r, [](ProbeReport) { FAIL(); }), 0u);
  // An empty script gives the core no stage text to return, so the same id that answered before
  // now yields nothing.
  core.script(json::object());
  EXPECT_FALSE(t->readReturnedString(id));
}

TEST_F(EndpointsTest, PoolsAreClearedOnlyOnceTheTransportIsReady) {
  // A transport that was not initialised drops the request without a slot call, so the first
  // journal entry below belongs to the ready one.
  TavoTransport cold(core.bindings(), loop.poster(), &secure);
  cold.clearConnectionPool(0);
  EXPECT_TRUE(core.calls("clear_connection_pool").empty());
  start(json::object());
  t->clearConnectionPool(2);
  EXPECT_EQ(core.calls("clear_connection_pool")[0]["pool"], 2);
}

TEST_F(EndpointsTest, SpeedTestBatchesDecodeWithTheirFallbackNames) {
  start({{"slots", {{"tavo_attach", {{"posts", {{{"kind", 12}, {"trigger", 5}, {"vpn_connected", true},
      {"items", {{{"protocol", 9}, {"endpoint", "https://a"}, {"outcome", 1}, {"elapsed_ms", 30}},
                 {{"protocol", 1}, {"endpoint", "203.0.113.1:443"}, {"domain", "d"}, {"outcome", 2},
                  {"latency_ms", 12}, {"http_status", 200}, {"error", "late"}, {"selected", true}}}}},
      {{"kind", 12}}}}}}}}});
  std::vector<ApiSpeedTestBatch> got;
  t->installHooks(TransportHooks{
      .sendRaw =
          [](Bytes, std::function<void(HostReply)> done) {
            done(HostReply{VpnHostStatus::ok, {}});
          },
      .onApiSpeedTest = [&](const ApiSpeedTestBatch& b) { got.push_back(b); },
      .onInternalExchange = [](const HttpExchange&, std::uint32_t, const LogPolicy&) {},
  });
  // The hooks are installed after the attach: records already queued still find them.
  ASSERT_TRUE(loop.runUntil([&] { return core.frees(64) == 2; }));
  ASSERT_EQ(got.size(), 1u);  // the batch without items is dropped
  EXPECT_EQ(got[0].scene, TransportApiSpeedTestScene::startup);
  EXPECT_TRUE(got[0].vpnConnected);
  // The unknown protocol 9 falls back to "https". A latency or domain that the record leaves out
  // becomes null, while a missing elapsed_ms, as in the second item, becomes 0.
  const auto& a = got[0].items[0];
  EXPECT_EQ(a["protocol"], "https");
  EXPECT_EQ(a["outcome"], "error");
  EXPECT_TRUE(a["latency_ms"].is_null());
  EXPECT_TRUE(a["domain"].is_null());
  const auto& b = got[0].items[1];
  // Comparing the dumped text also fixes the order of the keys, which OrderedJson keeps as
  // inserted.
  EXPECT_EQ(b.dump(), R"({"protocol":"vless","endpoint":"203.0.113.1:443","domain":"d","is_wildcard":false,)"
                      R"("is_fallback":false,"reused_connection":false,"selected":true,"outcome":"timeout",)"
                      R"("latency_ms":12,"elapsed_ms":0,"http_status":200,"error":"late"})");
}

TEST(SpeedTestReport, NetworkTextFromTheMonitorOrTheHostWithinTwoSeconds) {
  LogCapture log;
  ApiSpeedTestBatch batch;
  batch.scene = TransportApiSpeedTestScene::manual;
  batch.items.push_back({{"protocol", "https"}});
  std::vector<std::string> networks;
  // The timer and the host's answer are only stored, so the test decides which of them comes
  // first.
  std::function<void()> timer;
  std::function<void(std::optional<NetworkStatusInfo>, std::string)> hostReply;
  AnalyticsPostResult reply{200, 0, "ok", std::nullopt};
  std::string used = "wifi";
  SpeedTestReportDeps d{
      .usedInterfaces = [&] { return used; },
      .currentNetworkStatus = [&](auto done) { hostReply = std::move(done); },
      .after =
          [&](std::int64_t ms, std::function<void()> f) {
            EXPECT_EQ(ms, 2000);
            timer = std::move(f);
          },
      .report =
          [&](const std::string& scene, bool, const std::string& network, const OrderedJson&, auto done) {
            EXPECT_EQ(scene, "manual");
            networks.push_back(network);
            done(reply);
          },
  };
  submitApiSpeedTestReport(d, batch);  // the monitor knows the network: no host call
  EXPECT_FALSE(hostReply);
  used.clear();
  // HTTP 200 with a non-zero code still counts as a failed report. This reply serves the next two
  // reports, which explains the two warnings below.
  reply = {200, 3, "no", std::nullopt};
  submitApiSpeedTestReport(d, batch);
  NetworkStatusInfo s;
  s.usedInterfaces = "ethernet";
  hostReply(s, "");
  timer();  // too late: nothing more
  submitApiSpeedTestReport(d, batch);
  // This time the limit passes before the host answers: the report goes out with "other", and the
  // host's late reply adds no second one.
  timer();
  hostReply(std::nullopt, "late");
  EXPECT_EQ(networks, (std::vector<std::string>{"wifi", "ethernet", "other"}));
  EXPECT_EQ(log.count("WARN [ApiSpeedTestReport] report failed: http=200 code=3"), 2);
  EXPECT_EQ(log.count("WARN [ApiSpeedTestReport] getCurrentNetworkStatus failed: TimeoutException"), 1);
  // A batch without items sends no report, so the count of networks stays at 3.
  batch.items = OrderedJson::array();
  submitApiSpeedTestReport(d, batch);
  EXPECT_EQ(networks.size(), 3u);
}

}  // namespace
}  // namespace tavo::ui::bridges

#endif  // TAVO_FAKE_CORE
