/*
 * Drives the connection health counters through their hooks and checks the aggregated report and
 * its msgpack encoding. Attempt guards, DNS results, probes, samples and closes feed counters kept
 * by node and net type; a snapshot hands them out and leaves them pending until they are dropped
 * or restored. The counters are process-wide, so the fixture resets them around each test and
 * installs a fake net type reader.
 */
#include "engine/infra/registry/health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <msgpack.hpp>

using namespace corvel::infra::registry;
using namespace std::chrono_literals;

namespace {
// 4 stands for no net type in the report; the sort test also uses 0 for wifi and 1 for cellular.
std::atomic<std::uint8_t> g_net{4};
std::uint8_t net_reader() {
  return g_net.load();
}

struct HealthTest : ::testing::Test {
  void SetUp() override {
    reset_health_for_tests();
    g_net = 4;
    set_net_type_reader(net_reader);
  }
  void TearDown() override {
    reset_health_for_tests();
    set_net_type_reader(nullptr);
  }
  static const NodeHealthReport* find(const HealthStatisticsReport& r, const std::string& node) {
    for (auto& n : r.nodes)
      if (n.node == node) return &n;
    return nullptr;
  }
};
}  // namespace

TEST_F(HealthTest, ConnectBucketsByWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds d;
    // Upper edges are inclusive and compare whole milliseconds: 100.9 ms is cut to 100 and stays
    // in bucket 0, 101 ms opens bucket 1, and 3001 ms falls in the last of the five.
    int bucket;
  } cases[] = {{100ms, 0}, {100900us, 0}, {101ms, 1}, {300ms, 1}, {1000ms, 2}, {3000ms, 3}, {3001ms, 4}};
  for (auto& c : cases) {
    auto g = begin_tunnel_connect("n1");
    succeed_tunnel_attempt(g, c.d);
  }
  auto r = health_aggregates_snapshot();
  ASSERT_TRUE(r);
  auto* n = find(*r, "n1");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->tunnel_connect_attempts, 7u);
  EXPECT_EQ(n->tunnel_connect_successes, 7u);
  std::array<std::uint64_t, 5> want{2, 2, 1, 1, 1};
  EXPECT_EQ(n->tunnel_connect_ms, want);
  ASSERT_TRUE(n->tunnel_connect_average_ms);
  // The mean uses the cut values too, so the 100.9 ms attempt adds 100.
  EXPECT_DOUBLE_EQ(*n->tunnel_connect_average_ms, (100 + 100 + 101 + 300 + 1000 + 3000 + 3001) / 7.0);
  EXPECT_FALSE(n->tunnel_handshake_average_ms);
}

TEST_F(HealthTest, AttemptOutcomesAndGuards) {
  {
    auto g = begin_tunnel_handshake("n1");
    finish_tunnel_attempt(g, 5ms, classify_handshake_error(IoErrorKind::InvalidData));
  }
  { auto dropped = begin_tunnel_handshake("n1"); }
  { auto no_node = begin_tunnel_connect(""); }
  {
    auto p = begin_proxy_connect("n1");
    fail_proxy_connect(p);
  }
  { auto p = begin_proxy_connect("n1"); }
  {
    auto p = begin_proxy_connect("n1");
    succeed_proxy_connect(p);
  }
  record_dns_request("n1", true);
  record_dns_request("n1", false);
  record_probe("n1", 250ms);
  record_probe("n1", std::nullopt);
  auto r = health_aggregates_snapshot();
  ASSERT_TRUE(r);
  // The guard begun with an empty node name records nothing, so it adds no second row.
  ASSERT_EQ(r->nodes.size(), 1u);
  auto& n = r->nodes[0];
  EXPECT_EQ(n.tunnel_handshake_attempts, 2u);
  EXPECT_EQ(n.tunnel_handshake_failure[2], 1u);
  // This is the handshake guard that left its scope without a result: it still counts as an
  // attempt, but as a canceled one, not a failed one.
  EXPECT_EQ(n.tunnel_handshake_canceled_count, 1u);
  EXPECT_EQ(n.tunnel_connect_attempts, 0u);
  // One failed, one was dropped and one succeeded; only the dropped one shows up as canceled
  // below.
  EXPECT_EQ(n.proxy_connect_attempts, 3u);
  EXPECT_EQ(n.proxy_connect_successes, 1u);
  EXPECT_EQ(n.proxy_connect_canceled_count, 1u);
  EXPECT_EQ(n.dns_request_attempts, 2u);
  EXPECT_EQ(n.dns_request_successes, 1u);
  EXPECT_EQ(n.probe_attempts, 2u);
  EXPECT_EQ(n.probe_successes, 1u);
  // The probe without a time adds an attempt but stays out of the average, which is therefore 250
  // and not 125.
  EXPECT_DOUBLE_EQ(*n.probe_average_ms, 250.0);
}

