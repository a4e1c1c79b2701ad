/*
 * Checks the conversions from stored or core data to probe values, then runs whole speed tests
 * against a scripted core. The first group needs no core: it feeds texts, reports and JSON
 * straight to the functions. The second is built only with TAVO_FAKE_CORE; there CoreRig links the
 * fake core, transport, probe service and prober, a test scripts the core's answer to probe_start,
 * and the checks read the figures, the posted report and the recorded calls.
 */
#include "ui/home/regions/core_probes.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::home::regions {
namespace {

// The sixteen texts are multiples of 17, from 0 to 15 * 17 = 255, and so reach both ends of the
// byte range.
TEST(CoreProbes, VlessUserIdFromItsStoredTexts) {
  std::vector<std::string> ok;
  for (int i = 0; i < 16; ++i) ok.push_back(std::to_string(i * 17));
  const auto bytes = vlessUserIdBytes(ok);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 16u);
  EXPECT_EQ((*bytes)[15], 255);

  struct Case { const char* name; std::vector<std::string> texts; };
  // Copies the good list and changes one text, so each case built with it has a single reason to
  // be refused.
  auto with = [&](std::size_t i, std::string v) {
    auto t = ok;
    t[i] = std::move(v);
    return t;
  };
  const Case bad[] = {
      {"empty", {}},
      {"15 texts", std::vector<std::string>(ok.begin(), ok.end() - 1)},
      {"above a byte", with(3, "256")},
      {"negative", with(3, "-1")},
      {"not a number", with(0, "x1")},
      {"trailing text", with(0, "12 ")},
      {"empty text", with(7, "")},
  };
  for (const auto& c : bad) EXPECT_FALSE(vlessUserIdBytes(c.texts)) << c.name;
}

TEST(CoreProbes, CoreReportBecomesTheProbeResult) {
  // A status outside 0 to 2, here 7, must come out as 1, the same as status 1.
  struct Case { std::uint32_t status; std::uint32_t outcome; };
  for (const auto& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{7, 1}}) {
    bridges::ProbeReport r;
    r.probeId = 9;
    r.status = c.status;
    EXPECT_EQ(fromCoreReport(r).outcome, c.outcome) << c.status;
  }
  bridges::ProbeReport r;
  // UINT64_MAX does not fit a signed 64-bit number and has to stop at INT64_MAX; a plain cast
  // would turn it into -1.
  r.steps = {{"connect", 5}, {"request", UINT64_MAX}};
  r.stage = "request";
  r.error = "reset";
  const auto out = fromCoreReport(r);
  ASSERT_EQ(out.steps.size(), 2u);
  EXPECT_EQ(out.steps[1].second, INT64_MAX);  // never negative
  EXPECT_EQ(out.stage, "request");
  EXPECT_EQ(out.error, "reset");
}

TEST(CoreProbes, WithoutTheCoreNoProbeStarts) {
  CoreProbeService svc(nullptr);
  // Id 0 says that no probe began, and a callback that runs anyway fails the test.
  EXPECT_EQ(svc.startProbe({}, [](NodeProbeResult) { FAIL(); }), 0u);
  svc.cancelProbe(3);
  EXPECT_FALSE(svc.probeStage(3));
}

