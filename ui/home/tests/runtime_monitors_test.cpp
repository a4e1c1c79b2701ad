/*
 * Runs the traffic meter, the traffic, mesh and SOCKS5 monitors and the smaller battery,
 * network-lock and clock providers on a virtual clock. Host calls wait in queues, so a test
 * changes the connection status or a switch, advances time, and then answers the request at the
 * front, late or not at all. FakeHost::answer() takes the front without checking, so a request
 * must be waiting. The switches are plain fields read through the hooks: changing one notifies
 * nobody, and a monitor sees it at its next poll, status change or resume tick.
 */
#include "ui/home/runtime_monitors.hpp"

#include <gtest/gtest.h>

#include "ui/home/tests/fake_host.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::home {
namespace {

using testing::FakeBattery;
using testing::FakeHost;

struct Monitors : ::testing::Test {
  VirtualScheduler vs;
  FakeHost host;
  FakeBattery battery;
  ProviderContainer c;
  std::shared_ptr<RuntimeDeps> deps;
  bool background = false, socks5 = false, meshOn = false;
  std::vector<bool> lockWrites;
  std::vector<UiNotice> notices;
  std::vector<NetInterface> interfaces;
  bool listingFails = false;

  // Each call builds new hooks over the same fields, so containers made within one test share the
  // host queues, switches and notices. Tests that loop over containers must clear what one case
  // leaves before the next.
  RuntimeHooks fakes() {
    return RuntimeHooks{
                               .scheduler = vs,
                               .host = host,
                               .battery = battery,
                               .appInBackground = [this] { return background; },
                               .socks5Enabled = [this] { return socks5; },
                               .meshEnabled = [this] { return meshOn; },
                               .setNetworkLockChecked = [this](bool v) { lockWrites.push_back(v); },
                               .postUiEvent = [this](const UiNotice& n) { notices.push_back(n); },
                               .listInterfaces = [this]() -> std::optional<std::vector<NetInterface>> {
                                 // Nothing stands for a failed listing, which is distinct from a
                                 // successful one that found no interface.
                                 if (listingFails) return std::nullopt;
                                 return interfaces;
                               },
                           };
  }
  void SetUp() override {
    installRuntimeHooks(c, fakes());
    deps = c.read(runtimeDepsProvider);
  }
  void setStatus(ConnectStatus s) { deps->connection->replace(s); }
};

// ---- traffic meter ----

TEST(TrafficMeter, RatesSamplesAndResets) {
  const std::int64_t MiB = 1048576;
  TrafficMeter m;
  LiveTrafficState s;
  // First reading: total only, 32 zero samples.
  s = m.feed(s, 1000, 10 * MiB, 2 * MiB);
  // A rate needs two readings, so the first one can give just the total, 10 + 2 = 12 MiB.
  EXPECT_FALSE(s.downRate);
  ASSERT_TRUE(s.total);
  EXPECT_DOUBLE_EQ(*s.total, 12.0);
  EXPECT_EQ(s.samples, std::vector<double>(32, 0.0));
  EXPECT_EQ(s.sequence, 0);
  // Two seconds later 4 MiB more down and 1 MiB more up.
  s = m.feed(s, 3000, 14 * MiB, 3 * MiB);
  ASSERT_TRUE(s.downRate && s.upRate);
  // The rates are MiB per second over the 2 s between readings: (14 - 10) / 2 = 2.0 down and (3 -
  // 2) / 2 = 0.5 up.
  EXPECT_DOUBLE_EQ(*s.downRate, 2.0);
  EXPECT_DOUBLE_EQ(*s.upRate, 0.5);
  EXPECT_EQ(s.sequence, 1);
  // Samples are scaled, not rates: the combined 2.5 MiB per second is stored as 1.0. The new one
  // goes in at the back, and the front still holds a starting zero.
  EXPECT_DOUBLE_EQ(s.samples.back(), 1.0);
  EXPECT_DOUBLE_EQ(s.samples.front(), 0.0);
  // A gap of 6 s publishes no rates and keeps the samples.
  auto kept = s.samples;
  s = m.feed(s, 9000, 15 * MiB, 3 * MiB);
  EXPECT_FALSE(s.downRate);
  EXPECT_EQ(s.samples, kept);
  EXPECT_EQ(s.sequence, 1);
  // A gap of 40 s zeroes them.
  s = m.feed(s, 49000, 16 * MiB, 3 * MiB);
  EXPECT_FALSE(s.downRate);
  EXPECT_EQ(s.samples, std::vector<double>(32, 0.0));
  // Rebuild a rate, then counters that decrease (restarted tunnel) reset the meter.
  s = m.feed(s, 50000, 17 * MiB, 3 * MiB);
  EXPECT_TRUE(s.downRate);
  // One falling counter is enough for a reset: down drops from 17 to 1 MiB while up stays at 3.
  // The reading itself is kept as the new base, so the total is 1 + 3 = 4.
  s = m.feed(s, 51000, 1 * MiB, 3 * MiB);
  EXPECT_FALSE(s.downRate);
  EXPECT_DOUBLE_EQ(*s.total, 4.0);
  EXPECT_EQ(s.samples, std::vector<double>(32, 0.0));
  // Same time twice: a gap of 0 gives no rate.
  s = m.feed(s, 51000, 2 * MiB, 3 * MiB);
  EXPECT_FALSE(s.downRate);
}

TEST(TrafficMeter, SmallRatesUseTheFloorDivisor) {
  TrafficMeter m;
  LiveTrafficState s = m.feed({}, 0, 0, 0);
  // 0.05 MiB in one second.
  s = m.feed(s, 1000, 1048576 / 20, 0);
  // 0.05 MiB per second becomes 0.5, so the divisor is 0.1 here; dividing by the rate itself would
  // draw this trickle as a full 1.0. The tolerance covers 1048576 / 20 being cut to 52428 bytes.
  EXPECT_NEAR(s.samples.back(), 0.5, 1e-4);
}

TEST(TrafficMeter, TextForm) {
  LiveTrafficState s;
  // The text uses other words than the fields: total prints as session and sequence as serial,
  // while samples show as their count.
  EXPECT_EQ(toText(s), "LiveTrafficState(down:null, up:null, session:null, serial:0, samples:0)");
  s.downRate = 2;
  s.upRate = 0.5;
  s.total = 12;
  s.sequence = 3;
  s.samples.assign(32, 0);
  EXPECT_EQ(toText(s), "LiveTrafficState(down:2.0, up:0.5, session:12.0, serial:3, samples:32)");
}

// ---- live traffic coordinator ----

TEST_F(Monitors, LiveTrafficPollsOnlyWhileConnectedAndWatched) {
  auto lt = c.read(liveTrafficCoordinatorProvider);
  // The handle keeps the watch alive; polling needs both this and the connected status.
  auto w = lt->watch();
  vs.advance(3000);
  EXPECT_TRUE(host.traffic.empty());
  setStatus(ConnectStatus::connecting);
  vs.advance(3000);
  EXPECT_TRUE(host.traffic.empty());
  setStatus(ConnectStatus::connected);
  vs.runPosted();  // the first poll runs at the next opportunity
  ASSERT_EQ(host.traffic.size(), 1u);
  FakeHost::answer(host.traffic, std::optional<TunnelTraffic>(TunnelTraffic{0, 0}));
  vs.advance(1000);
  ASSERT_EQ(host.traffic.size(), 1u);
  // TunnelTraffic takes tx first and rx second, so this is 1 MiB received within 1 s of the zero
  // reading: a down rate of 1.0.
  FakeHost::answer(host.traffic, std::optional<TunnelTraffic>(TunnelTraffic{0, 1048576}));
  ASSERT_TRUE(lt->state().downRate);
  EXPECT_DOUBLE_EQ(*lt->state().downRate, 1.0);
  EXPECT_EQ(lt->state().sequence, 1);
  // No watcher: the timer stops; a new watcher restarts it and polls at once.
  w.reset();
  vs.advance(5000);
  EXPECT_TRUE(host.traffic.empty());
  auto w2 = lt->watch();
  EXPECT_EQ(host.traffic.size(), 1u);
  FakeHost::answer(host.traffic, std::optional<TunnelTraffic>(TunnelTraffic{0, 2 * 1048576}));
  // Leaving connected resets the state; a late answer of the old connection is ignored.
  vs.advance(1000);
  ASSERT_EQ(host.traffic.size(), 1u);
  setStatus(ConnectStatus::disconnected);
  EXPECT_EQ(lt->state(), LiveTrafficState{});
  FakeHost::answer(host.traffic, std::optional<TunnelTraffic>(TunnelTraffic{5, 5}));
  EXPECT_EQ(lt->state(), LiveTrafficState{});
  EXPECT_FALSE(lt->tracking());
  // Neither the one-second tick nor the request's time limit may leave a timer behind.
  EXPECT_EQ(vs.liveTimers(), 0u);
}

TEST_F(Monitors, LiveTrafficStartsAtOnceWhenAlreadyConnectedAndPollsOnResume) {
  setStatus(ConnectStatus::connected);
  auto lt = c.read(liveTrafficCoordinatorProvider);
  auto w = lt->watch();
  vs.runPosted();
  // The watch polls at once; the poll at the first opportunity finds that request in flight.
  ASSERT_EQ(host.traffic.size(), 1u);
  EXPECT_TRUE(lt->requestInFlight());
  FakeHost::answer(host.traffic, std::optional<TunnelTraffic>(TunnelTraffic{1, 1}));
  EXPECT_FALSE(lt->requestInFlight());
  // The answer above emptied the queue and no time passes here, so the request found next was sent
  // by the resume tick itself.
  bumpAppResumedTick(c);
  EXPECT_EQ(host.traffic.size(), 1u);
}

TEST_F(Monitors, LiveTrafficIdleTicksDropRatesAtTheFifth) {
  struct Case {
    const char* name;
    int cause;  // 0 none answers, 1 background, 2 unanswered calls hitting the 2 s limit
    // An empty answer or a tick in the background counts as idle at once, so the fifth tick drops
    // the rates. With time-outs the first tick just sends a request; ticks 2 to 6 then count one
    // each, by finding it in flight or by its limit ending it, so the rates last through tick 5.
    int ticksWithRates;  // ticks after the last rate that still show it
  };
  for (Case k : {Case{"none answers", 0, 4}, Case{"background", 1, 4}, Case{"time-outs", 2, 5}}) {
    SCOPED_TRACE(k.name);
    ProviderContainer cc;
    installRuntimeHooks(cc, fakes());
    auto d = cc.read(runtimeDepsProvider);
    // Swapped in before the coordinator is first read, so that it is created while already
    // connected.
    d->connection = std::make_shared<Store<ConnectStatus>>(ConnectStatus::connected);
    host.traffic.clear();
    auto lt = cc.read(liveTrafficCoordinatorProvider);
    auto w = lt->watch();
    vs.runPosted();
    ASSERT_EQ(host.traffic.size(), 1u);
    FakeHost::answer(host.traffic, std::optional<TunnelTraffic>(TunnelTraffic{0, 0}));
    vs.advance(1000);
    FakeHost::answer(host.traffic, std::optional<TunnelTraffic>(TunnelTraffic{0, 1048576}));
    ASSERT_TRUE(lt->state().downRate);
    const auto before = lt->state();
    background = k.cause == 1;
    for (int i = 1; i <= 6; ++i) {
      vs.advance(1000);
      // Answered within the same tick, before the check, so this tick's empty answer is already
      // counted.
      if (k.cause == 0) FakeHost::answer(host.traffic, std::optional<TunnelTraffic>());
      EXPECT_EQ(lt->state().downRate.has_value(), i <= k.ticksWithRates) << "tick " << i;
    }
    EXPECT_FALSE(lt->state().upRate);
    // Going idle clears the rates alone: the total, the drawn samples and the sequence number stay
    // as they were.
    EXPECT_EQ(lt->state().total, before.total);
    EXPECT_EQ(lt->state().samples, before.samples);
    EXPECT_EQ(lt->state().sequence, before.sequence);
    if (k.cause == 2) {
      // A late answer of a timed-out request changes nothing.
      auto late = std::move(host.traffic.front());
      host.traffic.pop_front();
      late(TunnelTraffic{0, 9 * 1048576});
      EXPECT_FALSE(lt->state().downRate);
    }
    background = false;
    // The scheduler and host are shared between cases, so this poller is stopped and its leftover
    // requests are dropped before the next container starts.
    lt->dispose();
    host.traffic.clear();
  }
}

TEST_F(Monitors, LiveTrafficKeepsOneRequestInFlight) {
  setStatus(ConnectStatus::connected);
  auto lt = c.read(liveTrafficCoordinatorProvider);
  auto w = lt->watch();
  vs.runPosted();
  ASSERT_EQ(host.traffic.size(), 1u);
  // The poll at the first opportunity and the next tick find it in flight.
  vs.advance(1000);
  EXPECT_EQ(host.traffic.size(), 1u);
  // The posted first poll and the one-second tick each found the watch's request in flight, and
  // each counted as idle.
  EXPECT_EQ(lt->idleTicks(), 2);
  vs.advance(1000);  // the 2 s limit ends it, then the tick asks again
  EXPECT_EQ(host.traffic.size(), 2u);
}

// ---- mesh ----

TEST_F(Monitors, MeshPollsEveryTwoSecondsWhileConnectedAndEnabled) {
  meshOn = true;
  auto mc = c.read(meshCoordinatorProvider);
  // The mesh is enabled but there is no connection yet, and polling needs both.
  EXPECT_FALSE(mc->polling());
  setStatus(ConnectStatus::connected);
  // The first poll goes out within the status change itself, without waiting for posted work or
  // the two-second timer.
  ASSERT_EQ(host.mesh.size(), 1u);
  FakeHost::answer(host.mesh, std::optional<MeshStatusReply>(MeshStatusReply{1, 0, ""}));
  EXPECT_EQ(mc->state().status, MeshRuntimeStatus::registering);
  vs.advance(1999);
  EXPECT_TRUE(host.mesh.empty());
  vs.advance(1);
  ASSERT_EQ(host.mesh.size(), 1u);
  FakeHost::answer(host.mesh, std::optional<MeshStatusReply>(MeshStatusReply{2, 0x0A000001, ""}));
  EXPECT_EQ(mc->state(), (MeshState{MeshRuntimeStatus::ready, 0x0A000001}));
  // No answer keeps the value.
  vs.advance(2000);
  FakeHost::answer(host.mesh, std::optional<MeshStatusReply>());
  EXPECT_EQ(mc->state().status, MeshRuntimeStatus::ready);
  // Unknown codes read as stopped.
  vs.advance(2000);
  FakeHost::answer(host.mesh, std::optional<MeshStatusReply>(MeshStatusReply{9, 7, ""}));
  // The address is taken over even when the status code is not known: 9 reads as stopped, but 7 is
  // kept.
  EXPECT_EQ(mc->state(), (MeshState{MeshRuntimeStatus::stopped, 7}));
  // Mesh switched off: the next poll stops the timer and resets the state.
  meshOn = false;
  // Clearing the flag tells the coordinator nothing; the timer has to fire once more before it
  // finds the mesh off. That poll sends no request.
  vs.advance(2000);
  EXPECT_TRUE(host.mesh.empty());
  EXPECT_FALSE(mc->polling());
  EXPECT_EQ(mc->state(), MeshState{});
  // Switching it on asks the host, then polls again.
  meshOn = true;
  mc->enableMesh();
  ASSERT_EQ(host.meshSet.size(), 1u);
  EXPECT_TRUE(host.meshSet.front().first);
  // The callback is moved out before pop_front() destroys its entry. It is done by hand because
  // this queue holds pairs, which answer() cannot call.
  auto done = std::move(host.meshSet.front().second);
  host.meshSet.pop_front();
  done(true);
  // The poll starts after the host has confirmed the switch, and at once rather than two seconds
  // later.
  EXPECT_EQ(host.mesh.size(), 1u);
  EXPECT_TRUE(mc->polling());
  // Leaving connected stops and resets; a late answer is ignored.
  setStatus(ConnectStatus::disconnected);
  // This request was sent after the mesh was switched on and is still open when the connection
  // ends.
  FakeHost::answer(host.mesh, std::optional<MeshStatusReply>(MeshStatusReply{2, 1, ""}));
  EXPECT_EQ(mc->state(), MeshState{});
  EXPECT_FALSE(mc->polling());
}

TEST_F(Monitors, MeshFailureNoticeOncePerConnection) {
  meshOn = true;
  setStatus(ConnectStatus::connected);
  auto mc = c.read(meshCoordinatorProvider);
  // Each round answers one poll with the failure code 3 and advances to the next, so three
  // failures in a row must give a single notice.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(host.mesh.size(), 1u);
    FakeHost::answer(host.mesh, std::optional<MeshStatusReply>(MeshStatusReply{3, 0, "x"}));
    vs.advance(2000);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].key, "mesh_error");
  EXPECT_EQ(notices[0].category, "tip");
  EXPECT_EQ(notices[0].presentation, "nativeAlert");
  // The last advance has sent a fourth poll that nobody answers; it is dropped so the front is the
  // new connection's request.
  host.mesh.clear();
  // Leaving the connected status rearms the notice, so the first failure of the next connection is
  // reported again, even with an empty message.
  setStatus(ConnectStatus::disconnected);
  setStatus(ConnectStatus::connected);
  FakeHost::answer(host.mesh, std::optional<MeshStatusReply>(MeshStatusReply{3, 0, ""}));
  EXPECT_EQ(notices.size(), 2u);
  // A resume tick polls at once.
  bumpAppResumedTick(c);
  EXPECT_EQ(host.mesh.size(), 1u);
}