// The same kind can be classed differently by phase, which is why there are two classifiers:
// Other, for example, becomes Protocol during a handshake.
TEST_F(HealthTest, ErrorClassification) {
  EXPECT_EQ(classify_connect_error(IoErrorKind::TimedOut), AttemptOutcome::Timeout);
  EXPECT_EQ(classify_connect_error(IoErrorKind::UnexpectedEof), AttemptOutcome::Io);
  EXPECT_EQ(classify_connect_error(IoErrorKind::InvalidData), AttemptOutcome::Other);
  EXPECT_EQ(classify_handshake_error(IoErrorKind::Other), AttemptOutcome::Protocol);
  EXPECT_EQ(classify_handshake_error(IoErrorKind::ConnectionReset), AttemptOutcome::Io);
  EXPECT_EQ(io_error_kind(std::make_error_code(std::errc::connection_refused)),
            IoErrorKind::ConnectionRefused);
  EXPECT_EQ(io_error_kind(std::make_error_code(std::errc::timed_out)), IoErrorKind::TimedOut);
}

TEST_F(HealthTest, DownloadBucketsAndIdleOnce) {
  auto created = std::chrono::system_clock::now();
  start_active_tunnel(1, "n1", created);
  // The numbers are this tick's upload and download, then the two running totals. 131072 is the
  // top of bucket 0 and 131073, on the next line, the first value of bucket 1.
  sample_active_tunnel(1, "n1", created, 0, 131072, 0, 131072);
  sample_active_tunnel(1, "n1", created, 0, 131073, 0, 262145);
  sample_active_tunnel(1, "n1", created, 10, 0, 10, 262145);  // no bucket
  // The 61 quiet ticks count as one idle period, although 30 are enough for one, as the second
  // loop shows. A long silence must not be counted again and again.
  for (int i = 0; i < 61; ++i) sample_active_tunnel(1, "n1", created, 0, 0, 10, 262145);
  sample_active_tunnel(1, "n1", created, 5, 0, 15, 262145);  // totals change: re-armed
  for (int i = 0; i < 30; ++i) sample_active_tunnel(1, "n1", created, 0, 0, 15, 262145);
  close_tunnel_stats(1, "n1", true, created, 15, 262145);
  auto r = health_aggregates_snapshot();
  ASSERT_TRUE(r);
  auto& n = r->nodes[0];
  EXPECT_EQ(n.tunnel_active_download_bps[0], 1u);
  EXPECT_EQ(n.tunnel_active_download_bps[1], 1u);
  EXPECT_EQ(n.tunnel_idle_over_threshold_count, 2u);
  EXPECT_EQ(n.tunnel_connection_samples, 1u);
  // Speeds are sampled only on ticks that moved bytes in that direction: uploads of 10 and 5,
  // downloads of 131072 and 131073. The quiet ticks do not pull the averages down.
  EXPECT_EQ(n.tunnel_upload_speed_samples, 2u);
  EXPECT_EQ(n.tunnel_download_speed_samples, 2u);
  EXPECT_DOUBLE_EQ(*n.tunnel_average_download_bps_when_active, 262145 / 2.0);
  EXPECT_EQ(n.tunnel_low_total_bytes_disconnect_count, 0u);
  EXPECT_EQ(health_usage()[2].usage, 0u);  // active record removed
}

TEST_F(HealthTest, ProxyCloseCounters) {
  struct Case {
    // The totals at close. 2000/0 has no download but is not low, 500/100 is low although bytes
    // went both ways, and 0/0 meets all three conditions yet counts as only one abnormal close.
    std::uint64_t tx, rx;
    std::uint64_t zero_transfer, zero_download, low, abnormal;
  } cases[] = {
      {0, 0, 1, 1, 1, 1},
      {2000, 0, 0, 1, 0, 1},
      {500, 100, 0, 0, 1, 1},
      {5000, 5000, 0, 0, 0, 0},
  };
  auto now = std::chrono::system_clock::now();
  for (auto& c : cases) {
    reset_health_for_tests();
    close_proxy_stats(9, std::string("p"), true, 3, now, c.tx, c.rx);
    auto r = health_aggregates_snapshot();
    ASSERT_TRUE(r);
    auto& n = r->nodes[0];
    EXPECT_EQ(n.proxy_connection_samples, 1u);
    EXPECT_EQ(n.proxy_zero_transfer_disconnect_count, c.zero_transfer) << c.tx << "/" << c.rx;
    EXPECT_EQ(n.proxy_zero_download_disconnect_count, c.zero_download) << c.tx << "/" << c.rx;
    EXPECT_EQ(n.proxy_low_total_bytes_disconnect_count, c.low) << c.tx << "/" << c.rx;
    EXPECT_EQ(n.proxy_abnormal_disconnect_count, c.abnormal) << c.tx << "/" << c.rx;
    drop_pending_health();
  }
}

