/*
 * Checks the snapshot store and the stores computed from it: starting values, replacement of one
 * part at a time, and which watchers hear of a change. Parts go in through applyStatePart on the
 * snapshot store, and the derived stores, read from the same ProviderContainer, must have followed
 * by the time the call returns. The last test carries the chain one step further, to the status
 * source of the runtime monitors. No test waits, so the expectations hold only while notification
 * stays synchronous.
 */
#include "ui/shell/vpn_stores.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ui/home/runtime_monitors.hpp"
#include "ui/home/tests/fake_host.hpp"

using namespace tavo::ui;
using std::chrono::milliseconds;
using std::chrono::system_clock;

namespace {

// Fields not given here keep their defaults, so two parts built from the same arguments compare
// equal and can serve as expected values.
VpnConnectPart connectPart(ConnectStatus s, std::optional<std::int64_t> at, std::int64_t counter = 0) {
  VpnConnectPart p;
  p.status = s;
  p.connectedAt = at;
  p.topTipCounter = counter;
  return p;
}

}  // namespace

TEST(VpnSnapshotStore, StartsFromTheInitialSnapshot) {
  ProviderContainer c;
  const auto& s = c.read(vpnSnapshotStoreProvider)->state();
  EXPECT_EQ(s.connect.status, ConnectStatus::disconnected);
  EXPECT_FALSE(s.connect.connectedAt);
  EXPECT_EQ(s.connect.topTipCounter, 0);
  EXPECT_FALSE(s.connect.tunnelFlag);
  EXPECT_FALSE(s.autoNode.globalAuto || s.autoNode.localAuto || s.autoNode.foreignAuto);
  EXPECT_TRUE(s.autoNode.appAuto.empty());
  EXPECT_EQ(s.routing.effective, (RoutingFeatures{true, true, true, true}));
  EXPECT_EQ(s.routing.service.state, Tristate::absent);
  EXPECT_EQ(s.routing.user.state, Tristate::absent);

  // Stores read before vpn_init derive from it.
  EXPECT_EQ(c.read(connectionRuntimeStoreProvider)->state(), ConnectionRuntime{});
  // A derived store computes its first value in its constructor, so it is right before any part
  // has arrived.
  EXPECT_EQ(c.read(routingFeaturesStoreProvider)->state(), (RoutingFeatures{true, true, true, true}));
  EXPECT_EQ(c.read(autoNodeDisplayStoreProvider)->state(), AutoNodeDisplay{});
}

TEST(VpnSnapshotStore, APartReplacesOnlyItsOwnPartAndAsAWhole) {
  VpnSnapshotStore store;
  int notified = 0;
  auto sub = store.subscribe([&](const VpnSnapshot&) { ++notified; });
  AutoNodeDisplay a;
  a.globalAuto = "Tokyo 3";
  a.appAuto = {{"mail", "Osaka"}};
  store.applyStatePart(a);
  store.applyStatePart(connectPart(ConnectStatus::connected, 5));
  AutoNodeDisplay b;
  b.localAuto = "Home";
  store.applyStatePart(b);  // the second part of a tag wins completely
  // Part b never set globalAuto or appAuto, so equality with b proves that "Tokyo 3" and the
  // "mail" entry are gone rather than merged.
  EXPECT_EQ(store.state().autoNode, b);
  EXPECT_EQ(store.state().connect, connectPart(ConnectStatus::connected, 5));
  EXPECT_EQ(store.state().routing, RoutingFeaturesPart{});
  EXPECT_EQ(notified, 3);

  VpnSnapshot init;
  init.routing.effective = {false, true, false, true};
  store.applyVpnInit(init);
  EXPECT_EQ(store.state(), init);
}

// Equality ignores the features unless the state is value; otherwise leftover flags in an absent
// entry would make two equal snapshots look different.
TEST(TristateFeatures, FlagsMatterOnlyForAValue) {
  TristateFeatures absentA{Tristate::absent, {true, true, true, true}};
  TristateFeatures absentB{Tristate::absent, {}};
  TristateFeatures valueOff{Tristate::value, {}};
  TristateFeatures valueOn{Tristate::value, {true, false, false, false}};
  EXPECT_EQ(absentA, absentB);
  EXPECT_FALSE(valueOff == valueOn);
  EXPECT_FALSE(valueOff == absentB);
}

