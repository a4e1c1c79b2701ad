/*
 * Checks the text of the `mem` report and the helpers behind it: the allocation rate sampler, the
 * budget and gate sections, and the ring of memory trace samples. The report tests seed the global
 * memory model with one sample, pass a separate footprint reading to mem_report_with, and check
 * the collected lines by index, so adding or removing a report line shifts the indexes after it.
 * Values that depend on the running process are matched by prefix or pattern, the rest exactly.
 * The rate baseline, the trace ring and the model are shared by the whole process, so tests reset
 * what they use first.
 */
#include "engine/infra/console/mem_report.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "engine/infra/memory/counting_alloc.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "engine/infra/registry/health.hpp"
#include "fixtures.hpp"

using namespace corvel::infra::console;
using namespace corvel::infra::console::testing;
namespace mem = corvel::infra::memory;
using Lines = std::vector<std::string>;

namespace {
struct MemReportTest : ::testing::Test {
  LogCapture logs;
  std::shared_ptr<FixtureEngine> engine = std::make_shared<FixtureEngine>();
  // Fixes each input that the exact lines depend on. The sample feeds the model; the footprint
  // shown in the report comes from reading() instead. Mode 1 prints as auto for both yamux and dns
  // 0rtt, and https cut false prints as pass. Clearing the rate baseline makes the first report of
  // a test record a new one.
  void SetUp() override {
    mem::set_governor_enabled(true);
    mem::reset_memory_model();
    mem::FootprintSample s;
    s.kind = 0;
    s.footprint = 100 << 20;
    s.now_ms = 1000;
    mem::update_memory_model(s);
    reset_alloc_rate_baseline();
    engine->set_yamux_mode(1);
    engine->set_dns_zero_rtt_mode(1);
    engine->set_dns_https_cut(false);
    engine->set_admit_enabled(true);
  }
  void TearDown() override { mem::reset_memory_model(); }
  static mem::FootprintSample reading() {
    mem::FootprintSample r;
    r.kind = 0;
    r.footprint = 100 << 20;
    r.internal = 60 << 20;
    r.compressed = 0;
    return r;
  }
};

bool starts(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}
}  // namespace