TEST_F(HealthTest, CloseRemovesActiveRecordEvenWhenNotCounted) {
  auto now = std::chrono::system_clock::now();
  start_active_proxy(5, "p", now);
  update_active_proxy(6, "p", now, 10, 10, 10, 10);
  // Still connecting: not counted, but the records go.
  close_proxy_stats(5, std::string("p"), true, 1, now, 0, 0);
  // Status 3 would be counted, but without a node there is no row to count it in.
  close_proxy_stats(6, std::nullopt, true, 3, now, 0, 0);
  start_active_tunnel(7, "t", now);
  // The false flag keeps this close out of the counters, yet the active record still has to go.
  close_tunnel_stats(7, "t", false, now, 0, 0);
  auto rows = health_usage();
  EXPECT_EQ(rows[2].usage, 0u);
  EXPECT_EQ(rows[3].usage, 0u);
  EXPECT_FALSE(health_aggregates_snapshot());
}

TEST_F(HealthTest, SnapshotPendingRestoreCycle) {
  record_dns_request("a", true);
  auto r1 = health_aggregates_snapshot();
  ASSERT_TRUE(r1);
  record_dns_request("a", true);
  EXPECT_FALSE(health_aggregates_snapshot());  // pending
  // A request made while a report is pending is not lost. Restoring adds the pending counts back
  // to it, so the next snapshot shows 2 attempts.
  EXPECT_EQ(health_usage()[1].usage, 1u);
  restore_health_aggregates();
  auto r2 = health_aggregates_snapshot();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->nodes[0].dns_request_attempts, 2u);
  // Dropping ends the pending state for good: those counts do not return in a later report.
  drop_pending_health();
  EXPECT_FALSE(health_aggregates_snapshot());  // nothing new
}

TEST_F(HealthTest, SortedByNodeThenNetType) {
  // Rows are keyed by node and net type together, so "b" gets three of them. The calls come out of
  // order on purpose, to show that the report sorts: nodes as plain strings, and a missing net
  // type before the named ones.
  g_net = 0;  // wifi
  record_dns_request("b", true);
  g_net = 4;
  record_dns_request("b", true);
  record_dns_request("ab", true);
  record_dns_request("a", true);
  g_net = 1;  // cellular
  record_dns_request("b", true);
  auto r = health_aggregates_snapshot();
  ASSERT_TRUE(r);
  std::vector<std::string> order;
  for (auto& n : r->nodes) order.push_back(n.node + "/" + n.net_type.value_or("-"));
  EXPECT_EQ(order, (std::vector<std::string>{"a/-", "ab/-", "b/-", "b/cellular", "b/wifi"}));
}

TEST_F(HealthTest, EncodingShapeAndNils) {
  HealthStatisticsReport empty;
  auto bytes = encode_health_report(empty);
  ASSERT_GE(bytes.size(), 2u);
  // 0x85 is a msgpack map with five entries and 0x90 an empty array, so the node list is written
  // last even when it is empty.
  EXPECT_EQ(bytes[0], 0x85);
  EXPECT_EQ(bytes.back(), 0x90);

  record_dns_request("node-1", true);
  {
    auto g = begin_tunnel_connect("node-1");
    finish_tunnel_attempt(g, 1ms, AttemptOutcome::Timeout);
  }
  auto r = health_aggregates_snapshot();
  ASSERT_TRUE(r);
  bytes = encode_health_report(*r);
  auto oh = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto root = oh.get();
  ASSERT_EQ(root.type, msgpack::type::MAP);
  ASSERT_EQ(root.via.map.size, 5u);
  // Entries are checked by position, here and in the node map below, so moving a key in the
  // encoder fails this test even if its name and value stay right.
  EXPECT_EQ(root.via.map.ptr[0].key.as<std::string>(), "version");
  EXPECT_EQ(root.via.map.ptr[0].val.as<int>(), 3);
  EXPECT_EQ(root.via.map.ptr[1].val.as<std::uint64_t>(), 30000u);
  auto nodes = root.via.map.ptr[4].val;
  ASSERT_EQ(nodes.via.array.size, 1u);
  auto node = nodes.via.array.ptr[0];
  ASSERT_EQ(node.via.map.size, 63u);
  EXPECT_EQ(node.via.map.ptr[0].key.as<std::string>(), "node");
  EXPECT_EQ(node.via.map.ptr[0].val.as<std::string>(), "node-1");
  EXPECT_EQ(node.via.map.ptr[5].key.as<std::string>(), "tunnel_connect_average_ms");
  // The one connect attempt timed out, so there is no time to average. The key is still written
  // with nil, which keeps the entry count at 63 whatever was measured.
  EXPECT_TRUE(node.via.map.ptr[5].val.is_nil());
  EXPECT_EQ(node.via.map.ptr[46].key.as<std::string>(), "tunnel_connect_failure_timeout_count");
  EXPECT_EQ(node.via.map.ptr[46].val.as<int>(), 1);
  EXPECT_EQ(node.via.map.ptr[61].key.as<std::string>(), "proxy_abnormal_disconnect_count");
  EXPECT_EQ(node.via.map.ptr[62].key.as<std::string>(), "net_type");
  EXPECT_TRUE(node.via.map.ptr[62].val.is_nil());
  // The node map header is map16 with 63 entries.
  std::vector<std::uint8_t> header = {0xde, 0x00, 0x3f};
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), header.begin(), header.end()), bytes.end());
}