TEST(SnapshotDerivedStores, FollowTheirPartAndNotifyOnlyOnChange) {
  ProviderContainer c;
  auto snap = c.read(vpnSnapshotStoreProvider);
  auto runtime = c.read(connectionRuntimeStoreProvider);
  auto routing = c.read(routingFeaturesStoreProvider);
  auto autoNode = c.read(autoNodeDisplayStoreProvider);
  std::vector<std::string> seen;
  auto s1 = runtime->subscribe([&](const ConnectionRuntime&) { seen.push_back("runtime"); });
  auto s2 = routing->subscribe([&](const RoutingFeatures&) { seen.push_back("routing"); });
  auto s3 = autoNode->subscribe([&](const AutoNodeDisplay&) { seen.push_back("auto"); });

  const auto epoch = system_clock::time_point{};
  AutoNodeDisplay named;
  named.foreignAuto = "Paris";
  RoutingFeaturesPart offApps;
  offApps.effective = {true, true, true, false};
  // The copy keeps the effective features equal, so only the user entry differs, and the routing
  // store, which reads effective alone, must stay silent.
  RoutingFeaturesPart offAppsUserOverride = offApps;
  offAppsUserOverride.user = {Tristate::value, {}};
  struct Case {
    const char* what;
    VpnStatePart part;
    std::vector<std::string> notified;
    ConnectionRuntime runtime;
    RoutingFeatures routing;
    AutoNodeDisplay autoNode;
  };
  const RoutingFeatures all{true, true, true, true};
  const RoutingFeatures noApps{true, true, true, false};
  const ConnectionRuntime connected0{ConnectStatus::connected, epoch};
  const ConnectionRuntime connected1500{ConnectStatus::connected, epoch + milliseconds(1500)};
  // The rows are one running sequence, not independent cases: the snapshot store is not reset
  // between them, so each row states the full derived state left by the parts so far. Moving or
  // removing a row can change what later rows must expect.
  const std::vector<Case> cases = {
      {"connecting, no start", connectPart(ConnectStatus::connecting, std::nullopt), {"runtime"},
       {ConnectStatus::connecting, std::nullopt}, all, {}},
      {"connected at 0 is the epoch", connectPart(ConnectStatus::connected, 0), {"runtime"}, connected0, all, {}},
      {"only the tip counter changes", connectPart(ConnectStatus::connected, 0, 4), {}, connected0, all, {}},
      {"connected later", connectPart(ConnectStatus::connected, 1500), {"runtime"}, connected1500, all, {}},
      {"routing features", offApps, {"routing"}, connected1500, noApps, {}},
      {"only an override changes", offAppsUserOverride, {}, connected1500, noApps, {}},
      {"auto names", named, {"auto"}, connected1500, noApps, named},
      {"same auto names again", named, {}, connected1500, noApps, named},
      {"disconnected", connectPart(ConnectStatus::disconnected, std::nullopt), {"runtime"}, ConnectionRuntime{},
       noApps, named},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    seen.clear();
    snap->applyStatePart(k.part);
    EXPECT_EQ(seen, k.notified);
    EXPECT_EQ(runtime->state(), k.runtime);
    EXPECT_EQ(routing->state(), k.routing);
    EXPECT_EQ(autoNode->state(), k.autoNode);
  }
}

TEST(SnapshotDerivedStores, RuntimeMonitorsFollowTheConnectionRuntimeStore) {
  namespace home = tavo::ui::home;
  // These three are declared before the container and so are destroyed after it, which keeps them
  // alive for whatever the container holds on to.
  home::VirtualScheduler scheduler;
  home::testing::FakeHost host;
  home::testing::FakeBattery battery;
  ProviderContainer c;
  auto snap = c.read(vpnSnapshotStoreProvider);
  // Applied before the hooks are installed, so the monitors' source must pick up a status that
  // already exists and not only later changes.
  snap->applyStatePart(connectPart(ConnectStatus::connecting, std::nullopt));
  home::installRuntimeHooks(c, home::testing::idleRuntimeHooks(scheduler, host, battery));
  auto deps = c.read(home::runtimeDepsProvider);
  EXPECT_EQ(deps->connection->state(), ConnectStatus::connecting);
  std::vector<ConnectStatus> seen;
  auto sub = deps->connection->subscribe([&](ConnectStatus s) { seen.push_back(s); });
  snap->applyStatePart(connectPart(ConnectStatus::connected, 10));
  snap->applyStatePart(connectPart(ConnectStatus::connected, 20));  // same status: no news
  snap->applyStatePart(connectPart(ConnectStatus::disconnected, std::nullopt));
  // The second connected part moves connectedAt from 10 to 20 ms, which changes the
  // ConnectionRuntime value but not its status, so three parts give two entries.
  EXPECT_EQ(seen, (std::vector<ConnectStatus>{ConnectStatus::connected, ConnectStatus::disconnected}));
}