TEST_F(MemReportTest, FullReportLines) {
  LinesOutput out;
  mem_report_with(*engine, reading(), out);
  const Lines& l = out.lines;
  ASSERT_EQ(l.size(), 50u);
  Lines head(l.begin(), l.begin() + 16);
  // The sizes follow from each other. 0.88 x 512 = 450.56, and taking off C = 17.76 leaves A =
  // 432.80. The budgets are shares of A: a quarter for forwarding (108.20), half for windows
  // (216.40), 15% for observe (64.92) and, further down, a tenth for udp (43.28). A change to C or
  // to a share therefore changes several expected lines.
  Lines want_head = {
      "process:",
      "  footprint       : 100.00M / limit unavailable",
      "  vm detail       : internal 60.00M  compressed 0.00M",
      "  pressure        : Normal  carriers<=32  limit=platform fallback (brake disabled)",
      "model:",
      "  native offset C : 17.76M  (max n/a over 60s from 0 samples, floor 17.76M cap 35.52M)",
      "  allocatable A   : 432.80M  = 450.56 - 17.76  (limit x 0.88 - C)",
      "budget:",
      "  forwarding      : granted 0.00M / 108.20M  denied 0",
      "  windows         : nominal 0.00M (yamux + h2) / budget 216.40M  buffered 0.00M  advertised 0.00M "
      "(0.00x "
      "budget)  denied 0  frozen 0  (B1: accounting only, admission off)",
      "    yamux         : buffered     +0.00M                advertised 0.00M",
      "    h2            : buffered     +0.00M (lower-bound)  advertised 0.00M",
      "    quic          : buffered       n/a (nominal-only)  advertised 0.00M",
      "    quic socket rx: 0.00M cumulative (observation only)",
      "  observe         : est 0.00M / 64.92M",
      "    proxy_client                   : MemInfo { cap: 0, usage: 0, unit: 24 }",
  };
  EXPECT_EQ(head, want_head);
  // Here and below, prefixes and patterns stand in for container capacities and live heap figures,
  // which this test does not control.
  EXPECT_TRUE(starts(l[16], "    connection                     : MemInfo { cap: "));
  EXPECT_TRUE(starts(l[17], "    health.report                  : MemInfo { cap: "));
  EXPECT_EQ(l[18], "    health.pending                 : MemInfo { cap: 0, usage: 0, unit: 640 }");
  EXPECT_TRUE(starts(l[19], "    health.active_tunnels          : MemInfo { cap: "));
  EXPECT_TRUE(starts(l[20], "    health.active_proxy_connections: MemInfo { cap: "));
  EXPECT_EQ(l[21], "    fakeip-name2ip                 : MemInfo { cap: 0, usage: 0, unit: 88 }");
  EXPECT_EQ(l[22], "    fakeip-ip2real                 : MemInfo { cap: 0, usage: 0, unit: 80 }");
  EXPECT_EQ(l[23], "  udp             : queued 0.00M / 43.28M  denied 0");
  EXPECT_EQ(l[24], "gate:");
  EXPECT_TRUE(
      std::regex_match(l[25], std::regex("  inbound brake   : heap [0-9]+\\.[0-9]{2}M / off  engaged 0 "
                                         "times, 0 park calls, 0 parked now")))
      << l[25];
  EXPECT_TRUE(starts(l[26], "  brake sustained : not engaged  (active-kill needs heap >= 282.62M, now "))
      << l[26];
  EXPECT_EQ(l[27], "  inbound inflight: 0.00M reserved-but-not-yet-allocated");
  EXPECT_EQ(l[28], "  gate refusals   : 0 refused outright (dns / udp enqueue)");
  EXPECT_EQ(l[29], "  outbound fanout : max unlimited parallel attempts, unlimited per batch");
  Lines mid(l.begin() + 30, l.begin() + 35);
  EXPECT_EQ(mid, (Lines{"reclaim:", "  allowed         : None  (fuse off)",
                        "  streams         : stalled=0 idle=0 active=0  cost(approx)=0.00M",
                        "  reaped          : active 0 (blind 0), total 0", "allocator:"}));
  EXPECT_TRUE(std::regex_match(l[35], std::regex("  core live       : [0-9.]+M  \\(alloc [0-9.]+M, dealloc "
                                                 "[0-9.]+M\\)")))
      << l[35];
  EXPECT_EQ(l[36], "  alloc rate      : baseline recorded, run `mem` again");
  EXPECT_TRUE(std::regex_match(
      l[37],
      std::regex("  retention gap   : [+-][0-9.]+M  \\(footprint - core live; >0 = allocator retention \\+ "
                 "lwip/TLS/stacks/code, <0 = core counts pages the kernel never faulted in\\)")))
      << l[37];
  EXPECT_TRUE(std::regex_match(l[38], std::regex("  core/phys ratio : [0-9]+\\.[0-9]{3}"))) << l[38];
  Lines tail(l.begin() + 39, l.begin() + 48);
  EXPECT_EQ(tail,
            (Lines{"switches:", "  lwip admit      : on", "  governor        : on (compile-time default: on)",
                   "  yamux mode      : auto", "  dns 0rtt        : auto", "  dns https       : pass",
                   "caches:", "  dns_cache                      : MemInfo { cap: 0, usage: 0, unit: 0 }",
                   "  routing.domain                 : MemInfo { cap: 0, usage: 0, unit: 64 }"}));
  EXPECT_EQ(l[48], "  routing.name2ip                : MemInfo { cap: 0, usage: 0, unit: 40 }");
  EXPECT_EQ(l[49], "carriers:");
}

TEST_F(MemReportTest, SecondReportShowsRatesAndUnavailableReadingShortens) {
  LinesOutput first, second;
  mem_report_with(*engine, reading(), first);
  mem::FootprintSample none;
  none.kind = 2;
  mem_report_with(*engine, none, second);
  // A reading of kind 2 carries no footprint. The vm detail line is one of the three that go,
  // which moves the pressure line up from index 3 to index 2.
  ASSERT_EQ(second.lines.size(), first.lines.size() - 3);
  EXPECT_EQ(second.lines[1], "  footprint       : unavailable");
  EXPECT_EQ(second.lines[2],
            "  pressure        : Normal  carriers<=32  limit=platform fallback (brake disabled)");
  bool found = false;
  for (auto& line : second.lines)
    if (std::regex_match(line,
                         std::regex("  alloc rate      : [0-9]+\\.[0-9]{2}M/s alloc, [0-9]+\\.[0-9]{2}M/s "
                                    "dealloc \\(over [0-9]+\\.[0-9]s\\)")))
      found = true;
  EXPECT_TRUE(found);
  EXPECT_EQ(second.lines.back(), "carriers:");
}