TEST_F(HealthTest, PresentAverageIsFloat64BigEndian) {
  {
    auto g = begin_tunnel_connect("x");
    succeed_tunnel_attempt(g, 2ms);
  }
  auto r = health_aggregates_snapshot();
  auto bytes = encode_health_report(*r);
  std::string key = "tunnel_connect_average_ms";
  auto it = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
  ASSERT_NE(it, bytes.end());
  // Steps over the key text to the first byte of its value.
  it += static_cast<long>(key.size());
  // 0xcb marks a float64, and its eight bytes follow with the highest first.
  std::vector<std::uint8_t> want = {0xcb, 0x40, 0x00, 0, 0, 0, 0, 0, 0};  // 2.0
  EXPECT_TRUE(std::equal(want.begin(), want.end(), it));
}

TEST_F(HealthTest, IntegerForms) {
  HealthStatisticsReport r;
  // Each value has to take its shortest form: 127 fits in the single byte 0x7f, 255 needs the
  // marker 0xcc and one byte, and 65536 is one too large for 16 bits, so it takes 0xce and four
  // bytes.
  r.tunnel_idle_threshold_ms = 127;
  r.tunnel_low_total_bytes_threshold = 255;
  r.proxy_low_total_bytes_threshold = 65536;
  auto b = encode_health_report(r);
  // Returns the five bytes after the first occurrence of k. The key must be present with at least
  // five bytes behind it, as the range is not checked.
  auto find_after = [&](const std::string& k) {
    auto it = std::search(b.begin(), b.end(), k.begin(), k.end());
    return std::vector<std::uint8_t>(it + static_cast<long>(k.size()), it + static_cast<long>(k.size()) + 5);
  };
  EXPECT_EQ(find_after("tunnel_idle_threshold_ms")[0], 0x7f);
  EXPECT_EQ(find_after("tunnel_low_total_bytes_threshold")[0], 0xcc);
  auto v = find_after("proxy_low_total_bytes_threshold");
  EXPECT_EQ(v, (std::vector<std::uint8_t>{0xce, 0x00, 0x01, 0x00, 0x00}));
  // "proxy_low_total_bytes_threshold" is 31 bytes: fixstr; "tunnel_low_total_bytes_threshold" 32: str8.
  std::string k32 = "tunnel_low_total_bytes_threshold";
  auto it = std::search(b.begin(), b.end(), k32.begin(), k32.end());
  EXPECT_EQ(*(it - 2), 0xd9);
  EXPECT_EQ(*(it - 1), 32);
}

TEST_F(HealthTest, LateSampleAfterCloseLeavesNothing) {
  auto now = std::chrono::system_clock::now();
  start_active_tunnel(11, "t", now);
  close_tunnel_stats(11, "t", true, now, 5000, 5000);
  // A sample that arrives late must not create the active record again: the close has already run,
  // so nothing would remove it.
  sample_active_tunnel(11, "t", now, 10, 10, 5010, 5010);  // raced with the close
  close_proxy_stats(12, std::string("p"), true, 3, now, 5000, 5000);
  update_active_proxy(12, "p", now, 1, 1, 1, 1);
  auto rows = health_usage();
  EXPECT_EQ(rows[2].usage, 0u);
  EXPECT_EQ(rows[3].usage, 0u);
}
