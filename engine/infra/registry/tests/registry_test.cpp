/*
 * Exercises the process-wide tables of flows and tunnels: registration, setters, byte sampling and
 * removal. Handles remove their entry when they are destroyed, and closing an entry also feeds the
 * health counters, so the fixture resets both before and after each test. The sampler tests call
 * one tick directly or let the timer run on an io_context, and check that sampling ends with the
 * tunnel.
 */
#include "engine/infra/registry/registry.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

using namespace corvel::infra::registry;

namespace {
struct RegistryTest : ::testing::Test {
  void SetUp() override {
    reset_registry_for_tests();
    reset_health_for_tests();
  }
  void TearDown() override {
    reset_registry_for_tests();
    reset_health_for_tests();
  }
  // Returns a copy taken at the time of the call, so it does not follow later setters; tests look
  // the flow up again after a change.
  static std::optional<TrackedFlow> flow(std::uint64_t id) {
    for (auto& f : connection_rows())
      if (f.id == id) return f;
    return std::nullopt;
  }
  static std::optional<TunnelRow> tunnel(std::uint64_t id) {
    for (auto& t : tunnel_rows())
      if (t.id == id) return t;
    return std::nullopt;
  }
};
SocketAddr addr(const char* ip, unsigned short port) {
  return {asio::ip::make_address(ip), port};
}
}  // namespace

TEST(RegistryIds, FlowAndTunnelIdsAreIndependent) {
  // Both id spaces start at 1 (0 is no id) and never share: a registration of one kind
  // takes no id of the other. The ids are the process's, so other tests may have used some.
  auto f1 = register_connection(0, FlowMode::direct());
  auto t1 = register_proxy_stream(0, addr("10.0.0.1", 443), "n");
  auto f2 = register_connection(0, FlowMode::direct());
  auto t2 = register_proxy_stream(0, addr("10.0.0.1", 443), "n");
  EXPECT_GE(f1, 1u);
  EXPECT_GE(t1, 1u);
  // The exact step of one holds only while nothing else registers flows at the same time.
  EXPECT_EQ(f2, f1 + 1);
  EXPECT_EQ(t2, t1 + 1);
  untrack_on_drop(f1);
  untrack_on_drop(f2);
  untrack_proxy_stream(t1);
  untrack_proxy_stream(t2);
}

TEST_F(RegistryTest, SettersAndUntrack) {
  FlowHandle h(1, FlowMode::proxy({"a", "b"}));
  auto id = h.id();
  set_flow_status_1(id);
  set_flow_local_addr(id, addr("10.0.0.2", 5000));
  set_flow_fakeip(id, asio::ip::make_address("198.18.0.5"), std::string("example.com"));
  set_flow_traffic(id, 1, 2, 3, 4);
  set_flow_carrier(id, 77);
  auto f = flow(id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 1);
  EXPECT_EQ(f->mode.candidates.size(), 2u);
  EXPECT_EQ(f->total_rx, 4u);
  EXPECT_EQ(*f->carrier, 77u);
  set_flow_node(id, "b");
  f = flow(id);
  // Settling on one node clears the candidate list, so a flow shows either its choices or its
  // choice.
  EXPECT_TRUE(f->mode.candidates.empty());
  EXPECT_EQ(*f->mode.node, "b");
  { FlowHandle gone = std::move(h); }
  // The move passed on the duty to untrack, so the flow left the table when `gone` went out of
  // scope, while h still exists.
  EXPECT_FALSE(flow(id));
  set_flow_status_2(id);  // no effect, no re-creation
  EXPECT_FALSE(flow(id));
}

TEST_F(RegistryTest, SetNodeOnDirectOnlyTouchesUpdated) {
  FlowHandle h(0, FlowMode::direct());
  auto before = flow(h.id())->updated;
  set_flow_node(h.id(), "x");
  auto f = flow(h.id());
  // A direct flow takes no node, so the name is ignored.
  EXPECT_FALSE(f->mode.node);
  EXPECT_GE(f->updated, before);
}

