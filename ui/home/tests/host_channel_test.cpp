/*
 * Checks how the gateway host channel turns loosely typed method replies into typed answers. The
 * fixture hands the channel a fake call function that records the method and arguments and answers
 * with the preset reply. A test therefore sets reply, makes a call and reads the result right
 * after it. Failed and ill-typed replies are covered too, and each has to reach the callback as an
 * empty or fallback answer.
 */
#include "ui/home/host_channel.hpp"

#include <gtest/gtest.h>

#include "ui/bridges/tests/host_envelopes.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::home {
namespace {

using methodcodec::Envelope;
using methodcodec::MethodMap;
using methodcodec::MethodValue;

using ui::testing::fail;
using ui::testing::map;
using ui::testing::ok;

struct Channel : ::testing::Test {
  std::string method;
  MethodValue args;
  Envelope reply;
  std::vector<AppLogRecord> logs;
  // Declared after the members the function writes and reads, so they exist before it can run. r
  // is called before the call returns, which lets the tests capture locals by reference.
  GatewayHostChannel ch{[this](const std::string& m, const MethodValue& a,
                               std::function<void(const Envelope&)> r) {
    method = m;
    args = a;
    r(reply);
  }};
  void SetUp() override {
    appLogger().resetForTests();
    appLogger().setThreshold(0);
    appLogger().addListener([this](const AppLogRecord& r) { logs.push_back(r); });
  }
  // The listener captures this fixture, so it must be gone before the fixture is.
  void TearDown() override { appLogger().resetForTests(); }
};

TEST_F(Channel, TunnelTraffic) {
  struct Case {
    Envelope reply;
    std::optional<TunnelTraffic> out;
    bool logged;
  };
  // A fraction is cut off, 10.7 to 10. A missing counter or a reply that is no map gives no answer
  // silently, while a counter of the wrong type is logged like a failed call.
  const std::vector<Case> cases = {
      {ok(map({{"tx", 10}, {"rx", 3}})), TunnelTraffic{10, 3}, false},
      {ok(map({{"tx", 10.7}, {"rx", 3}})), TunnelTraffic{10, 3}, false},
      {ok(map({{"tx", 1}})), std::nullopt, false},
      {ok(map({{"tx", "10"}, {"rx", 3}})), std::nullopt, true},
      {ok(MethodValue("x")), std::nullopt, false},
      {fail(), std::nullopt, true},
  };
  for (const auto& k : cases) {
    reply = k.reply;
    logs.clear();
    // The outer optional tells whether the callback ran at all, the inner one is its answer.
    std::optional<std::optional<TunnelTraffic>> got;
    ch.tunnelTraffic([&](std::optional<TunnelTraffic> v) { got = v; });
    EXPECT_EQ(method, "tunnel.traffic");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), k.out.has_value());
    if (k.out && *got) {
      EXPECT_EQ((*got)->tx, k.out->tx);
      EXPECT_EQ((*got)->rx, k.out->rx);
    }
    EXPECT_EQ(!logs.empty(), k.logged);
    if (k.logged) {
      EXPECT_EQ(logs[0].message.rfind("[NativeGateway] tunnelTraffic error:", 0), 0u);
    }
  }
}

TEST_F(Channel, MeshStatus) {
  reply = ok(map({{"state", 2}, {"meshIp", 167772161}, {"message", "hi"}}));
  std::optional<MeshStatusReply> got;
  ch.meshStatus([&](std::optional<MeshStatusReply> v) { got = v; });
  EXPECT_EQ(got, (MeshStatusReply{2, 167772161, "hi"}));
  // An empty map is a valid answer made of defaults, unlike the ill-typed replies below, which
  // give none.
  reply = ok(map({}));
  ch.meshStatus([&](std::optional<MeshStatusReply> v) { got = v; });
  EXPECT_EQ(got, MeshStatusReply{});
  for (auto bad : {ok(map({{"message", 5}})), ok(map({{"state", "x"}})), ok(MethodValue(true)),
                   fail()}) {
    reply = bad;
    // Filled beforehand, so an empty value afterwards shows that the callback ran and cleared it.
    got = MeshStatusReply{1, 1, ""};
    ch.meshStatus([&](std::optional<MeshStatusReply> v) { got = v; });
    EXPECT_FALSE(got);
  }
}

TEST_F(Channel, Socks5AndMeshSwitchesAndNetworkLock) {
  struct StatusCase {
    Envelope reply;
    std::optional<std::string> out;
  };
  // Booleans are accepted besides texts: true reads as v4v6 and false as stopped. The text unknown
  // counts as no answer.
  for (const auto& k : std::vector<StatusCase>{{ok("v4"), "v4"},
                                               {ok("unknown"), std::nullopt},
                                               {ok(true), "v4v6"},
                                               {ok(false), "stopped"},
                                               {ok(3), std::nullopt},
                                               {fail(), std::nullopt}}) {
    reply = k.reply;
    std::optional<std::string> got = "sentinel";
    ch.socks5Status([&](std::optional<std::string> v) { got = v; });
    EXPECT_EQ(got, k.out);
  }
  struct SetCase {
    bool value;
    Envelope reply;
    std::string out;
  };
  // true and an empty text both mean success without detail, so the answer follows the requested
  // value: v4v6 for on, off for off. false is a failure, and a null value gives unknown.
  for (const auto& k : std::vector<SetCase>{{true, ok("pending"), "pending"},
                                            {true, ok(true), "v4v6"},
                                            {false, ok(true), "off"},
                                            {true, ok(""), "v4v6"},
                                            {false, ok(""), "off"},
                                            {true, ok(false), "failure"},
                                            {true, ok(MethodValue()), "unknown"},
                                            {true, fail(), "failure"}}) {
    reply = k.reply;
    std::string got;
    ch.setSocks5(k.value, [&](std::string v) { got = v; });
    EXPECT_EQ(got, k.out);
    EXPECT_EQ(method, "socks5.set");
    EXPECT_EQ(args, map({{"value", k.value}}));
  }
  struct BoolCase {
    Envelope reply;
    bool mesh, lock;
  };
  // The two calls differ on a successful reply that is no boolean: the mesh switch takes it as
  // success, the network lock as false.
  for (const auto& k : std::vector<BoolCase>{{ok(true), true, true},
                                             {ok(false), false, false},
                                             {ok("x"), true, false},
                                             {fail(), false, false}}) {
    reply = k.reply;
    // Starting from the opposite values makes a callback that never ran show up as a mismatch.
    bool mesh = !k.mesh, lock = !k.lock;
    ch.setMesh(true, [&](bool v) { mesh = v; });
    EXPECT_EQ(method, "mesh.set");
    ch.isNetworkLock([&](bool v) { lock = v; });
    EXPECT_EQ(method, "isNetworkLock");
    EXPECT_EQ(mesh, k.mesh);
    EXPECT_EQ(lock, k.lock);
  }
}

}  // namespace
}  // namespace tavo::ui::home