// ---- SOCKS5 ----

TEST(Socks5Addresses, FiltersInterfacesAndAddresses) {
  struct Case {
    const char* name;
    std::vector<NetInterface> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"utun with a digit is skipped",
       {{"utun3", {"192.168.1.5"}}, {"en0", {"192.168.1.9"}}},
       {"192.168.1.9"}},
      {"172.18/16 left out, 172.19 kept",
       {{"eth0", {"172.18.0.5", "172.19.0.5"}}},
       {"172.19.0.5"}},
      {"tunnel-like prefixes, any case",
       {{"TUN0", {"10.0.0.1"}}, {"ppp0", {"10.0.0.2"}}, {"ipsec1", {"10.0.0.3"}},
        {"tavo0", {"10.0.0.4"}}, {"rmnet_data0", {"10.0.0.5"}}, {"ccmni1", {"10.0.0.6"}},
        {"v4-rmnet", {"10.0.0.7"}}, {"clat4", {"10.0.0.8"}}, {"pdp_ip0", {"10.0.0.9"}},
        {"wwan0", {"10.0.0.10"}}, {"wlan0", {"10.0.0.11"}}},
       {"10.0.0.11"}},
      {"loopback, link-local, multicast and 240/4 left out",
       {{"lo", {"127.0.0.1", "::1"}},
        {"eth0", {"169.254.3.4", "224.0.0.1", "240.0.0.1", "255.255.255.255", "192.168.0.2"}}},
       {"192.168.0.2"}},
      {"IPv6 only when no IPv4 is left",
       {{"eth0", {"fe80::1", "fd00::1", "fc12::1", "ff02::1", "2001:db8::5", "169.254.1.1"}}},
       {"2001:db8::5"}},
      {"interface order kept", {{"b", {"10.1.1.1"}}, {"a", {"10.2.2.2", "2001:db8::1"}}},
       {"10.1.1.1", "10.2.2.2"}},
      {"nothing usable", {{"lo", {"127.0.0.1"}}}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(collectLocalAddresses(k.in), k.out);
  }
}

