/*
 * Tests NativeGateway against a host written as a lambda. A gateway method calls that lambda,
 * which records the call and either replies at once or leaves the reply callback for the test to
 * use later. The checks look at the value handed to the caller, at the recorded method names and
 * arguments, and at the text left in the shared logger. The last test puts ensureDeviceId on top,
 * with a store in memory.
 */
#include "ui/bridges/native_gateway.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ui/bridges/tests/host_envelopes.hpp"
#include "ui/bridges/transport.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/stores.hpp"
#include "ui/shell/tests/test_support.hpp"

namespace tavo::ui {
namespace {

using methodcodec::Envelope;
using methodcodec::MethodList;
using methodcodec::MethodMap;
using methodcodec::MethodValue;

using testing::map;
using testing::ok;
Envelope failure() { return testing::fail("boom"); }

// A host whose replies the test sets; calls are kept, answered at once or held.
struct GatewayTest : ::testing::Test {
  struct Call {
    std::string method;
    MethodValue args;
    NativeGateway::Reply reply;
  };
  std::vector<Call> calls;
  Envelope reply = ok();
  bool hold = false;
  std::vector<std::string> logs;
  // Declared after the fields its lambda uses, so it is destroyed before them.
  NativeGateway gw = NativeGateway::overInvoke([this](const std::string& m, const MethodValue& a, NativeGateway::Reply r) {
    // Recorded before the reply, so that calls.back().reply can later answer a call that hold left
    // open.
    calls.push_back({m, a, r});
    if (!hold) r(reply);
  });
  void SetUp() override {
    appLogger().resetForTests();
    appLogger().setThreshold(0);
    // Message and error are joined without a space, and the searched texts must match that form.
    // The listener points into this fixture, so the logger is reset again in TearDown.
    appLogger().addListener([this](const AppLogRecord& r) { logs.push_back(std::string(r.level.name) + " " + r.message + r.error); });
  }
  void TearDown() override { appLogger().resetForTests(); }
  int logged(const std::string& needle) const {
    int n = 0;
    // Counts records that contain the text, not occurrences: two hits in one record add 1.
    for (const auto& l : logs) n += l.find(needle) != std::string::npos;
    return n;
  }
};

TEST_F(GatewayTest, NetworkPermissionMapsIntegersAndLogsOtherReplies) {
  // An integer outside -1 to 1 gives no status but is not logged; a reply of another type or a
  // failed call is. So 2 yields nullopt with 0 records, and the text "1" yields nullopt with 1.
  struct Case {
    Envelope reply;
    std::optional<NetworkStatus> want;
    int errors;
  } cases[] = {{ok(1), NetworkStatus::connected, 0},      {ok(0), NetworkStatus::noConnection, 0},
               {ok(-1), NetworkStatus::notAuthorized, 0}, {ok(2), std::nullopt, 0},
               {ok(-2), std::nullopt, 0},                 {ok("1"), std::nullopt, 1},
               {failure(), std::nullopt, 1}};
  for (const auto& c : cases) {
    logs.clear();
    reply = c.reply;
    // The outer optional tells whether the callback ran, the inner one is the answer; with a
    // single one, a nullopt answer would look like no answer.
    std::optional<std::optional<NetworkStatus>> got;
    gw.checkNetworkPermission([&](auto s) { got = s; });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(logged("ERRO [NativeGateway] checkNetworkPermission error:"), c.errors);
  }
  reply = ok("1");
  logs.clear();
  gw.checkNetworkPermission([](auto) {});
  EXPECT_EQ(logged("checkNetworkPermission error: \"1\""), 1);  // the record shows the reply
}

TEST_F(GatewayTest, WindowFrameEndpointsAndOnceCalls) {
  std::optional<WindowButtonsFrame> frame = WindowButtonsFrame{};
  // One side of the wrong type, the text "3", voids the whole frame. The frame starts filled, so
  // the empty result must come from the callback.
  reply = ok(map({{"left", 1}, {"top", 2.5}, {"right", "3"}, {"bottom", 4}}));
  gw.windowButtonsFrame([&](auto f) { frame = f; });
  EXPECT_FALSE(frame);
  reply = ok(map({{"left", 1}, {"top", 2.5}, {"right", 3}, {"bottom", 4}}));
  gw.windowButtonsFrame([&](auto f) { frame = f; });
  EXPECT_EQ(frame, (WindowButtonsFrame{1, 2.5, 3, 4}));

  // An empty byte string: an empty list, no parser call, no record.
  int parses = 0;
  auto parser = [&](const methodcodec::Bytes&) -> std::optional<std::vector<bridges::BusinessEndpoint>> {
    ++parses;
    return std::nullopt;
  };
  logs.clear();
  std::optional<std::size_t> n;
  reply = ok(methodcodec::Bytes{});
  gw.getVpnBaseUrl(parser, [&](auto l) { n = l.size(); });
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(parses, 0);
  EXPECT_TRUE(logs.empty());
  // One byte is enough to get past the empty case and reach the parser, whose nullopt must be
  // logged.
  reply = ok(methodcodec::Bytes{0x90});
  gw.getVpnBaseUrl(parser, [&](auto l) { n = l.size(); });
  EXPECT_EQ(logged("ERRO [NativeGateway] getVpnBaseUrl: failed to parse endpoints"), 1);
  // A failed host call is logged without the addresses its text may hold.
  logs.clear();
  reply = testing::fail("no route to 203.0.113.7:443");
  // Cleared so that the 0 below must come from this failed call and not from an earlier one.
  n.reset();
  gw.getVpnBaseUrl(parser, [&](auto l) { n = l.size(); });
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(logged("ERRO [NativeGateway] getVpnBaseUrl error:"), 1);
  EXPECT_EQ(logged("203.0.113.7"), 0);

  // Two first calls before the host answers send one "closeOtherVpn".
  hold = true;
  int closed = 0;
  gw.closeOtherVpnOnce([&] { ++closed; });
  gw.closeOtherVpnOnce([&] { ++closed; });
  ASSERT_EQ(calls.back().method, "closeOtherVpn");
  const auto sent = calls.size();
  // One reply releases both waiting callers, and a failure counts as done: closed goes from 0 to
  // 2, and the third caller is answered without a new host call.
  calls.back().reply(failure());
  EXPECT_EQ(closed, 2);
  gw.closeOtherVpnOnce([&] { ++closed; });
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(calls.size(), sent);
}

TEST_F(GatewayTest, LocaleSignalsWithoutAStorefrontHandler) {
  // Replaces the fixture's host: the time zone call is answered, and other calls fail with
  // notImplemented.
  gw = NativeGateway::overInvoke([this](const std::string& m, const MethodValue& a, NativeGateway::Reply r) {
    calls.push_back({m, a, r});
    if (m == "getTimezoneCountryCode") return r(ok("JP"));
    Envelope e = failure();
    e.error_code = "notImplemented";
    r(e);
  });
  Locale device;
  device.language = "de";
  device.country = "DD";
  bool done = false;
  gw.loadLocaleSignalsOnce(device, [&] { done = true; });
  ASSERT_TRUE(done);
  EXPECT_EQ(gw.localeSignals().storeRegion, "");
  // The withdrawn country code DD comes out as its successor DE.
  EXPECT_EQ(gw.localeSignals().localeCountry, "DE");
  EXPECT_EQ(gw.localeSignals().timezoneCountry, "JP");
  EXPECT_EQ(calls[0].args, map({{"outputAlpha3Code", false}}));
}

TEST_F(GatewayTest, ArgumentMapsAndFailureRecordsOfTheFireAndForgetCalls) {
  reply = failure();
  // -1 means not called; the failed request must turn it into 0, a false.
  int permission = -1;
  gw.vpnPermissionCallback = [&](bool b) { permission = b; };
  gw.requestVpnPermission(true);
  EXPECT_EQ(permission, 0);  // the waiting screen is released at once
  gw.setNetworkLock(true);
  gw.setDataCollectionSwitch(false);
  gw.setAppLearnMode("active");
  gw.setAppsLearnList({"a", "b"});
  gw.setTransportBuildConfig({"api.one"});
  gw.addNetworkLog("token=abcdefabcdefabcdef");
  // Compared by index, so the entries must follow the order of the calls above. addNetworkLog is
  // checked apart, as the last call, because its text changes on the way.
  const std::vector<std::pair<std::string, MethodValue>> want = {
      {"requestVpnPermission", map({{"networkLockChecked", true}})},
      {"setNetworkLock", map({{"networkLockChecked", true}})},
      {"setDataCollectionSwitch", map({{"value", false}})},
      {"setAppLearnMode", map({{"appLearnMode", "active"}})},
      {"setAppsLearnList", map({{"appsLearnList", MethodList{MethodValue("a"), MethodValue("b")}}})},
      {"transport.buildConfig.set", map({{"apiHosts", MethodList{MethodValue("api.one")}}, {"ignoreStorageApiHost", false}})},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].method, want[i].first);
    EXPECT_EQ(calls[i].args, want[i].second) << want[i].first;
  }
  const auto* line = calls.back().args.find("logContent");
  ASSERT_TRUE(line && line->as_string());
  EXPECT_EQ(line->as_string()->find("abcdefabcdefabcdef"), std::string::npos);  // redacted before it leaves
  for (const char* tag : {"requestVpnPermission error:", "set networkLock error:", "setDataCollectionSwitch error:",
                          "setAppLearnMode error:", "setAppsLearnList error:", "setTransportBuildConfig error:",
                          "addNetworkLog error:"})
    EXPECT_EQ(logged(std::string("ERRO [NativeGateway] ") + tag + "PlatformException(error, boom)"), 1) << tag;

