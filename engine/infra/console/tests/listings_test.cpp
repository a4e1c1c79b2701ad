/*
 * Pins the exact text of the console's connection, proxy stream and carrier pool listings, and of
 * the JSON sent on mesh state changes. Tests fill the process-wide registries or the fixture
 * engine, then send a command through run() or call a formatter directly, and compare whole lines.
 * The registries outlive a test, so the fixture resets them before and after each one. Rows listed
 * from a registry are sorted before the comparison, which leaves their order free, and times in
 * command output are masked.
 */
#include "engine/infra/console/listings.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "fixtures.hpp"

using namespace corvel::infra::console;
using namespace corvel::infra::console::testing;
namespace reg = corvel::infra::registry;
using Lines = std::vector<std::string>;

namespace {
SocketAddr sa(const char* ip, unsigned short port) {
  return {asio::ip::make_address(ip), port};
}

// Times vary; the listing's time fields are replaced by T.
std::string mask_times(const std::string& s) {
  // The last unit is the micro sign in UTF-8, two chars matched one after the other, followed by
  // s. $1 keeps the field name, so created=1.5ms becomes created=T.
  static const std::regex times("(created|updated)=[0-9.]+(s|ms|ns|\xC2\xB5s)");
  return std::regex_replace(s, times, "$1=T");
}

struct ListingTest : ::testing::Test {
  LogCapture logs;
  std::shared_ptr<FixtureEngine> engine = std::make_shared<FixtureEngine>();
  std::vector<reg::FlowHandle> flows;
  void SetUp() override {
    reg::reset_registry_for_tests();
    reg::reset_health_for_tests();
  }
  // The handles go first, so that none is still held when the registry under them is reset.
  void TearDown() override {
    flows.clear();
    reg::reset_registry_for_tests();
    reg::reset_health_for_tests();
  }
  Lines cmd(const std::string& line) {
    Lines out;
    for (auto& l : run(*engine, line)) out.push_back(mask_times(l));
    return out;
  }
  void fixture_flows() {
    flows.emplace_back(0, reg::FlowMode::direct());
    reg::set_flow_local_addr(flows.back().id(), sa("10.0.0.2", 50000));
    reg::set_flow_remote_addr(flows.back().id(), sa("93.184.216.34", 443));
    reg::set_flow_status_3(flows.back().id());
    reg::set_flow_traffic(flows.back().id(), 10, 20, 300, 4000);

    flows.emplace_back(1, reg::FlowMode::proxy({"HK1", "HK2"}));
    reg::set_flow_local_addr(flows.back().id(), sa("10.0.0.2", 5353));
    reg::set_flow_remote_addr(flows.back().id(), sa("198.18.0.9", 443));
    reg::set_flow_fakeip(flows.back().id(), asio::ip::make_address("198.18.0.9"),
                         std::string("video.example"));
    reg::set_flow_backlog(flows.back().id(), 512);
    reg::set_flow_carrier(flows.back().id(), 4);
    reg::set_flow_status_1(flows.back().id());

    flows.emplace_back(0, reg::FlowMode::mesh(true));
    reg::set_flow_remote_addr(flows.back().id(), sa("10.0.0.2", 443));
  }
};
}  // namespace

TEST_F(ListingTest, ConnectionLinesExact) {
  fixture_flows();
  auto all = cmd("conn");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], "active connections: 3 (matched 3)");
  Lines body(all.begin() + 1, all.end());
  std::sort(body.begin(), body.end());
  Lines want = {
      "protocol=tcp mode=direct status=communicating local=Some(10.0.0.2:50000) "
      "remote=Some(93.184.216.34:443) "
      "backlog=0 tx_speed=10 rx_speed=20 total_tx=300 total_rx=4000 fakeip=None domain=\"\" carrier=None "
      "created=T updated=T",
      "protocol=tcp mode=mesh(direct) status=init local=None remote=Some(10.0.0.2:443) backlog=0 tx_speed=0 "
      "rx_speed=0 total_tx=0 total_rx=0 fakeip=None domain=\"\" carrier=None created=T updated=T",
      "protocol=udp mode=proxy(HK1,HK2) status=connecting local=Some(10.0.0.2:5353) "
      "remote=Some(198.18.0.9:443) "
      "backlog=512 tx_speed=0 rx_speed=0 total_tx=0 total_rx=0 fakeip=Some(198.18.0.9) "
      "domain=\"video.example\" "
      "carrier=Some(4) created=T updated=T",
  };
  EXPECT_EQ(body, want);
  // Until a node is set, the mode lists both candidates; setting one narrows proxy(HK1,HK2) to
  // proxy(HK2). Row 1 is the only udp flow.
  reg::set_flow_node(flows[1].id(), "HK2");
  EXPECT_NE(cmd("conn udp")[1].find(" mode=proxy(HK2) "), std::string::npos);
}

