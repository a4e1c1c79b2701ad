// The golden "conn" and "proxy" listings in testing/console_listings are read by the user
// interface's connection viewer as if this engine had printed them. Here the engine's own
// formatters print the rows those listings describe, and the result must be the files, byte
// for byte: a change to a formatter that the files do not follow fails here, not in a viewer
// that parses text no engine prints.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/infra/console/listings.hpp"

namespace corvel::infra::console {
namespace {

namespace reg = registry;
using Metrics = tavo::platform::TcpMetrics;

std::string golden(const char* name) {
  std::ifstream in(std::string(TAVO_CONSOLE_LISTINGS_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SocketAddr sa(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

// A wall time given as seconds and milliseconds since the epoch.
reg::WallTime at(std::int64_t seconds, std::int64_t millis = 0) {
  return reg::WallTime(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

reg::TrackedFlow flow(std::uint8_t protocol, reg::FlowMode mode, std::uint8_t status, std::optional<SocketAddr> local,
                      std::optional<SocketAddr> remote) {
  reg::TrackedFlow f;
  f.protocol = protocol;
  f.mode = std::move(mode);
  f.status = status;
  f.local = local;
  f.remote = remote;
  return f;
}

void traffic(reg::TrackedFlow& f, std::uint64_t tx_speed, std::uint64_t rx_speed, std::uint64_t total_tx,
             std::uint64_t total_rx) {
  f.tx_speed = tx_speed;
  f.rx_speed = rx_speed;
  f.total_tx = total_tx;
  f.total_rx = total_rx;
}

// The flows of conn.txt: direct, proxied through a chosen node and through candidates, a
// peer-to-peer mesh flow still starting (no local address, never updated), an IPv6 local
// address with a domain that needs escaping, and a direct DNS flow.
std::vector<reg::TrackedFlow> golden_flows() {
  std::vector<reg::TrackedFlow> rows;
  auto& a = rows.emplace_back(flow(0, reg::FlowMode::direct(), 3, sa("10.0.0.2", 50000), sa("93.184.216.34", 443)));
  traffic(a, 1536, 20480, 30000, 4000000);
  a.created = at(1766000000, 125);
  a.updated = at(1766000010, 500);

  auto hk1 = reg::FlowMode::proxy({"HK1", "HK2"});
  hk1.node = "HK1";
  auto& b = rows.emplace_back(flow(0, hk1, 2, sa("10.0.0.2", 5353), sa("198.18.0.9", 443)));
  b.backlog = 512;
  traffic(b, 800, 131072, 9000, 7340032);
  b.fakeip = asio::ip::make_address("198.18.0.9");
  b.domain = "video.example";
  b.carrier = 4;
  b.created = at(1766000001);
  b.updated = at(1766000011);

  auto& c = rows.emplace_back(
      flow(1, reg::FlowMode::proxy({"HK1", "HK2"}), 1, sa("10.0.0.2", 41000), sa("198.18.0.12", 443)));
  traffic(c, 100, 300, 1000, 3000);
  c.fakeip = asio::ip::make_address("198.18.0.12");
  c.domain = "quic.example";
  c.carrier = 17;
  c.created = at(1766000002, 500);
  c.updated = at(1766000012);

  auto& d = rows.emplace_back(flow(0, reg::FlowMode::mesh(true), 0, std::nullopt, sa("10.0.0.2", 443)));
  d.created = at(1766000003);

  auto jp1 = reg::FlowMode::proxy({"JP1"});
  jp1.node = "JP1";
  auto& e = rows.emplace_back(flow(0, jp1, 3, sa("fd00::2", 51000), sa("198.18.0.20", 80)));
  e.backlog = 2048;
  traffic(e, 2097152, 52428800, 123456789, 9876543210);
  e.fakeip = asio::ip::make_address("198.18.0.20");
  e.domain = "say \"hi\".example?x=1";
  e.carrier = 170;
  e.created = at(1766000004);
  e.updated = at(1766000014);

  auto& f = rows.emplace_back(flow(1, reg::FlowMode::direct(), 3, sa("10.0.0.2", 5300), sa("192.0.2.53", 53)));
  traffic(f, 64, 128, 640, 1280);
  f.domain = "dns.example";
  f.created = at(1766000005);
  f.updated = at(1766000015);
  return rows;
}

// The carriers of proxy.txt: a yamux carrier with the kernel's view of its socket and a busy
// exclusive meter, an h2 carrier still connecting over IPv6 (no local address, idle), and a
// QUIC carrier in loss recovery, limited by the peer's window.
std::vector<reg::TunnelRow> golden_carriers() {
  std::vector<reg::TunnelRow> rows;
  auto& y = rows.emplace_back();
  y.id = 4;
  y.kind = 3;
  y.established = true;
  y.local = sa("10.0.0.2", 40004);
  y.remote = sa("203.0.113.5", 443);
  y.tx_speed = 4096;
  y.rx_speed = 65536;
  y.total_tx = 100000;
  y.total_rx = 2000000;
  y.created = at(1766000000);
  y.updated = at(1766000010);
  Metrics m;
  m.rtt_us = 35000;
  m.min_rtt_us = 20000;
  m.queue_delay_us = 1200;
  m.rto_us = 200000;
  m.delivery_bps = 1250000;
  m.cwnd = 14480;
  m.snd_wnd = 65535;
  m.inflight = 10;
  m.retrans_pkts = 3;
  m.bytes_sent = 2400000;  // not printed
  m.retrans_ppm = 1250;
  m.state = 4;             // established
  m.ca_state = 0;          // open
  m.app_limited = 1;
  m.limit = 4;  // cwnd
  y.tcp = m;
  y.streams = 2;
  y.streams_max = 8;
  y.dns_streams = 2;
  y.role = 2;
  y.pressured = 1;

  auto& h = rows.emplace_back();
  h.id = 17;
  h.kind = 0;
  h.remote = sa("2001:db8::5", 8443);
  h.created = at(1766000001);
  h.updated = at(1766000011);
  h.streams = 0;
  h.streams_max = 8;
  h.dns_streams = 0;
  h.role = 0;
  h.pressured = 0;
  h.idle_ms = 125000;

  auto& q = rows.emplace_back();
  q.id = 170;
  q.kind = 4;
  q.established = true;
  q.local = sa("10.0.0.2", 40170);
  q.remote = sa("198.51.100.7", 443);
  q.backlog = 64;
  q.tx_speed = 512;
  q.rx_speed = 1024;
  q.total_tx = 5000;
  q.total_rx = 9000;
  q.created = at(1766000002);
  q.updated = at(1766000012);
  Metrics qm;
  qm.rtt_us = 1500;
  qm.retrans_ppm = 12500;
  qm.state = 4;
  qm.ca_state = 3;  // recovery
  qm.limit = 0;     // rwnd
  q.tcp = qm;
  q.streams = 5;
  q.streams_max = 16;
  q.dns_streams = 0;
  q.role = 1;
  q.pressured = 0;
  return rows;
}

TEST(GoldenListings, AreWhatTheEnginePrints) {
  const auto flows = golden_flows();
  std::string conn = connection_listing_header(flows.size(), flows.size()) + "\n";
  for (const auto& f : flows) conn += format_connection(f) + "\n";
  EXPECT_EQ(conn, golden("conn.txt"));

  const auto carriers = golden_carriers();
  std::string proxy = proxy_listing_header(carriers.size()) + "\n";
  for (const auto& r : carriers) proxy += format_proxy_stream(r) + "\n";
  EXPECT_EQ(proxy, golden("proxy.txt"));
}

}  // namespace
}  // namespace corvel::infra::console