  std::optional<std::string> out;
  // On failure the error text itself is handed over as the output; a null reply gives no output
  // and must clear the text left from this call.
  gw.sendCommand("help", [&](auto s) { out = s; });
  EXPECT_EQ(out, "[NativeGateway] sendCommand error:PlatformException(error, boom)");
  reply = ok();
  gw.sendCommand("help", [&](auto s) { out = s; });
  EXPECT_FALSE(out);
}

TEST_F(GatewayTest, DeleteNetworkLogTakesOnlyABoolean) {
  // Starts true so that the false must come from the callback: a text reply is logged, not read as
  // a yes.
  bool deleted = true;
  reply = ok("yes");
  gw.deleteNetworkLog([&](bool b) { deleted = b; });
  EXPECT_FALSE(deleted);
  EXPECT_EQ(logged("deleteNetworkLog returned unexpected type: \"yes\""), 1);
}


// The one device identifier: stored wins without a host call; the host's text is stored; a null
// or empty answer makes up a version-4 UUID once; a failed call hands its error on and stores
// nothing.
TEST_F(GatewayTest, EnsureDeviceIdAsksTheHostOnceAndKeepsWhatItStored) {
  struct Case {
    const char* name;
    std::string stored;
    Envelope reply;
    int hostCalls;
    std::string want;  // "uuid": a made-up version-4 UUID
    bool error;
  } cases[] = {
      {"stored", "dev-stored", ok("host-id"), 0, "dev-stored", false},
      {"host text", "", ok("host-id"), 1, "host-id", false},
      {"host null", "", ok(), 1, "uuid", false},
      {"host empty", "", ok(""), 1, "uuid", false},
      {"host failed", "", failure(), 1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // hostCalls counts from zero in each row, and the store below is new too, so no identifier
    // carries over.
    calls.clear();
    reply = c.reply;
    auto platform = std::make_shared<testing::MemPlatform>();
    KeyValueStore kv(PrefMap{}, platform, std::make_shared<MemorySecureStore>());
    AuthStore auth(kv);
    if (!c.stored.empty()) auth.setDeviceId(c.stored);
    std::string id, error;
    int answers = 0;
    ensureDeviceId(auth, gw, [&](std::string i, std::string e) {
      id = i;
      error = e;
      ++answers;
    });
    ASSERT_EQ(answers, 1);
    EXPECT_EQ(static_cast<int>(calls.size()), c.hostCalls);
    EXPECT_EQ(!error.empty(), c.error) << error;
    if (c.want == "uuid") {
      // In the 8-4-4-4-12 text form, index 14 opens the third group and holds the version; index
      // 19 opens the fourth and holds the variant, one of 8, 9, a or b.
      ASSERT_EQ(id.size(), 36u) << id;
      EXPECT_EQ(id[14], '4') << id;
      EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    } else {
      EXPECT_EQ(id, c.want);
    }
    EXPECT_EQ(auth.state().deviceId, c.error ? std::string() : id);
    // A second call answers the same identifier without asking the host again.
    const auto before = calls.size();
    std::string again;
    ensureDeviceId(auth, gw, [&](std::string i, std::string) { again = i; });
    // The failed row stored nothing, so it has no identifier to repeat and is left out.
    if (!c.error) {
      EXPECT_EQ(again, id);
      EXPECT_EQ(calls.size(), before);
    }
  }
}

}  // namespace
}  // namespace tavo::ui
