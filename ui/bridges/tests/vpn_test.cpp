/*
 * Drives the VPN side of App against the scripted fake core, from single commands up to the
 * bridge, the inputs sync and the connect actions. The start method puts a transport on the fake,
 * a TavoVpn on the transport and, unless a test declines it, a VpnBridge whose dependencies write
 * into the fixture. Commands go down as slot calls; completions, state parts, host calls,
 * preference writes and events come back as posted records once the loop runs. The script has to
 * be complete before start, since attaching may already post.
 */
#include "ui/bridges/vpn.hpp"

#include <gtest/gtest.h>

#include <map>

// These tests run the scripted fake core, built with the stand-ins in testing/.
#ifdef TAVO_FAKE_CORE

#include "lib/methodcodec/codec.hpp"
#include "ui/bridges/tests/fake_core_fixture.hpp"
#include "ui/bridges/vpn_actions.hpp"
#include "ui/bridges/vpn_bridge.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::bridges {
namespace {

using testing::FakeCore;
using testing::TestLoop;
using testing::json;

class MemoryPrefs : public PlatformPrefs {
 public:
  std::optional<PrefMap> readAll() override { return values; }
  bool write(const std::string& k, const PrefValue& v) override {
    values[k] = v;
    return true;
  }
  bool remove(const std::string& k) override {
    values.erase(k);
    return true;
  }
  PrefMap values;
};

// The core, the loop and the stores are declared before the transport, the vpn and the bridge,
// which are built on them and therefore must end first.
struct VpnTest : ::testing::Test {
  FakeCore core;
  TestLoop loop;
  MemorySecureStore secure;
  std::shared_ptr<MemoryPrefs> prefs = std::make_shared<MemoryPrefs>();
  // This secure store is a separate one, not the member named secure, which goes to the transport;
  // a value written through kv does not show up there.
  KeyValueStore kv{{}, prefs, std::make_shared<MemorySecureStore>()};
  std::vector<std::string> lines;
  std::vector<UiNotice> notices;
  VpnSnapshot snapshot;
  int tokenCleared = 0, authReloaded = 0, topTips = 0;
  std::unique_ptr<TavoTransport> transport;
  std::unique_ptr<TavoVpn> vpn;
  std::unique_ptr<VpnBridge> bridge;
  std::function<void(tavo::methodcodec::MethodValue)> contextSink;  // what the host context reaches
  bool initialIcons = false;