TEST_F(RegistryTest, ProxyFlowCloseFeedsHealth) {
  {
    FlowHandle h(0, FlowMode::proxy({"n"}));
    set_flow_node(h.id(), "n");
    set_flow_status_3(h.id());
    // The order is upload speed, download speed, then the totals. The average below therefore
    // gives 2000, the total sent, and not 100.
    set_flow_traffic(h.id(), 100, 200, 2000, 3000);
  }
  {
    FlowHandle connecting(0, FlowMode::proxy({"n"}));
    set_flow_node(connecting.id(), "n");
    // Status 1 is still connecting, so this close adds no sample and the count below stays at 1.
    set_flow_status_1(connecting.id());
  }
  auto r = health_aggregates_snapshot();
  ASSERT_TRUE(r);
  auto& n = r->nodes[0];
  EXPECT_EQ(n.proxy_connection_samples, 1u);
  EXPECT_DOUBLE_EQ(*n.proxy_average_tx_bytes, 2000.0);
  EXPECT_EQ(n.proxy_upload_speed_samples, 1u);
  EXPECT_EQ(health_usage()[3].usage, 0u);
  drop_pending_health();
}

TEST_F(RegistryTest, SamplerDeltasMeterAndEnd) {
  auto id = register_proxy_stream(3, addr("10.0.0.1", 443), "n");
  auto meter = stream_meter_new();
  attach_stream_meter(id, meter);
  mark_stream_established(id);
  auto bytes = std::make_shared<ByteMeter>();
  TunnelSampler s{id, bytes};
  // The first sample is measured against 0, so the speed is the full 600000. That is above the
  // default busy threshold of 524288, which makes this a busy sample; last_sample_bytes adds both
  // directions.
  bytes->tx = 600000;
  bytes->rx = 100;
  bytes->backlog = 7;
  ASSERT_TRUE(sample_tunnel_once(s));
  auto row = tunnel(id);
  EXPECT_EQ(row->tx_speed, 600000u);
  EXPECT_EQ(row->backlog, 7u);
  EXPECT_EQ(meter->busy_samples.load(), 1u);
  EXPECT_EQ(meter->last_sample_bytes.load(), 600100u);
  ASSERT_TRUE(sample_tunnel_once(s));  // no bytes: busy resets
  EXPECT_EQ(meter->busy_samples.load(), 0u);
  bytes->tx = 10;  // lower total: delta 0, no wrap
  ASSERT_TRUE(sample_tunnel_once(s));
  EXPECT_EQ(tunnel(id)->tx_speed, 0u);
  EXPECT_EQ(*tunnel(id)->role, 0);
  meter->streams = 2;
  EXPECT_EQ(*tunnel(id)->role, 1);
  // The exclusive mark wins over the stream count, which is still 2.
  meter->exclusive = 1;
  EXPECT_EQ(*tunnel(id)->role, 2);
  untrack_proxy_stream(id);
  // A false return tells the caller to stop sampling, as the tunnel is gone.
  EXPECT_FALSE(sample_tunnel_once(s));
  auto r = health_aggregates_snapshot();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes[0].tunnel_connection_samples, 1u);
  drop_pending_health();
}

TEST_F(RegistryTest, SamplerTimerEndsWhenTunnelGone) {
  asio::io_context io;
  auto id = register_proxy_stream(0, addr("10.0.0.1", 443), "n");
  auto pair = attach_stream_counters(id, io.get_executor());
  add_tx_bytes(*pair, 5);
  untrack_proxy_stream(id);
  io.run_for(std::chrono::seconds(5));  // one tick finds the tunnel gone and ends
  // run_for also returns when its time is up. The context is stopped only if it ran out of work,
  // which a timer that kept rearming itself would prevent.
  EXPECT_TRUE(io.stopped()) << "the sampler is still scheduled";
  for (auto& r : tunnel_rows()) EXPECT_NE(r.id, id);
}

TEST_F(RegistryTest, UsageRow) {
  auto row = connection_usage();
  EXPECT_EQ(row.name, "connection");
  EXPECT_EQ(row.usage, 0u);
  EXPECT_EQ(row.unit, 256u);
}

TEST_F(RegistryTest, MeterHelpers) {
  auto m = stream_meter_new();
  EXPECT_EQ(m->busy_threshold, 524288u);
  EXPECT_EQ(m->streams_max, 8u);
  EXPECT_EQ(elapsed_since_active(*m), 0u);
  stream_meter_set_last_active(*m, elapsed_ms() + 100000);  // in the future: 0
  EXPECT_EQ(elapsed_since_active(*m), 0u);
}

TEST_F(RegistryTest, CountedStreamHandleUntracksOnDrop) {
  asio::io_context io;
  auto id = register_proxy_stream(1, addr("10.0.0.1", 443), "n");
  {
    auto h = attach_counted_stream(id, io.get_executor());
    add_rx_bytes(h.counters(), 10);
    EXPECT_TRUE(tunnel(id));
  }
  EXPECT_FALSE(tunnel(id));
  // Has no time limit, so it returns only if whatever the handle left on the context ends by
  // itself.
  io.run();
}