TEST(Socks5Addresses, StatusAnswers) {
  // The stacks differ from the fallback value both, so a status carried over from before can be
  // told from one that was reset.
  const Socks5State prev{Socks5Runtime::running, Socks5Stacks::v6Only, {"old"}};
  struct Case {
    std::optional<std::string> answer;
    Socks5Runtime runtime;
    Socks5Stacks stacks;
  };
  // Three answers mean running, and they name the stacks. Other texts read as failed with both
  // stacks, pending included. No answer keeps the earlier runtime and stacks, but the addresses
  // are replaced in each case.
  for (const Case& k : {Case{"v4v6", Socks5Runtime::running, Socks5Stacks::both},
                        Case{"v4", Socks5Runtime::running, Socks5Stacks::v4Only},
                        Case{"v6", Socks5Runtime::running, Socks5Stacks::v6Only},
                        Case{"stopped", Socks5Runtime::failed, Socks5Stacks::both},
                        Case{"pending", Socks5Runtime::failed, Socks5Stacks::both},
                        Case{std::nullopt, Socks5Runtime::running, Socks5Stacks::v6Only}}) {
    auto s = socks5StateFor(k.answer, prev, {"10.0.0.2"});
    EXPECT_EQ(s.runtime, k.runtime) << k.answer.value_or("none");
    EXPECT_EQ(s.stacks, k.stacks) << k.answer.value_or("none");
    EXPECT_EQ(s.addresses, std::vector<std::string>{"10.0.0.2"});
  }
}