TEST_F(ListingTest, ConnectionFilters) {
  fixture_flows();
  struct Case {
    const char* line;
    const char* header;
  } cases[] = {
      {"conn tcp", "active connections: 3 (matched 2)"},
      {"connection udp", "active connections: 3 (matched 1)"},
      {"conn 10.0.0.2", "active connections: 3 (matched 3)"},
      {"conn udp 10.0.0.2", "active connections: 3 (matched 1)"},
      {"conn 10.0.0.2:443", "active connections: 3 (matched 1)"},
      {"conn tcp 93.184.216.34:443", "active connections: 3 (matched 1)"},
      {"conn ::1", "active connections: 3 (matched 0)"},
      {"slow", "active connections: 3 (matched 1)"},
  };
  for (auto& c : cases) EXPECT_EQ(cmd(c.line).at(0), c.header) << c.line;
  // After a protocol the next word is read as an address, so a second protocol fails as a filter.
  // A refused command gives no reply, not even the header; its reason goes to the log.
  EXPECT_TRUE(cmd("conn tcp udp").empty());
  EXPECT_TRUE(cmd("conn tcp 10.0.0.2 x").empty());
  EXPECT_TRUE(cmd("proxy extra").empty());
  EXPECT_EQ(logs.lines(), (Lines{"ERROR corvel_core::report | conn filter must be ip or socketaddr",
                                 "ERROR corvel_core::report | conn has too many arguments",
                                 "ERROR corvel_core::report | proxy has too many arguments"}));
}

TEST_F(ListingTest, EmptyRegistry) {
  EXPECT_EQ(cmd("conn"), Lines{"active connections: 0 (matched 0)"});
  EXPECT_EQ(cmd("slow"), Lines{"active connections: 0 (matched 0)"});
  EXPECT_EQ(cmd("proxy"), Lines{"active proxy connections: 0"});
}

TEST_F(ListingTest, ProxyStreamLines) {
  auto a = reg::register_proxy_stream(3, sa("203.0.113.5", 443), "HK1");
  auto meter = reg::stream_meter_new();
  // Only the stream with a meter gets the fields from streams= to pressured=; the quic line ends
  // after updated=.
  meter->streams = 2;
  reg::attach_stream_meter(a, meter);
  reg::mark_stream_established(a);
  auto b = reg::register_proxy_stream(4, sa("2001:db8::5", 8443), "JP1");
  auto lines = cmd("proxy");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "active proxy connections: 2");
  Lines body(lines.begin() + 1, lines.end());
  std::sort(body.begin(), body.end());
  std::string ida = std::to_string(a), idb = std::to_string(b);
  Lines want = {
      "id=" + ida +
          " protocol=yamux status=connected local=None local_port=- remote=203.0.113.5:443 backlog=0 "
          "tx_speed=0 rx_speed=0 total_tx=0 total_rx=0 created=T updated=T streams=2 streams_max=8 "
          "dns_streams=0 "
          "role=shared pressured=0",
      "id=" + idb +
          " protocol=quic status=connecting local=None local_port=- remote=[2001:db8::5]:8443 "
          "backlog=0 tx_speed=0 rx_speed=0 total_tx=0 total_rx=0 created=T updated=T",
  };
  // Ids are known only at run time and sort as text, where id=10 comes before id=9, so want must
  // be sorted like body.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(body, want);
  reg::untrack_proxy_stream(a);
  reg::untrack_proxy_stream(b);
}

// Formats a hand-built row without masking, so its unset times show as 0ns. Numeric codes become
// words: state 4 is established, ca_state 3 recovery, limit 3 congestion. local_port repeats the
// port of local.
TEST_F(ListingTest, ProxyTcpBlock) {
  reg::TunnelRow row;
  row.id = 9;
  row.kind = 0;
  row.remote = sa("1.2.3.4", 443);
  row.local = sa("10.0.0.2", 40000);
  tavo::platform::TcpMetrics m;
  m.rtt_us = 1500;
  m.cwnd = 14480;
  m.bytes_sent = 99;  // never printed
  m.retrans_ppm = 3;
  m.state = 4;
  m.ca_state = 3;
  m.app_limited = 0;
  m.limit = 3;
  row.tcp = m;
  EXPECT_EQ(
      format_proxy_stream(row),
      "id=9 protocol=h2 status=connecting local=Some(10.0.0.2:40000) local_port=40000 remote=1.2.3.4:443 "
      "backlog=0 tx_speed=0 rx_speed=0 total_tx=0 total_rx=0 created=0ns updated=0ns k_rtt_us=1500 "
      "k_cwnd=14480 k_retrans_ppm=3 k_state=established k_ca_state=recovery k_app_limited=0 "
      "k_limit=congestion");
}

