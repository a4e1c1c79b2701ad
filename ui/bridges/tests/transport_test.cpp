/*
 * Runs the transport between App and its core against a scripted fake core. A typical test gives
 * the fake a script, builds a TavoTransport on its bindings and starts it with
 * ensureTransportInit; the attach slot can then post records at once or after a delay. Those
 * records are handled only while the test's loop runs, so a test waits with runUntil and then
 * reads the fake's journal, its recorded calls, the free counts and the captured log lines. The
 * last two groups need no core and call the log policy and the field decoder directly.
 */
#include "ui/bridges/transport.hpp"

#include <gtest/gtest.h>

// These tests run the scripted fake core, built with the stand-ins in testing/.
#ifdef TAVO_FAKE_CORE

#include <atomic>
#include <map>

#include "lib/methodcodec/codec.hpp"
#include "ui/bridges/tests/fake_core_fixture.hpp"
#include "ui/bridges/vpn.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/prefs.hpp"

namespace tavo::ui::bridges {
namespace {

using testing::FakeCore;
using testing::LogCapture;
using testing::TestLoop;
using testing::json;

std::map<int, int> postedByKind(const FakeCore& core) {
  std::map<int, int> m;
  for (auto& j : core.journal())
    if (j.contains("posted")) ++m[j["posted"].get<int>()];
  return m;
}

struct TransportTest : ::testing::Test {
  FakeCore core;
  TestLoop loop;
  MemorySecureStore secure;
  LogCapture log;
};

TEST_F(TransportTest, AttachesInPortFormAndStartsWithTheStoredEndpointValues) {
  secure.items["base_url_for_app"] = "https://custom.example";
  secure.items["resolved_endpoint_for_app"] = "203.0.113.9";
  TavoTransport t(core.bindings(), loop.poster(), &secure);
  ASSERT_TRUE(t.ensureTransportInit({"api.one", "api.two"}));
  EXPECT_TRUE(t.ensureTransportInit({"ignored"}));  // memoised: one transport_init
  auto attach = core.calls("tavo_attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0]["form"], "port");
  EXPECT_EQ(attach[0]["flag"], 0);
  auto init = core.calls("transport_init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["hosts"], json({"api.one", "api.two"}));
  EXPECT_EQ(init[0]["base"], "https://custom.example");
  // Only base_url_for_app and resolved_endpoint_for_app were stored, so the resolved base, which
  // has its own key, goes out empty.
  EXPECT_EQ(init[0]["resolved"], "");
  EXPECT_EQ(init[0]["endpoint"], "203.0.113.9");
  EXPECT_EQ(log.count("Loaded custom baseUrl from storage"), 1);
}

TEST_F(TransportTest, WithoutTheCoreEveryRequestIsRefusedAtOnce) {
  TavoTransport t(nullptr, loop.poster(), &secure);
  EXPECT_FALSE(t.ensureTransportInit({"api.one"}));
  ApiRequest r;
  r.name = "getUserInfo";
  // A false return means the callback will not run, so a caller has to handle the refusal from the
  // return value.
  EXPECT_FALSE(t.submit(0, r, [](HttpExchange) { FAIL(); }));
  EXPECT_EQ(t.attachOnce(), 0u);
}

TEST_F(TransportTest, HttpExchangeComesBackDecodedAndIsFreedOnce) {
  core.script({{"http", {{"getUserInfo", {{"status", 200}, {"code", 0}, {"message", "ok"},
                                           {"fields", {{"email", "me@example.com"}}}, {"api_host", "api.one"}}}}}});
  TavoTransport t(core.bindings(), loop.poster(), &secure);
  ASSERT_TRUE(t.ensureTransportInit({"api.one"}));
  ApiRequest r;
  r.name = "getUserInfo";
  r.path = "/api/user/info";
  r.method = "get";
  std::optional<HttpExchange> got;
  ASSERT_TRUE(t.submit(0, r, [&](HttpExchange e) { got = std::move(e); }));
  // The policy is attached by request id after the submit. This works because the answer is
  // delivered through the loop, which has not run yet, so the request is still pending here.
  t.setRequestPolicy(t.lastRequestId(), {true, false});
  EXPECT_EQ(t.logConfigOf(t.lastRequestId()).print, true);
  ASSERT_TRUE(loop.runUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->httpStatus, 200);
  EXPECT_EQ(got->fields["email"], "me@example.com");
  EXPECT_EQ(got->apiHost, "api.one");
  EXPECT_EQ(t.pendingCount(), 0u);
  EXPECT_EQ(core.frees(4), 1);
  EXPECT_TRUE(core.faults().empty()) << core.faults()[0].dump();
  auto req = core.calls("http_request");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["path"], "/api/user/info");
}

// Every record the core posts is freed exactly once through its kind's slot, whether App
// knows its id or not, and with four threads posting, each thread's order is kept.
TEST_F(TransportTest, EveryKindIsFreedOnceAndEachThreadKeepsItsOrder) {
  json posts = json::array();
  for (int th = 0; th < 4; ++th)
    posts.push_back({{"kind", 1}, {"category", 5}, {"level", 1}, {"count", 200}, {"thread", th},
                     {"text", "t" + std::to_string(th)}});
  for (int k : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}) posts.push_back({{"kind", k}, {"request", 999}, {"thread", k % 4}});
  core.script({{"slots", {{"tavo_attach", {{"posts", posts}}}}}});
  TavoTransport t(core.bindings(), loop.poster(), &secure);
  TavoVpn vpn(t);  // kinds 5-10 have their owner
  ASSERT_TRUE(t.ensureTransportInit({"api.one"}));
  // The 12 are the records of the second loop, one for each remaining kind, so the wait ends at
  // 800 + 12 = 812 frees.
  const int total = 4 * 200 + 12;
  ASSERT_TRUE(loop.runUntil([&] {
    int freed = 0;
    for (auto& j : core.journal()) freed += j.contains("free");
    return freed == total;
  }));
  EXPECT_TRUE(core.faults().empty()) << core.faults()[0].dump();
  // Per thread, the core lines arrived in posting order.
  for (int th = 0; th < 4; ++th) {
    // Starting at -1 lets the number 0 pass the strict comparison. Each line is the tag followed
    // by a number, as in INFO t2 17; the number must grow within a thread, while lines of other
    // threads may stand in between.
    int last = -1, seen = 0;
    for (const auto& l : log.lines) {
      const std::string tag = "INFO t" + std::to_string(th) + " ";
      if (l.rfind(tag, 0) != 0) continue;
      const int n = std::stoi(l.substr(tag.size()));
      EXPECT_GT(n, last);
      last = n;
      ++seen;
    }
    EXPECT_EQ(seen, 200);
  }
}

TEST_F(TransportTest, VpnKindsWithoutTheirOwnerAreReportedAndShapesAreChecked) {
  TavoTransport t(core.bindings(), loop.poster(), &secure);
  // A well-formed message is a pair, the kind and the record. Three numbers are reported with
  // their text, while a pair whose second entry is not a number is dropped silently.
  t.onTransportPortMessage(PortMessage{true, {7, 1, 2}, "[7, 1, 2]"});
  EXPECT_EQ(log.count("[TavoTransport] Unexpected port message: [7, 1, 2]"), 1);
  t.onTransportPortMessage(PortMessage{true, {7, std::nullopt}, "[7, \"x\"]"});
  EXPECT_EQ(log.count("Unexpected port message"), 1);  // ignored without a line
  t.dispatchPortMessage(5, 0);  // no record: nothing read, nothing freed
  EXPECT_EQ(log.count("[TavoTransport] Unknown message kind: 5"), 1);
  EXPECT_EQ(core.frees(54), 0);
}

TEST_F(TransportTest, ShutdownFreesQueuedRecordsAndThenRefusesPosts) {
  // Records posted while App's loop does not run stay queued; the shutdown frees them, and
  // the core frees what it posts afterwards itself.
  core.script({{"slots", {{"tavo_attach", {{"posts", {{{"kind", 1}, {"count", 50}}, {{"kind", 1}, {"delay_ms", 2000}}}}}}}}});
  // The clock is read before the attach, so the delayed record falls due no earlier than 2000 ms
  // after this point; the sleep until 2500 ms below leaves about half a second for it.
  const auto attached = std::chrono::steady_clock::now();
  TavoTransport t(core.bindings(), loop.poster(), &secure);
  ASSERT_TRUE(t.ensureTransportInit({"api.one"}));
  // The journal is read directly and the loop is left alone, because running it would deliver the
  // records that the test wants to find still queued.
  const auto posted = [&] {
    int n = 0;
    for (auto& j : core.journal()) n += j.contains("posted") ? 1 : 0;
    return n;
  };
  const auto limit = attached + std::chrono::seconds(20);
  while (posted() < 50 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(posted(), 50);
  t.shutdown();
  // Past the delayed record's time: the core, detached, freed it itself.
  std::this_thread::sleep_until(attached + std::chrono::milliseconds(2500));
  // The count stays at 50: after the detach the delayed record is not journaled as posted, and
  // only the queued ones went through App's free slot.
  EXPECT_EQ(posted(), 50);
  EXPECT_EQ(core.frees(5), 50);
  EXPECT_TRUE(core.faults().empty()) << core.faults()[0].dump();
  EXPECT_EQ(core.calls("transport_detach").size(), 1u);
}

TEST_F(TransportTest, ResolvedEndpointsArePersistedInOrderAndAbsentOnesKept) {
  secure.items["api_client_wildcard_label"] = "keep";
  core.script({{"slots", {{"tavo_attach", {{"posts", {{{"kind", 4}, {"base", "https://a"}, {"endpoint", ""}},
                                                      {{"kind", 4}}}}}}}}});
  TavoTransport t(core.bindings(), loop.poster(), &secure);
  ASSERT_TRUE(t.ensureTransportInit({"api.one"}));
  ASSERT_TRUE(loop.runUntil([&] { return core.frees(8) == 2; }));
  EXPECT_EQ(secure.items["resolved_base_url_for_app"], "https://a");
  EXPECT_EQ(secure.items["api_client_wildcard_label"], "keep");
  EXPECT_EQ(secure.items["resolved_endpoint_for_app"], "");
}

TEST_F(TransportTest, BaseUrlCallGoesToTheHostUnchanged) {
  core.script({{"slots", {{"tavo_attach", {{"posts", {{{"kind", 2}, {"method", "vpn.baseUrl.set"}, {"args", {{"urls", {"https://a"}}}}}}}}}}}});
  TavoTransport t(core.bindings(), loop.poster(), &secure);
  Bytes forwarded;
  // The host replies inside the call, so done runs before sendRaw returns; its notImplemented
  // status is what produces the log line checked at the end.
  t.installHooks(TransportHooks{
      .sendRaw =
          [&](Bytes b, std::function<void(HostReply)> done) {
            forwarded = b;
            done(HostReply{VpnHostStatus::notImplemented, {}});
          },
      .onApiSpeedTest = [](const ApiSpeedTestBatch&) {},
      .onInternalExchange = [](const HttpExchange&, std::uint32_t, const LogPolicy&) {},
  });
  ASSERT_TRUE(t.ensureTransportInit({"api.one"}));
  ASSERT_TRUE(loop.runUntil([&] { return !forwarded.empty(); }));
  auto call = tavo::methodcodec::decode_method_call(forwarded);
  ASSERT_TRUE(call);
  EXPECT_EQ(call.value->method, "vpn.baseUrl.set");
  EXPECT_EQ(log.count("[TransportHooks] vpn.baseUrl.set not delivered: VpnHostStatus.notImplemented"), 1);
}

TEST(CoreLinePolicy, CategoriesDecideTheSinks) {
  const LogPolicy quiet{false, true}, loud{true, true};
  // The pairs are print and persist, so quiet only persists and loud does both. Categories 0, 3
  // and 9 come out unchanged here, 2 and 6 drop persist and leave print alone, while 5 and 7 turn
  // both on, 7 even from a policy with both off.
  struct Case {
    std::uint32_t category;
    LogPolicy policy, want;
  } cases[] = {{0, quiet, quiet}, {2, quiet, {false, false}}, {3, loud, loud}, {5, quiet, loud},
               {7, {false, false}, loud}, {6, loud, {true, false}}, {9, loud, loud}};
  for (const auto& c : cases) {
    const auto got = coreLinePolicy(c.category, c.policy);
    EXPECT_EQ(got.print, c.want.print) << c.category;
    EXPECT_EQ(got.persist, c.want.persist) << c.category;
  }
}

// Exchange fields come from the service through the core: a nesting far deeper than any
// reply is refused before decoding (it used to exhaust the stack), like other broken bytes.
TEST(ExchangeFields, DeepOrBrokenBytesGiveAnEmptyMap) {
  // Builds a map with two keys, code holding 0 and data holding whatever bytes are passed in, so a
  // case made with it varies only the value under data.
  auto withValue = [](std::vector<std::uint8_t> value) {
    std::vector<std::uint8_t> b = {0x82, 0xa4, 'c', 'o', 'd', 'e', 0x00, 0xa4, 'd', 'a', 't', 'a'};
    b.insert(b.end(), value.begin(), value.end());
    return b;
  };
  // Makes one single-element array per level with 7 in the innermost, so nested(20) takes twenty
  // steps of at(0) to reach it.
  auto nested = [](std::size_t levels) {
    std::vector<std::uint8_t> v(levels, 0x91);
    v.push_back(0x07);
    return v;
  };
  const auto shallow = decodeExchangeFields(withValue(nested(20)).data(), withValue(nested(20)).size());
  ASSERT_TRUE(shallow.contains("data"));
  EXPECT_EQ(shallow["code"], 0);
  auto leaf = shallow["data"];
  for (int i = 0; i < 20; ++i) leaf = leaf.at(0);
  EXPECT_EQ(leaf, 7);

  const std::vector<std::vector<std::uint8_t>> refused = {
      withValue(nested(200000)),  // nested arrays
      withValue(std::vector<std::uint8_t>(100000, 0x81)),  // nested maps, cut short
      {0x92, 0x01, 0x02},  // an array, not a map
      {0x82, 0xa4, 'c', 'o'},  // cut short
      {0xc1},  // reserved marker
  };
  for (const auto& b : refused) {
    // Checking for an object as well as for emptiness matters, since a null json value also counts
    // as empty.
    const auto got = decodeExchangeFields(b.data(), b.size());
    EXPECT_TRUE(got.is_object() && got.empty()) << b.size() << " bytes gave " << got.dump();
  }
}

}  // namespace
}  // namespace tavo::ui::bridges

#endif  // TAVO_FAKE_CORE