TEST(Socks5Addresses, SystemListingWorks) {
  auto list = listSystemInterfaces();
  // The interfaces depend on the machine, so just the success of the listing is checked; the list
  // may be empty.
  ASSERT_TRUE(list.has_value());
}

TEST_F(Monitors, Socks5LiveFollowsSettingsStatusAndResumes) {
  interfaces = {{"eth0", {"192.168.1.7"}}};
  auto live = c.read(socks5LiveProvider);
  EXPECT_EQ(live->state(), Socks5State{});
  socks5 = true;
  // The switch is a plain field, so the resume tick is what makes the live state read it again.
  bumpAppResumedTick(c);
  // Switched on without a connection, the state is pending with the addresses already listed, and
  // the host is not asked.
  EXPECT_EQ(live->state(),
            (Socks5State{Socks5Runtime::pending, Socks5Stacks::both, {"192.168.1.7"}}));
  setStatus(ConnectStatus::connected);
  ASSERT_EQ(host.socksStatus.size(), 1u);
  FakeHost::answer(host.socksStatus, std::optional<std::string>("v4"));
  EXPECT_EQ(live->state(),
            (Socks5State{Socks5Runtime::running, Socks5Stacks::v4Only, {"192.168.1.7"}}));
  // A failed call keeps the status with fresh addresses; a failed listing gives no addresses.
  listingFails = true;
  bumpAppResumedTick(c);
  FakeHost::answer(host.socksStatus, std::optional<std::string>());
  // The two failures act differently: no status answer keeps running and v4Only, while the failed
  // listing empties the addresses.
  EXPECT_EQ(live->state(), (Socks5State{Socks5Runtime::running, Socks5Stacks::v4Only, {}}));
  // Only the latest rebuild publishes.
  bumpAppResumedTick(c);
  bumpAppResumedTick(c);
  ASSERT_EQ(host.socksStatus.size(), 2u);
  // The front is the older of the two requests. Its v6 is thrown away and the stacks stay v4Only;
  // the newer answer is published, and its unknown text reads as failed.
  FakeHost::answer(host.socksStatus, std::optional<std::string>("v6"));
  EXPECT_EQ(live->state().stacks, Socks5Stacks::v4Only);
  FakeHost::answer(host.socksStatus, std::optional<std::string>("broken"));
  EXPECT_EQ(live->state().runtime, Socks5Runtime::failed);
  socks5 = false;
  bumpAppResumedTick(c);
  // Switched off, the state falls back to its default even though the connection is still up.
  EXPECT_EQ(live->state(), Socks5State{});
}