// With a footprint of 0 the ratio is not a division by zero: the live heap is divided by 1 in
// effect, so the line shows about the number of live bytes.
TEST_F(MemReportTest, FootprintZeroRatioIsHeapLive) {
  mem::FootprintSample r = reading();
  r.footprint = 0;
  LinesOutput out;
  mem_report_with(*engine, r, out);
  auto live = mem::heap_live();
  for (auto& line : out.lines)
    if (starts(line, "  core/phys ratio : ")) {
      // The prefix is 20 characters long, so the number starts at index 20. The heap can change
      // between the report and the heap_live() call, hence the tolerance of 1% plus one byte.
      double v = std::stod(line.substr(20));
      EXPECT_NEAR(v, static_cast<double>(live), static_cast<double>(live) * 0.01 + 1);
    }
}

TEST(AllocRate, BaselineThenRates) {
  reset_alloc_rate_baseline();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sample_alloc_rate_at(t0, 1000, 500));
  // A sample without elapsed time gives no rate but still replaces the baseline. The next one, two
  // seconds later, is measured from it: (4000 - 2000) / 2 = 1000 and (5600 - 600) / 2 = 2500.
  // Measured from the first sample, the allocation rate would be 1500.
  EXPECT_FALSE(sample_alloc_rate_at(t0, 2000, 600));  // no positive time
  auto r = sample_alloc_rate_at(t0 + std::chrono::seconds(2), 4000, 5600);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->alloc_per_s, 1000.0);
  EXPECT_DOUBLE_EQ(r->free_per_s, 2500.0);
  EXPECT_DOUBLE_EQ(r->elapsed_s, 2.0);
  r = sample_alloc_rate_at(t0 + std::chrono::seconds(3), 4000, 6600);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->alloc_per_s, 0.0);
  EXPECT_DOUBLE_EQ(r->free_per_s, 1000.0);
}

TEST(MemSections, BudgetAndGateForms) {
  mem::MemorySnapshot s;
  // A zero budget must print as 0.00x even with 5M reserved, not divide by zero. The other inputs
  // test scaling and rounding: 3407872 bytes are 3.25M, 13107200 are 12.50M, and 4260 ms round to
  // 4.3s.
  s.window_pool.budget = 0;
  s.window_pool.reserved = 5 << 20;
  s.window_pool.kind_buffered[0] = 3407872;
  s.window_pool.shrink = true;
  s.heap_headroom = 200 << 20;
  s.brake_on_ms = 4260;
  s.tier_pair = {4, 2};
  LinesOutput out;
  format_budget_section(s, 13107200, out);
  // Both sections append to one output, so the gate lines are indexed after the budget lines. A
  // set headroom replaces the "off" of the full report with 200.00M, and the pair {4, 2} replaces
  // "unlimited".
  format_gate_section(s, out);
  EXPECT_NE(out.lines[0].find("(0.00x budget)"), std::string::npos);
  EXPECT_NE(out.lines[0].find("frozen 0 (frozen now)  (B1: accounting only, admission off)"),
            std::string::npos);
  EXPECT_EQ(out.lines[1], "    yamux         : buffered     +3.25M                advertised 0.00M");
  EXPECT_EQ(out.lines[4], "    quic socket rx: 12.50M cumulative (observation only)");
  EXPECT_TRUE(starts(out.lines[6], "  inbound brake   : heap 0.00M / 200.00M  engaged 0 times"));
  EXPECT_TRUE(starts(out.lines[7], "  brake sustained : 4.3s  (active-kill"));
  EXPECT_EQ(out.lines[10], "  outbound fanout : max 4 parallel attempts, 2 per batch");
}

TEST(MemTrace, RingKeepsLast300AndCountsOverwrites) {
  mem_trace_clear();
  // The ring holds 300 samples, so the last five writes push out samples 0 to 4. Draining goes
  // from the oldest kept sample, 5, to 304, between a field header and a summary: 302 lines.
  for (std::uint64_t i = 0; i < 305; ++i) mem_trace_record({i, i, 0, 0, 0});
  LinesOutput out;
  drain_mem_trace(out);
  ASSERT_EQ(out.lines.size(), 302u);
  EXPECT_EQ(out.lines[0], "mem-trace-fields ms heap_live footprint internal compressed");
  EXPECT_EQ(out.lines[1], "mem-trace 5 5 0 0 0");
  EXPECT_EQ(out.lines[300], "mem-trace 304 304 0 0 0");
  EXPECT_EQ(out.lines[301], "mem trace: drained 300 samples, dropped 5 total");
  // Draining empties the ring but keeps the drop count, which therefore still reads 5.
  LinesOutput again;
  drain_mem_trace(again);
  EXPECT_EQ(again.lines, (Lines{"mem-trace-fields ms heap_live footprint internal compressed",
                                "mem trace: drained 0 samples, dropped 5 total"}));
}