TEST_F(ListingTest, CarrierPoolLines) {
  auto t = reg::register_proxy_stream(3, sa("203.0.113.5", 443), "HK1");
  // These values are positional and reach the total line in this order; 0.25x is 3M over the 12M
  // cap. The line is not counted from the pool list: it says pools=1 although two pools follow.
  engine->global = {1, 2, 1, 3 << 20, 12 << 20, 64, 4, 5, 6, 7};
  CarrierPoolStats p;
  p.label = "  yamux[HK]";
  // The node name comes from the registry by carrier id. t was registered under HK1; 999, which
  // this test does not register, adds no name.
  p.carrier_ids = {t, 999};
  p.carrier_streams = {3, 1};
  p.streams_max = 8;
  // The average is a whole-number division, 10 / 3 = 3. The empty pool has zero waits and prints
  // 0.
  p.pick.await_wait_ms = 10;
  p.pick.waits = 3;
  CarrierPoolStats empty;
  empty.label = "  h2[JP]";
  engine->pools = {p, empty};
  LinesOutput out;
  format_carrier_pool(*engine, out);
  Lines want = {
      "  total: pools=1 carriers=2 idle=1 nominal=3.00M (yamux + h2) / cap=12.00M (0.25x) global_cap=64 "
      "global_idle_keep=4 reclaimed=5 denied=6 over_budget=7",
      "  yamux[HK] carriers: 2 node=HK1 streams=3/1 streams_max=8 exclusive=0 idle=0 pending=0 waiters=0 "
      "peak_pending=0 alert_exceeded=0",
      "  yamux[HK] grow: node=HK1 target=0 full=0 exclusive=0 connect_failed=0 idle_reaped=0 session_error=0",
      "  yamux[HK] saturate: node=HK1 marked=0 removed=0 idle_keep=0 idle_over_keep=0",
      "  yamux[HK] pick: node=HK1 candidates_empty=0 fallback=0 await_pending=0 await_timeout=0 "
      "await_wait_ms=10 "
      "await_wait_ms_avg=3 hint_changed_choice=0 exclusive_denied=0 acquire_failed=0",
      "  h2[JP] carriers: 0 node=? streams=- streams_max=0 exclusive=0 idle=0 pending=0 waiters=0 "
      "peak_pending=0 "
      "alert_exceeded=0",
      "  h2[JP] grow: node=? target=0 full=0 exclusive=0 connect_failed=0 idle_reaped=0 session_error=0",
      "  h2[JP] saturate: node=? marked=0 removed=0 idle_keep=0 idle_over_keep=0",
      "  h2[JP] pick: node=? candidates_empty=0 fallback=0 await_pending=0 await_timeout=0 await_wait_ms=0 "
      "await_wait_ms_avg=0 hint_changed_choice=0 exclusive_denied=0 acquire_failed=0",
  };
  EXPECT_EQ(out.lines, want);
  reg::untrack_proxy_stream(t);
}

// Four calls give three notifications, because the repeated Registering is dropped. The address is
// sent as an integer: 0x0a000102 is 10 * 16777216 + 1 * 256 + 2 = 167772418. Failed sends mesh_ip
// 0 even though the call still passes the address.
TEST(MeshNotifier, OneNotificationPerChange) {
  MeshStateNotifier n;
  std::vector<std::string> sent;
  auto notify = [&](std::string_view kind, std::string_view text) {
    sent.push_back(std::string(kind) + " " + std::string(text));
  };
  n.notify_mesh_state(MeshState::Registering, 0, notify);
  n.notify_mesh_state(MeshState::Registering, 0, notify);
  n.notify_mesh_state(MeshState::Ready, 0x0a000102, notify);
  n.notify_mesh_state(MeshState::Failed, 0x0a000102, notify);
  EXPECT_EQ(sent, (std::vector<std::string>{"mesh {\"state\":1,\"mesh_ip\":0,\"message\":\"\"}",
                                            "mesh {\"state\":2,\"mesh_ip\":167772418,\"message\":\"\"}",
                                            "mesh {\"state\":3,\"mesh_ip\":0,\"message\":\"\"}"}));
}