TEST_F(Monitors, Socks5CoordinatorSwitchesOnAndReports) {
  struct Case {
    const char* name;
    std::optional<std::string> status;
    std::optional<std::string> setAnswer;  // none: no switch expected
    bool notice;
  };
  const std::vector<Case> cases = {
      {"already running", "v4v6", std::nullopt, false},
      {"stopped, switch works", "stopped", "v4", false},
      {"unknown, switch pending", std::nullopt, "pending", false},
      {"switch fails", "stopped", "failure", true},
      {"switch answers off", "stopped", "off", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ProviderContainer cc;
    installRuntimeHooks(cc, fakes());
    auto d = cc.read(runtimeDepsProvider);
    d->connection = std::make_shared<Store<ConnectStatus>>(ConnectStatus::disconnected);
    socks5 = true;
    notices.clear();
    // The coordinator is read before the live state; the answers below count on its request
    // standing first in the queue.
    cc.read(socks5CoordinatorProvider);
    auto live = cc.read(socks5LiveProvider);
    d->connection->replace(ConnectStatus::connected);
    // The live state and the coordinator each ask once.
    ASSERT_EQ(host.socksStatus.size(), 2u);
    FakeHost::answer(host.socksStatus, k.status);                                // coordinator
    FakeHost::answer(host.socksStatus, std::optional<std::string>("stopped"));  // live
    // A missing status is treated like stopped: the coordinator switches the proxy on unless it
    // knows that it runs.
    if (!k.setAnswer) {
      EXPECT_TRUE(host.socksSet.empty());
    } else {
      ASSERT_EQ(host.socksSet.size(), 1u);
      EXPECT_TRUE(host.socksSet.front().first);
      auto done = std::move(host.socksSet.front().second);
      host.socksSet.pop_front();
      done(*k.setAnswer);
    }
    // Both ways rebuild the live state.
    ASSERT_EQ(host.socksStatus.size(), 1u);
    // Left unanswered and dropped, since the next case uses the same host and expects exactly two
    // requests.
    host.socksStatus.clear();
    // A pending switch is no failure and stays silent; off is one, because on was asked for.
    ASSERT_EQ(notices.size(), k.notice ? 1u : 0u);
    if (k.notice) {
      EXPECT_EQ(notices[0].key, "socks5_proxy_error");
      EXPECT_EQ(notices[0].presentation, "toast");
    }
  }
}

TEST_F(Monitors, Socks5CoordinatorIdleWhenDisabled) {
  // The live state is not read here, so an empty queue speaks for the coordinator alone. The
  // switch is off by default in the fixture.
  c.read(socks5CoordinatorProvider);
  setStatus(ConnectStatus::connected);
  EXPECT_TRUE(host.socksStatus.empty());
}

// ---- battery, network lock, clocks ----

TEST_F(Monitors, BatteryKeepsTheLatestStateAndLogs) {
  std::vector<std::string> lines;
  appLogger().resetForTests();
  appLogger().setThreshold(0);
  appLogger().addListener([&](const AppLogRecord& r) { lines.push_back(r.message); });
  FakeBattery& b = battery;
  // Reading the provider creates the monitor, which logs its start and subscribes; the log
  // listener must be in place before that, and the fake's cb is callable from here on.
  auto m = c.read(batteryProvider);
  EXPECT_EQ(m->state(), BatteryState::unknown);
  b.cb(BatteryState::charging);
  b.cb(BatteryState::discharging);
  EXPECT_EQ(m->state(), BatteryState::discharging);
  m->dispose();
  // Disposal has to end the battery subscription, exactly once.
  EXPECT_EQ(b.cancelled, 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[BatteryMonitor] initState"), lines.end());
  // The listener refers to the local lines, so it is removed before they go out of scope.
  appLogger().resetForTests();
}

TEST_F(Monitors, NetworkLockFollowsResumeTicks) {
  auto s = c.read(networkLockSyncProvider);
  // The lock is asked for once on creation, before any resume tick.
  ASSERT_EQ(host.networkLock.size(), 1u);
  FakeHost::answer(host.networkLock, true);
  bumpAppResumedTick(c);
  FakeHost::answer(host.networkLock, false);
  EXPECT_EQ(lockWrites, (std::vector<bool>{true, false}));
  // The tick is a counter, and this one resume has raised it from 0 to 1.
  EXPECT_EQ(c.read(appResumedTickProvider)->state(), 1);
}

TEST_F(Monitors, MonotonicClockStartsAtCreation) {
  // Time that passes before the provider is first read must not show in the clock, which counts
  // from its creation.
  vs.advance(5000);
  auto clock = c.read(monotonicClockProvider);
  EXPECT_EQ(clock->elapsedMs(), 0);
  vs.advance(1500);
  EXPECT_EQ(clock->elapsedMs(), 1500);
}

TEST(RuntimeDepsCheck, MonitorsNeedTheirDeps) {
  // No hooks are installed in this container, so reading a monitor must fail loudly, as must
  // reading the deps themselves.
  ProviderContainer c;
  EXPECT_THROW(c.read(liveTrafficCoordinatorProvider), std::logic_error);
  EXPECT_THROW(c.read(runtimeDepsProvider), std::logic_error);
}

// The hooks go in once, before anything reads the monitors: a second set, or one given after
// the monitors took the first, is refused.
TEST_F(Monitors, HooksAreInstalledOnceBeforeTheMonitorsRead) {
  EXPECT_THROW(installRuntimeHooks(c, fakes()), std::logic_error);
  // Nothing has read this container yet, so the second refusal shows that installing twice is
  // enough to throw, without a read in between.
  ProviderContainer fresh;
  installRuntimeHooks(fresh, fakes());
  EXPECT_THROW(installRuntimeHooks(fresh, fakes()), std::logic_error);
  EXPECT_EQ(fresh.read(runtimeDepsProvider)->scheduler.get(), &vs);
}

}  // namespace
}  // namespace tavo::ui::home