TEST(CoreProbes, RegionsFromTheCatalogue) {
  const auto regions = parseProxyRegions(OrderedJson::parse(R"([
    {"code": "JP", "name": "Japan", "nodes": [
      {"name": "jp-1", "ingress": [
        {"type": "h2", "addr": "127.0.0.1:8443"},
        {"type": "vless", "addr": "127.0.0.1:9443", "domain": ["a.example"], "short_id": [0,0,0,0,0,0,0,1], "pub_key": "k"}]}]},
    {"code": "US", "nodes": []}])"));
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].nodes[0].ingress.size(), 2u);
  EXPECT_EQ(regions[0].nodes[0].ingress[1].shortId->back(), 1);
  EXPECT_TRUE(regionQualifies(regions[0]));
  EXPECT_FALSE(regionQualifies(regions[1]));
  // Each text breaks one level: the outer list, the region, its code, an ingress entry.
  for (const char* bad : {R"({"code": "JP"})", R"([1])", R"([{"code": 5}])", R"([{"nodes": [{"ingress": [3]}]}])"}) {
    EXPECT_ANY_THROW(parseProxyRegions(OrderedJson::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace tavo::ui::home::regions

// The probe table of the scripted fake core, built with the stand-ins in testing/.
#ifdef TAVO_FAKE_CORE

#include "ui/bridges/tests/fake_core_fixture.hpp"
#include "ui/shell/prefs.hpp"

namespace tavo::ui::home::regions {
namespace {

using bridges::testing::FakeCore;
using bridges::testing::TestLoop;
using bridges::testing::json;

// JP has an h2 entry, SG a vless entry with domain, short id and key, and US a node without
// entries, which a speed test has to skip.
OrderedJson twoRegions() {
  return OrderedJson::parse(R"([
    {"code": "JP", "nodes": [{"name": "jp-1", "ingress": [{"type": "h2", "addr": "127.0.0.1:8443"}]}]},
    {"code": "SG", "nodes": [{"name": "sg-1", "ingress": [
      {"type": "vless", "addr": "127.0.0.1:9443", "domain": ["sg.example"],
       "short_id": [0,0,0,0,0,0,1,2], "pub_key": "pk"}]}]},
    {"code": "US", "nodes": [{"name": "us-1", "ingress": []}]}])");
}

// The fake core behind App's transport, the probe service on it and a prober on virtual time.
struct CoreRig {
  // Members are destroyed in reverse order, so each one is declared after those it works on. The
  // destructor body runs before that, which shuts the transport down while the core and loop still
  // exist.
  FakeCore core;
  TestLoop loop;
  MemorySecureStore secure;
  bridges::TavoTransport transport{core.bindings(), loop.poster(), &secure};
  CoreProbeService svc{&transport};
  VirtualScheduler sched;
  NodeProber prober{sched, svc};
  ~CoreRig() { transport.shutdown(); }
  // Runs the test until `finished`.
  bool run(const bool& finished) {
    // finished is taken by reference so that each check sees a change made by a callback;
    // runPosted comes first to let the scheduler's posted work bring that change about.
    return loop.runUntil([&] {
      sched.runPosted();
      return finished;
    });
  }
};

TEST(CoreProbesOnTheCore, SpeedTestProbesEveryRegionAndReportsOnce) {
  CoreRig rig;
  auto& core = rig.core;
  // The steps are in microseconds. The expected figure is 35, the request step's 35000 / 1000, and
  // not the 39 of both steps together.
  core.script({{"slots", {{"probe_start", {{"posts", json::array({
      {{"kind", 11}, {"probe", "$id"}, {"status", 0}, {"stage", "request"},
       {"steps", json::array({{{"name", "connect"}, {"us", 4000}}, {{"name", "request"}, {"us", 35000}}})}}})}}}}}});

  SpeedTestInputs in;
  in.regions = parseProxyRegions(twoRegions());
  in.auth.netToken = "net-token";
  for (int i = 0; i < 16; ++i) in.auth.vlessUserIds.push_back(std::to_string(i));
  in.networkType = "mobile";
  // An access probe that answers unsupported must not hold up the run; it shows up as
  // access_reason in the report.
  in.accessProbe = [](std::function<void(HostReply)> done) {
    HostReply r;
    r.unsupported = true;
    done(r);
  };
  std::vector<OrderedJson> posted;
  in.post = [&](const OrderedJson& body, std::function<void(ReportPostResult)> done) {
    posted.push_back(body);
    ReportPostResult r;
    r.httpStatus = 200;
    r.code = 0;
    done(r);
  };
  std::map<std::string, Latency> figures;
  bool finished = false;
  runSpeedTest(rig.prober, in, [&](const std::string& code, Latency l) { figures[code] = l; },
               [&] { finished = true; });
  ASSERT_TRUE(rig.run(finished));

  EXPECT_EQ(figures.size(), 2u);  // the region without endpoints is not probed
  EXPECT_EQ(figures["JP"], 35);
  EXPECT_EQ(figures["SG"], 35);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["scene"], "list");
  EXPECT_EQ(posted[0]["network"], "cellular");
  EXPECT_EQ(posted[0]["items"].size(), 2u);
  EXPECT_EQ(posted[0]["access_reason"], "unsupported");

  const auto calls = core.calls("probe_start");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["kind"], 0);
  EXPECT_EQ(calls[0]["target"], "127.0.0.1:8443");
  EXPECT_EQ(calls[0]["user_id"], "");  // h2 carries no user id
  EXPECT_EQ(calls[0]["token"], "net-token");
  EXPECT_EQ(calls[1]["kind"], 1);
  EXPECT_EQ(calls[1]["domain"], "sg.example");
  // The eight short_id bytes form one number, highest byte first: 0,0,0,0,0,0,1,2 is 1 * 256 + 2 =
  // 258.
  EXPECT_EQ(calls[1]["short_id"], 0x0102);
  EXPECT_EQ(calls[1]["user_id"], "000102030405060708090a0b0c0d0e0f");
  EXPECT_TRUE(core.faults().empty());
}

TEST(CoreProbesOnTheCore, FailedProbeGivesNoFigureAndItsErrorInTheReport) {
  CoreRig rig;
  rig.core.script({{"slots", {{"probe_start", {{"posts", json::array({
      {{"kind", 11}, {"probe", "$id"}, {"status", 1}, {"stage", "connect"}, {"error", "connection refused"}}})}}}}}});
  SpeedTestInputs in;
  in.scene = "detail";
  in.regions = parseProxyRegions(twoRegions());
  in.regions.resize(1);
  std::vector<OrderedJson> posted;
  in.post = [&](const OrderedJson& body, std::function<void(ReportPostResult)> done) {
    posted.push_back(body);
    done({});
  };
  // Two levels of optional: the outer is set once the callback has run, the inner is empty for a
  // failed probe.
  std::optional<Latency> jp;
  bool finished = false;
  runSpeedTest(rig.prober, in, [&](const std::string&, Latency l) { jp = l; }, [&] { finished = true; });
  ASSERT_TRUE(rig.run(finished));
  ASSERT_TRUE(jp);
  EXPECT_FALSE(*jp);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["scene"], "detail");
  // No accessProbe was given, so the report carries null for the access latency.
  EXPECT_TRUE(posted[0]["access_latency_ms"].is_null());
  const auto& item = posted[0]["items"][0];
  EXPECT_EQ(item["outcome"], "error");
  EXPECT_EQ(item["error"], "connection refused");
  EXPECT_EQ(item["attempts"], 2);  // a failure starts the second attempt at once
}

}  // namespace
}  // namespace tavo::ui::home::regions

#endif