  void SetUp() override {
    // The logger is shared by the whole process, so it is reset before each test. The debug
    // threshold lets low-level lines through, and message and error are joined so that count can
    // find text from either.
    appLogger().resetForTests();
    appLogger().setThreshold(kLevelDebug.value);
    appLogger().addListener([this](const AppLogRecord& r) { lines.push_back(r.message + r.error); });
  }
  // Teardown runs against the order of construction: the bridge refers to the vpn and the vpn to
  // the transport. The logger is reset last, because its listener captures this fixture and lines
  // may still be written while the parts go down.
  void TearDown() override {
    bridge.reset();
    vpn.reset();
    transport.reset();
    appLogger().resetForTests();
  }
  // The script is set before the transport attaches, since records scripted under tavo_attach are
  // posted then. With withBridge false no snapshot, store or host executor is connected and the
  // vpn stays uninitialised, which some tests need.
  void start(const json& script, bool withBridge = true) {
    core.script(script);
    transport = std::make_unique<TavoTransport>(core.bindings(), loop.poster(), &secure);
    ASSERT_TRUE(transport->ensureTransportInit({"api.one"}));
    vpn = std::make_unique<TavoVpn>(*transport);
    if (!withBridge) return;
    VpnBridgeDeps d{
        .buildInputs =
            [] {
              VpnInputs in;
              in.labels.autoLabel = "Auto";
              in.locale.localeCountry = "DD";
              return in;
            },
        .installSnapshot = [this](VpnSnapshot s) { snapshot = std::move(s); },
        .applyPart =
            [this](const VpnStatePart& p) {
              // A state part replaces just its own portion, so a fresh store is loaded with the
              // current snapshot, takes the part, and its whole state is copied back.
              VpnSnapshotStore store;
              store.applyVpnInit(snapshot);
              store.applyStatePart(p);
              snapshot = store.state();
            },
        .postNotice = [this](const UiNotice& n) { notices.push_back(n); },
        .translate = [](const std::string& k) { return "tr:" + k; },
        .topTipOn = [this] { ++topTips; },
        .clearLoginToken = [this] { ++tokenCleared; },
        .reloadAuth = [this] { ++authReloaded; },
        .hostExecutor =
            [](Bytes, std::function<void(HostReply)> done) {
              done(HostReply{VpnHostStatus::ok, tavo::methodcodec::encode_success_envelope(
                                                    tavo::methodcodec::MethodValue(true))});
            },
        // Tests that look at the host context set contextSink first.
        .hostContextSink =
            [this](tavo::methodcodec::MethodValue m) {
              // Calling an empty std::function throws, so tests that do not care about the context
              // leave the sink unset and the value is dropped.
              if (contextSink) contextSink(std::move(m));
            },
        .useAppInitialIcons = [this] { return initialIcons; },
    };
    bridge = std::make_unique<VpnBridge>(*vpn, kv, std::move(d));
    ASSERT_TRUE(bridge->attach());
  }
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

TEST_F(VpnTest, CommandsBeforeInitCompleteAsNotInitializedWithoutASlotCall) {
  start(json::object(), false);
  std::optional<VpnCommandResult> got;
  // The callback runs inside sendConnect, so the result is there without running the loop. Request
  // id 0 marks a command that never got to the core.
  vpn->sendConnect({}, [&](VpnCommandResult r) { got = r; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->requestId, 0u);
  EXPECT_EQ(got->outcome, VpnOutcome::failed);
  EXPECT_EQ(got->detail, "not initialized");
  EXPECT_EQ(got->phase, VpnConnectPhase::vpnInfo);
  EXPECT_TRUE(core.calls("connect").empty());
  EXPECT_FALSE(vpn->sendHostNotification(0));
}

TEST_F(VpnTest, InitFillsTheSnapshotAndCarriesOwnedPreferencesAndInputs) {
  // Both values are stored before start, because vpn_init is told which preferences App owns. Of
  // the three specs only vpnMode is reported: missing has no stored value, and bad carries a type
  // that is not accepted here.
  kv.write("com.tavo.cc/vpnMode", std::int64_t{2});
  kv.write("com.tavo.cc/bad", std::string("x"));
  start({{"slots",
          {{"pref_specs", {{"specs", {{{"key", "com.tavo.cc/vpnMode"}, {"type", 2}, {"role", 0}},
                                      {{"key", "com.tavo.cc/missing"}, {"type", 1}, {"role", 0}},
                                      {{"key", "com.tavo.cc/bad"}, {"type", 0}, {"role", 0}}}}}},
           {"vpn_init", {{"snapshot", {{"view", {{"mode", 2}, {"globalCode", "US"}, {"globalName", "United States"}}},
                                       {"connect", {{"status", 2}, {"connected_at", 1000}}},
                                       {"catalog", {{"global", {{{"code", "US"}, {"name", "United States"}, {"lane0", true}}}},
                                                    {"apps", {{{"name", "mail"}}}}, {"quick", {0, 5}}}},
                                       {"auto", {{"global", "Node 3"}}}}}}}}}});
  EXPECT_EQ(snapshot.view.mode, VpnMode::advance);
  EXPECT_EQ(snapshot.view.globalName, "United States");
  EXPECT_EQ(snapshot.connect.status, ConnectStatus::connected);
  EXPECT_EQ(snapshot.connect.connectedAt, 1000);
  ASSERT_EQ(snapshot.catalog.globalRegions.size(), 1u);
  EXPECT_TRUE(snapshot.catalog.globalLaneFlags["US"][0]);
  EXPECT_EQ(snapshot.catalog.quickAppIndexes, std::vector<std::uint32_t>{0});  // 5 is out of range
  EXPECT_EQ(snapshot.autoNode.globalAuto, "Node 3");
  auto init = core.calls("vpn_init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["owned"], json({"com.tavo.cc/vpnMode"}));
  EXPECT_EQ(init[0]["platform"], "macOS");
  EXPECT_EQ(init[0]["label_auto"], "Auto");
  EXPECT_EQ(init[0]["token_present"], false);
  EXPECT_EQ(count("[TavoVpn] pref spec com.tavo.cc/bad has unknown type / role"), 1);
  EXPECT_EQ(core.frees(51), 1);
  EXPECT_EQ(core.frees(52), 1);
  EXPECT_EQ(vpn->clientId(), 7u);
}

// Outcomes and phases App has no name for read as failed and none, and still reach the user
// with the stage they ended at.
TEST_F(VpnTest, UnlistedOutcomesAndPhasesEndAsFailuresWithTheirStage) {
  // The fake core replaces $id with the id of the call that triggered the post, so each record
  // completes its own command.
  start({{"slots", {{"connect", {{"posts", {{{"kind", 5}, {"request", "$id"}, {"outcome", 7}, {"phase", 3},
                                             {"detail", "routing capability"}}}}}},
                    {"switch_mode", {{"posts", {{{"kind", 5}, {"request", "$id"}, {"outcome", 6}, {"phase", 42}}}}}},
                    {"refresh", {{"posts", {{{"kind", 5}, {"request", "$id"}, {"outcome", 4}, {"phase", 2},
                                             {"detail", "user unavailable"}}}}}},
                    {"disconnect", {{"posts", {{{"kind", 5}, {"request", "$id"}, {"outcome", 0}, {"phase", 9}}}}}}}}});
  struct Case {
    const char* name;
    VpnOutcome outcome;
    VpnConnectPhase phase;
    const char* stage;
    bool shown;
  };
  // Codes without a name are added to the stage in raw form. For connect, phase 3 is known and
  // outcome 7 is not, so the detail is followed by outcome 7; for mode there is no detail and
  // phase 42 stands alone. In the refresh row both codes are listed, so the stage stays empty
  // despite the detail. Disconnect succeeded, so its odd phase 9 is neither staged nor shown.
  const Case cases[] = {
      {"connect", VpnOutcome::failed, VpnConnectPhase::start, "routing capability, outcome 7", true},
      {"mode", VpnOutcome::failed, VpnConnectPhase::none, "phase 42", true},
      {"refresh", VpnOutcome::unavailable, VpnConnectPhase::vpnInfoUserUnavailable, "", true},  // listed codes
      {"disconnect", VpnOutcome::done, VpnConnectPhase::none, "", false},
  };
  std::map<std::string, VpnCommandResult> got;
  vpn->sendConnect({}, [&](VpnCommandResult r) { got["connect"] = r; });
  vpn->sendSwitchMode({}, [&](VpnCommandResult r) { got["mode"] = r; });
  vpn->refreshVpn(VpnRefresh::nodeRegions, false, [&](VpnCommandResult r) { got["refresh"] = r; });
  vpn->sendDisconnect({}, [&](VpnCommandResult r) { got["disconnect"] = r; });
  ASSERT_TRUE(loop.runUntil([&] { return got.size() == 4; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& r = got[c.name];
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.phase, c.phase);
    EXPECT_EQ(VpnActions::failureStage(r), c.stage);
    EXPECT_EQ(VpnActions::shouldShowConnectFailure(r), c.shown);
  }
  EXPECT_EQ(count("ended with outcome 7 at phase 3, read as VpnOutcome.failed at VpnConnectPhase.start"), 1);
  EXPECT_EQ(count("ended with outcome 6 at phase 42, read as VpnOutcome.failed at VpnConnectPhase.none"), 1);
  EXPECT_EQ(vpn->pendingCount(), 0u);
}

TEST_F(VpnTest, CommandsCompleteByIdInAnyOrderAndRefusalsAreNotInitialized) {
  // The 150 ms delay makes the first command finish last, so the results can only be matched by
  // request id. A return of 0 from preload_info is the core's refusal, which leaves nothing
  // pending.
  start({{"slots", {{"connect", {{"posts", {{{"kind", 5}, {"request", "$id"}, {"outcome", 0}, {"delay_ms", 150}}}}}},
                    {"switch_mode", {{"posts", {{{"kind", 5}, {"request", "$id"}, {"outcome", 99}, {"phase", 42}}}}}},
                    {"preload_info", {{"returns", 0}}}}}});
  std::vector<std::pair<std::string, VpnCommandResult>> got;
  vpn->sendConnect({}, [&](VpnCommandResult r) { got.emplace_back("connect", r); });
  vpn->sendSwitchMode({}, [&](VpnCommandResult r) { got.emplace_back("mode", r); });
  ASSERT_TRUE(loop.runUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(got[0].first, "mode");
  EXPECT_EQ(got[0].second.outcome, VpnOutcome::failed);  // unlisted code
  EXPECT_EQ(got[0].second.phase, VpnConnectPhase::none);
  EXPECT_EQ(got[1].first, "connect");
  EXPECT_EQ(got[1].second.outcome, VpnOutcome::done);
  std::optional<VpnCommandResult> refused;
  vpn->sendPreloadInfo([&](VpnCommandResult r) { refused = r; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->detail, "not initialized");
  EXPECT_EQ(count("[TavoVpn] command rejected by core"), 1);
  EXPECT_EQ(vpn->pendingCount(), 0u);
}

TEST_F(VpnTest, RecordBytesOfTheTabledRequests) {
  start(json::object());
  TavoVpn::ConnectRequest tray;
  tray.source = VpnCommandSource::tray;
  tray.flags = {false, true, false, false, false, true};  // window hidden, after a region choice
  vpn->sendConnect(tray, nullptr);
  TavoVpn::DisconnectRequest signOut{VpnCommandSource::system, VpnStopReason::logout, false,
                                     VpnNetworkLockPolicy::ifChecked, VpnStatusWriteback::disconnectedZeroTime, false};
  vpn->sendDisconnect(signOut, nullptr);
  vpn->sendSwitchMode({VpnCommandSource::tray, VpnMode::advance, true, false}, nullptr);
  vpn->sendSelect({VpnCommandSource::homeB, OptimizeNodeSelectionScope::global, "mail", "intelligent", "Auto"}, nullptr);
  vpn->sendSetAppPrefs(false, nullptr);
  vpn->sendRoutingApplyServer(VpnRoutingPresence::absent, {}, nullptr);
  vpn->sendBatchAutoApps({}, nullptr);
  vpn->sendBatchAutoApps({"a", "b"}, nullptr);
  vpn->refreshVpn(VpnRefresh::connectStatus, false, nullptr);
  EXPECT_EQ(core.calls("connect")[0]["hex"], "03000000000100000001000000000000");
  EXPECT_EQ(core.calls("disconnect")[0]["hex"], "050000000300000000000000030000000200000000000000");
  // Numbers are little-endian with two hex digits to a byte: source tray as 3 in four bytes, mode
  // advance as 2 in four bytes, then true and false as one byte each and two zero bytes of fill.
  EXPECT_EQ(core.calls("switch_mode")[0]["hex"], "030000000200000001000000");
  auto sel = core.calls("select")[0];
  EXPECT_EQ(sel["app"], "");  // only the app lane carries the application
  // Positions count hex digits, so 112 is byte 56 and the 8 digits cover four bytes.
  EXPECT_EQ(sel["hex"].get<std::string>().substr(112, 8), "01000000");
  EXPECT_EQ(core.calls("set_app_prefs")[0]["hex"], "00000100");
  EXPECT_EQ(core.calls("routing_apply_server")[0]["hex"], "0000000001010101");
  auto batches = core.calls("batch_auto_apps");
  // An empty list is passed as null with a count of 0.
  EXPECT_EQ(batches[0]["null"], true);
  EXPECT_EQ(batches[0]["count"], 0);
  EXPECT_EQ(batches[1]["apps"], json({"a", "b"}));
  auto refresh = core.calls("refresh")[0];
  EXPECT_EQ(refresh["kind"], 6);
  EXPECT_EQ(refresh["flag"], 0);
}

TEST_F(VpnTest, HostCallsAreCarriedBothWaysAndStatePartsReplaceTheirTag) {
  // The core posts a first state and a host call, and holds back the connected state and the
  // completion until the call is answered. The command can therefore complete only if the reply
  // really reached the core.
  start({{"slots",
          {{"connect",
            {{"posts",
              {{{"kind", 7}, {"tag", 1}, {"status", 1}},
               {{"kind", 6}, {"method", "tunnel.start"}, {"args", {{"mode", "global"}}},
                {"on_reply", {{{"kind", 7}, {"tag", 1}, {"status", 2}, {"connected_at", "now"}},
                              {{"kind", 5}, {"request", "$id"}, {"outcome", 0}}}}}}}}}}}});
  std::optional<VpnCommandResult> got;
  vpn->sendConnect({}, [&](VpnCommandResult r) { got = r; });
  ASSERT_TRUE(loop.runUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->outcome, VpnOutcome::done);
  EXPECT_EQ(snapshot.connect.status, ConnectStatus::connected);
  ASSERT_TRUE(snapshot.connect.connectedAt);
  auto replies = core.calls("host_reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["client"], 7);  // answered as the client the call went to
  EXPECT_EQ(replies[0]["status"], 0);
  EXPECT_EQ(replies[0]["reply"]["ok"], true);
  EXPECT_TRUE(core.faults().empty()) << core.faults()[0].dump();
}

TEST_F(VpnTest, HostCallWithoutExecutorAnswersUnavailableOnce) {
  // The record is posted at attach, before the vpn exists, but it waits in the loop, which first
  // runs after start has returned.
  start({{"slots", {{"tavo_attach", {{"posts", {{{"kind", 6}, {"method", "tunnel.status"}}}}}}}}}, false);
  ASSERT_TRUE(loop.runUntil([&] { return !core.calls("host_reply").empty(); }));
  // Running a little longer gives a wrong second answer the chance to appear before the count is
  // taken.
  loop.runFor(std::chrono::milliseconds(50));
  auto replies = core.calls("host_reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["client"], 7);
  EXPECT_EQ(replies[0]["status"], 2);
  EXPECT_EQ(count("without executor"), 1);
}

TEST_F(VpnTest, UnknownStatePartTagsAndOddCodes) {
  start({{"slots", {{"tavo_attach", {{"posts", {{{"kind", 7}, {"tag", 5}, {"delay_ms", 200}},
                                                {{"kind", 7}, {"tag", 1}, {"status", 7}, {"delay_ms", 200}},
                                                {{"kind", 7}, {"tag", 0}, {"mode", 3}, {"delay_ms", 200}}}}}}}}});
  // All three records are freed, the one with the unknown tag included. Status 7 reads as
  // disconnected, while mode 3 leaves the mode without a value.
  ASSERT_TRUE(loop.runUntil([&] { return core.frees(56) == 3; }));
  EXPECT_EQ(count("[TavoVpn] unknown state part: 5"), 1);
  EXPECT_EQ(snapshot.connect.status, ConnectStatus::disconnected);
  EXPECT_FALSE(snapshot.view.mode.has_value());
}

TEST_F(VpnTest, WriteBacksKeepTheirOrderAndAccountResetsReload) {
  // Type 0 is a removal here: k is written with 5 and then removed, so handling the two in the
  // wrong order would leave it in the store. The account reset comes last in the script, so
  // waiting for its reload means the earlier writes are done.
  start({{"slots", {{"tavo_attach", {{"posts", {{{"kind", 8}, {"key", "k"}, {"type", 2}, {"int", 5}, {"delay_ms", 200}},
                                                {{"kind", 8}, {"key", "k"}, {"type", 0}, {"delay_ms", 200}},
                                                {{"kind", 8}, {"key", "s"}, {"type", 3}, {"text", "v"}, {"delay_ms", 200}},
                                                {{"kind", 10}, {"delay_ms", 200},
                                                 {"prefs", {{{"key", "com.tavo.cc/userId"}, {"type", 0}},
                                                            {{"key", "l"}, {"type", 4}, {"list", {"a"}}}}}}}}}}}}});
  ASSERT_TRUE(loop.runUntil([&] { return authReloaded == 1; }));
  EXPECT_FALSE(kv.contains("k"));
  EXPECT_EQ(kv.read<std::string>("s"), "v");
  EXPECT_EQ(kv.read<StringList>("l"), StringList{"a"});
  EXPECT_EQ(tokenCleared, 1);
}

TEST_F(VpnTest, WriteBackBeforeTheStoreIsAttachedIsDropped) {
  start({{"slots", {{"tavo_attach", {{"posts", {{{"kind", 8}, {"key", "k"}, {"type", 1}, {"bool", true}}}}}}}}}, false);
  ASSERT_TRUE(loop.runUntil([&] { return core.frees(57) == 1; }));
  EXPECT_EQ(count("[TavoVpn] PREF k dropped: store not attached"), 1);
}

TEST_F(VpnTest, UiEventsBecomeNotices) {
  start({{"slots", {{"tavo_attach", {{"posts", {{{"kind", 9}, {"event", 0}, {"flag", true}, {"message_key", "boom"}, {"delay_ms", 200}},
                                                {{"kind", 9}, {"event", 0}, {"delay_ms", 200}},
                                                {{"kind", 9}, {"event", 3}, {"delay_ms", 200}},
                                                {{"kind", 9}, {"event", 4}, {"delay_ms", 200}}}}}}}}});
  // Four events give three notices and one top tip. The flagged event with a message key carries
  // its text through translate, so boom becomes tr:boom, while the same event without them has no
  // message.
  ASSERT_TRUE(loop.runUntil([&] { return core.frees(58) == 4; }));
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].key, "connection_failed_message");
  EXPECT_EQ(notices[0].message, "tr:boom");
  EXPECT_EQ(notices[0].presentation, "toast");
  EXPECT_EQ(notices[0].displaySeconds, 0);
  // The fixed notices: two seconds, shown where the presenter decides.
  EXPECT_FALSE(notices[1].message.has_value());
  EXPECT_EQ(notices[1].presentation, "auto");
  EXPECT_EQ(notices[1].displaySeconds, 2);
  EXPECT_EQ(notices[2].key, "select_node_failed");
  EXPECT_EQ(notices[2].presentation, "auto");
  EXPECT_EQ(notices[2].displaySeconds, 2);
  EXPECT_EQ(topTips, 1);
}

TEST_F(VpnTest, InputsPushFollowsBackgroundChangesOnly) {
  start(json::object());
  // The start's own follow-up push (the host keeps the context) comes first.
  const auto started = core.calls("update_inputs").size();
  bridge->setAppInBackground(false);  // unchanged: nothing sent
  bridge->setAppInBackground(true);
  bridge->setAppInBackground(true);
  auto pushes = core.calls("update_inputs");
  ASSERT_EQ(pushes.size(), started + 1);
  EXPECT_EQ(pushes.back()["app_in_background"], 1);
  // localeCountry "DD" goes out as "DE" (offset 136).
  const std::string hex = core.calls("vpn_init")[0]["inputs_hex"];
  // The start digit is 136 * 2 + 16 = 288: two digits to a byte, past the offset and eight more
  // bytes. The 16 digits read there are one little-endian eight-byte number, 2.
  EXPECT_EQ(hex.substr(136 * 2 + 16, 16), "0200000000000000");
}

// The keys of a map form, in order, and one entry by key.
std::vector<std::string> keysOf(const tavo::methodcodec::MethodValue& v) {
  // The value must be a map and its keys strings, since both accessors are dereferenced without a
  // check. The order is that of the map, so the tests below also fix the order in which entries
  // are sent.
  std::vector<std::string> out;
  for (const auto& [k, _] : *v.as_map()) out.push_back(*k.as_string());
  return out;
}
const tavo::methodcodec::MethodValue& entry(const tavo::methodcodec::MethodValue& v, const std::string& key) {
  // The result refers into the value passed in, so that value has to outlive it. A missing key
  // throws and so fails the test, instead of returning something to compare.
  for (const auto& [k, x] : *v.as_map())
    if (*k.as_string() == key) return x;
  throw std::out_of_range(key);
}

TEST_F(VpnTest, HostContextCarriesTheInputsAndTheIconStyle) {
  std::vector<tavo::methodcodec::MethodValue> sent;
  contextSink = [&](tavo::methodcodec::MethodValue m) { sent.push_back(std::move(m)); };
  initialIcons = true;
  start(json::object());
  // The bridge start: the context, then the inputs once more (and with them the context).
  EXPECT_EQ(core.calls("update_inputs").size(), 1u);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(keysOf(sent[0]), (std::vector<std::string>{"inputs", "widgetLocale", "useAppInitialIcons", "localeTag"}));
  EXPECT_EQ(*entry(sent[0], "useAppInitialIcons").as_bool(), true);
  // This reference points into sent[0]; a later push_back may move the elements, so it must not be
  // used after the next context is sent.
  const auto& inputs = entry(sent[0], "inputs");
  EXPECT_EQ(keysOf(inputs), (std::vector<std::string>{"token", "deviceId", "userId", "userEmail", "locale", "isPad",
                                                      "platform", "appInBackground", "labels",
                                                      "routingOverrideAvailable", "networkLockChecked",
                                                      "socks5Enabled", "meshEnabled"}));
  EXPECT_EQ(keysOf(entry(inputs, "labels")), (std::vector<std::string>{"auto", "direct", "fastest", "notAccelerated"}));
  EXPECT_EQ(*entry(entry(inputs, "labels"), "auto").as_string(), "Auto");
  EXPECT_EQ(*entry(entry(inputs, "locale"), "localeCountry").as_string(), "DD");
  // A change of the icon style alone goes to the host only; a background change to both.
  initialIcons = false;
  EXPECT_TRUE(bridge->pushHostContext());
  EXPECT_EQ(*entry(sent.back(), "useAppInitialIcons").as_bool(), false);
  EXPECT_EQ(core.calls("update_inputs").size(), 1u);
  bridge->setAppInBackground(true);
  EXPECT_EQ(core.calls("update_inputs").size(), 2u);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(*entry(entry(sent.back(), "inputs"), "appInBackground").as_bool(), true);
}

// The inputs sync over the real stores: the account and the VPN switches push the inputs to
// the core, the icon style the host context alone, and only when it changed.
TEST_F(VpnTest, InputsSyncFollowsTheAccountTheSwitchesAndTheIconStyle) {
  std::vector<tavo::methodcodec::MethodValue> sent;
  contextSink = [&](tavo::methodcodec::MethodValue m) { sent.push_back(std::move(m)); };
  start(json::object());
  AuthStore auth(kv);
  VpnSettingsStore settings(kv);
  UiPrefsStore ui(kv);
  const auto pushes0 = core.calls("update_inputs").size();
  const auto sent0 = sent.size();
  {
    // The block ends the sync before the last changes are made. Creating it pushes nothing by
    // itself, as the exact count after the first change shows.
    VpnInputsSync sync(*bridge, auth, settings, ui);
    auth.setUserEmail("a@example.org");
    EXPECT_EQ(core.calls("update_inputs").size(), pushes0 + 1);
    settings.setSocks5Enabled(true);
    EXPECT_EQ(core.calls("update_inputs").size(), pushes0 + 2);
    const auto sentAfterInputs = sent.size();
    EXPECT_GE(sentAfterInputs, sent0 + 2);  // each push carries the context too
    // replace takes the whole state, so the test edits a copy and changes one field at a time; the
    // sync has to compare the icon style to tell the two edits apart.
    auto state = ui.state();
    state.homeQuickSelectionCollapsed = !state.homeQuickSelectionCollapsed;  // not the icon style
    ui.replace(state);
    EXPECT_EQ(sent.size(), sentAfterInputs);
    state.useAppInitialIcons = !state.useAppInitialIcons;
    ui.replace(state);
    EXPECT_EQ(sent.size(), sentAfterInputs + 1);
    EXPECT_EQ(core.calls("update_inputs").size(), pushes0 + 2);
  }
  // Gone with its owner: no more pushes.
  auth.setUserEmail("b@example.org");
  settings.setSocks5Enabled(false);
  EXPECT_EQ(core.calls("update_inputs").size(), pushes0 + 2);
}

TEST_F(VpnTest, AFailedHostContextIsLoggedAndTheStartMakesNoSecondPush) {
  int calls = 0;
  bool fail = true;
  // The sink throws inside the bridge's own call. The failure must be caught and logged there,
  // since start still expects attach to return true.
  contextSink = [&](tavo::methodcodec::MethodValue) {
    ++calls;
    if (fail) throw std::runtime_error("host gone");
  };
  start(json::object());
  // The start's context failed: no second push of the inputs.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(core.calls("update_inputs").size(), 0u);
  EXPECT_EQ(count("[VpnInputsSync] tavoHost.context.set failed"), 1);
  fail = false;
  EXPECT_TRUE(bridge->pushHostContext());
  EXPECT_EQ(calls, 2);
}

TEST(HostContext, WidgetLocaleByLanguage) {
  // Chinese and Portuguese come out as zh-Hant and pt-BR with or without a region, Spanish and
  // German lose theirs, and unknown, empty or malformed tags fall back to en.
  const std::pair<const char*, const char*> table[] = {
      {"zh-Hant-TW", "zh-Hant"}, {"zh", "zh-Hant"}, {"pt-BR", "pt-BR"}, {"pt", "pt-BR"}, {"es-419", "es"},
      {"de-AT", "de"}, {"xx-YY", "en"}, {"", "en"}, {"-", "en"}};
  for (auto [tag, want] : table) EXPECT_EQ(widgetLocaleFor(tag), want) << tag;
}

// Adds VpnActions on top of the VPN fixture and records its effects rather than performing them.
// Timers are kept in a list and fired by hand, so a wait of minutes costs no time, and the
// prompt's answer function is stored until the test calls it.
struct ActionsTest : VpnTest {
  std::vector<std::pair<std::string, OrderedJson>> events;
  std::function<bool(UiVpnConfigPromptResult)> prompt;
  bool promptShown = true;  // false: nobody could show it
  std::vector<std::string> tips;
  std::vector<std::pair<std::int64_t, std::function<void()>>> timers;
  std::unique_ptr<VpnActions> actions;
  // Call this after start, since it dereferences vpn. The snapshot is handed out by reference, so
  // a test can change the state between the prompt and the answer.
  void make(bool listener) {
    VpnActionsDeps d{
        .snapshot = [this]() -> const VpnSnapshot& { return snapshot; },
        .track = [this](const std::string& e, const OrderedJson& p) { events.emplace_back(e, p); },
        .isNetworkLock = [](std::function<void(bool)> done) { done(false); },
        .setNetworkLockChecked = [](bool) {},
        // Without a listener nobody can show the prompt.
        .requestPermission =
            [this, listener](std::function<bool(UiVpnConfigPromptResult)> a) {
              if (!listener) return false;
              if (promptShown) prompt = a;
              return promptShown;
            },
        .after = [this](std::int64_t ms, std::function<void()> f) { timers.emplace_back(ms, f); },
        .showTip = [this](const std::string& k) { tips.push_back(k); },
        .translate = [](const std::string& k) { return k; },
    };
    actions = std::make_unique<VpnActions>(*vpn, std::move(d));
  }
};

TEST_F(ActionsTest, PermissionRetryWaitsAtMost180sAndRetriesWhenConfirmed) {
  // Each connect is refused with phase 4, which reads as permissionDenied, so a retry in this test
  // runs into the same refusal.
  start({{"slots", {{"connect", {{"posts", {{{"kind", 5}, {"request", "$id"}, {"outcome", 6}, {"phase", 4}, {"detail", "denied"}}}}}}}}});
  make(true);
  TavoVpn::ConnectRequest r;
  // The first flag asks for the retry; with the default flags a refusal is returned without a
  // prompt, as the next test checks.
  r.flags[0] = true;
  std::optional<VpnCommandResult> got;
  actions->startVpnWithPermissionRetry(r, [&](VpnCommandResult res) { got = res; });
  ASSERT_TRUE(loop.runUntil([&] { return static_cast<bool>(prompt); }));
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, 180'000);
  timers[0].second();  // nobody answered in time
  ASSERT_TRUE(got);
  EXPECT_EQ(got->detail, "denied");
  // The timeout already completed the command with the original refusal. A late answer returns
  // false and must not start a connect, so the count stays at one.
  EXPECT_FALSE(prompt(UiVpnConfigPromptResult::confirmed));  // too late: ignored
  EXPECT_EQ(core.calls("connect").size(), 1u);

  got.reset();
  prompt = nullptr;
  actions->startVpnWithPermissionRetry(r, [&](VpnCommandResult res) { got = res; });
  ASSERT_TRUE(loop.runUntil([&] { return static_cast<bool>(prompt); }));
  // Taking the function out clears prompt, so the wait below ends only when a second prompt
  // arrives.
  auto first = std::exchange(prompt, nullptr);
  EXPECT_TRUE(first(UiVpnConfigPromptResult::confirmed));
  // Connected again with the same request; refused again, so the prompt shows again.
  ASSERT_TRUE(loop.runUntil([&] { return static_cast<bool>(prompt); }));
  // One connect comes from the timed-out part, one from the new request and one from its retry.
  // The caller has no result yet, because the second refusal is again waiting for an answer.
  EXPECT_EQ(core.calls("connect").size(), 3u);
  EXPECT_FALSE(got);
  EXPECT_TRUE(prompt(UiVpnConfigPromptResult::cancelled));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->detail, "denied");
  EXPECT_EQ(tips, (std::vector<std::string>{"vpn_config_tip_cancel"}));

  // Nobody can show the prompt: the refusal comes back at once, without a wait.
  got.reset();
  prompt = nullptr;
  promptShown = false;
  timers.clear();
  actions->startVpnWithPermissionRetry(r, [&](VpnCommandResult res) { got = res; });
  ASSERT_TRUE(loop.runUntil([&] { return got.has_value(); }));
  EXPECT_TRUE(timers.empty());
  EXPECT_EQ(got->phase, VpnConnectPhase::permissionDenied);
}

TEST_F(ActionsTest, PermissionRetryOnlyWithItsFlagAndNoReconnectOnceTheTunnelMoved) {
  start({{"slots", {{"connect", {{"posts", {{{"kind", 5}, {"request", "$id"}, {"outcome", 6}, {"phase", 4}, {"detail", "denied"}}}}}}}}});
  make(true);
  // Without the retry flag a refusal never prompts.
  TavoVpn::ConnectRequest plain;
  std::optional<VpnCommandResult> got;
  actions->startVpnWithPermissionRetry(plain, [&](VpnCommandResult res) { got = res; });
  ASSERT_TRUE(loop.runUntil([&] { return got.has_value(); }));
  EXPECT_FALSE(prompt);
  EXPECT_EQ(got->phase, VpnConnectPhase::permissionDenied);

  // Allowed while the tunnel is already on its way up: no second connect, a quiet cancel.
  TavoVpn::ConnectRequest r;
  r.flags[0] = true;
  got.reset();
  actions->startVpnWithPermissionRetry(r, [&](VpnCommandResult res) { got = res; });
  ASSERT_TRUE(loop.runUntil([&] { return static_cast<bool>(prompt); }));
  // The state is changed by hand while the prompt is open. The answer is still taken, so prompt
  // returns true, but the connect count stays at two: the plain request and the first try of this
  // one.
  snapshot.connect.status = ConnectStatus::connecting;
  EXPECT_TRUE(prompt(UiVpnConfigPromptResult::confirmed));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, VpnOutcome::cancelled);
  EXPECT_EQ(got->detail, "cancelled: permission retry");
  EXPECT_EQ(got->phase, VpnConnectPhase::none);
  EXPECT_EQ(core.calls("connect").size(), 2u);
  EXPECT_TRUE(tips.empty());
}

TEST_F(ActionsTest, DisconnectAndAttemptAnalytics) {
  start({{"slots", {{"disconnect", {{"posts", {{{"kind", 5}, {"request", "$id"}, {"outcome", 3}}}}}}}}});
  make(false);
  // The outer optional tells that the callback ran; the inner one holds the error, or nothing when
  // the disconnect went through.
  std::optional<std::optional<std::string>> err;
  actions->disconnect({}, [&](std::optional<std::string> e) { err = e; });
  ASSERT_TRUE(loop.runUntil([&] { return err.has_value(); }));
  EXPECT_EQ(*err, "VpnDisconnectFailed(user)");

  auto a = actions->startConnectAttempt("b", "global");
  EXPECT_EQ(a->attemptId.size(), 16u);
  EXPECT_EQ(a->attemptId.find_first_not_of("0123456789abcdef"), std::string::npos);
  VpnCommandResult res;
  res.outcome = VpnOutcome::unavailable;
  actions->finishConnectAttempt(*a, res);
  // The attempt was finished on the line before, so this second ending adds no event: one for the
  // start and one for the result remain.
  actions->failConnectAttempt(*a, "StateError");  // already reported
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "user_connect_vpn_result");
  EXPECT_EQ(events[1].second["stage"], "user unavailable");
  EXPECT_EQ(events[1].second["client_value"], "failure");
  res.handled = true;
  EXPECT_FALSE(VpnActions::shouldShowConnectFailure(res));
  // Id 0 means the core never took the command, which is no error here; with id 7 the same default
  // outcome becomes one that carries the given label.
  EXPECT_EQ(VpnActions::requireAccepted(VpnCommandResult{}, "x"), std::nullopt);  // never reached the core
  VpnCommandResult taken;
  taken.requestId = 7;
  EXPECT_EQ(VpnActions::requireAccepted(taken, "x"), "VpnTunnelDataFailed(x)");
}

// The sequence steps: both go on once the core has answered, a failed tunnel-data load is
// logged under the caller's tag, a failed node-region refresh is not the step's to report.
TEST_F(ActionsTest, NodeRegionAndTunnelDataStepsGoOnAndLogUnderTheirTag) {
  start({{"slots", {{"refresh", {{"posts", {{{"kind", 5}, {"request", "$id"}, {"outcome", 3}}}}}}}}});
  make(false);
  int went = 0;
  // Each step is a function that takes the continuation to run next. The continuation is called on
  // failure too, so a sequence does not stop here.
  actions->nodeRegionsStep()([&] { ++went; });
  ASSERT_TRUE(loop.runUntil([&] { return went == 1; }));
  actions->tunnelDataStep("[Caller]")([&] { ++went; });
  ASSERT_TRUE(loop.runUntil([&] { return went == 2; }));
  EXPECT_EQ(core.calls("refresh").size(), 2u);
  EXPECT_EQ(count("[Caller] loadTunnelData"), 1);
  EXPECT_EQ(count("VpnTunnelDataFailed(loadTunnelData)"), 1);
}

TEST_F(ActionsTest, SignOutDisconnectBeforeTheCoreStartedGoesOn) {
  // Without the bridge the vpn is not initialised, so the command is refused inside the call and
  // err is set without running the loop.
  start(json::object(), false);
  make(false);
  std::optional<std::optional<std::string>> err;
  actions->disconnect({VpnCommandSource::system, VpnStopReason::logout, false, VpnNetworkLockPolicy::ifChecked,
                       VpnStatusWriteback::disconnectedZeroTime, false},
                      [&](std::optional<std::string> e) { err = e; });
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->has_value());
  EXPECT_EQ(count("[VpnActions] disconnect(logout) not accepted: vpn domain unavailable, continuing"), 1);
}

}  // namespace
}  // namespace tavo::ui::bridges

#endif  // TAVO_FAKE_CORE
