/*
 * Prints the memory report and carries out the trace, trim, admit and governor commands. The
 * report combines one snapshot of the memory model with a process reading and with counters asked
 * of the engine along the way. Allocation rates are measured against a process-wide baseline that
 * each sample replaces, so a rate covers the time since the previous sample. The trace is a
 * background coroutine that stores a sample in a fixed ring about every 100 ms. A generation
 * counter, raised on each start and stop, tells an older coroutine to end.
 */
#include "engine/infra/console/mem_report.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "engine/infra/console/format.hpp"
#include "engine/infra/console/listings.hpp"
#include "engine/infra/memory/counting_alloc.hpp"
#include "engine/infra/memory/infra_log.hpp"
#include "engine/infra/registry/health.hpp"

namespace corvel::infra::console {

namespace mem = corvel::infra::memory;

namespace {

// An empty time point means that no sample has been taken yet, and the two counters then carry no
// meaning.
struct Baseline {
  std::optional<std::chrono::steady_clock::time_point> at;
  std::uint64_t allocated = 0, freed = 0;
};
std::mutex g_baseline_mu;
Baseline g_baseline;

// At one sample per 100 ms the ring holds roughly the last 30 seconds.
constexpr std::size_t kRing = 300;
// head is the next slot to write, count stops at kRing, and overwritten counts the samples lost
// since the last clear. All of them are guarded by mu.
struct Ring {
  std::mutex mu;
  std::array<MemTraceSample, kRing> samples{};
  std::size_t head = 0, count = 0;
  std::uint64_t overwritten = 0;
};
Ring& ring() {
  // Never freed, so the ring still exists for a sampler that runs while static objects are
  // destroyed at exit.
  static Ring* r = new Ring();
  return *r;
}
// A sampler goes on only while this equals the number it was started with.
std::atomic<std::uint64_t> g_trace_generation{0};

const char* on_off(bool v) {
  return v ? "on" : "off";
}

// Codes other than 0 and 2 read as "auto", so an unexpected value still prints.
std::string zero_rtt_name(std::uint8_t m) {
  switch (m) {
    case 0:
      return "off";
    case 2:
      return "on";
    default:
      return "auto";
  }
}
std::string yamux_name(std::uint8_t m) {
  switch (m) {
    case 0:
      return "off";
    case 2:
      return "force";
    default:
      return "auto";
  }
}

// Waits on a timer between samples, so it holds no runtime thread; a cancelled wait
// (the engine stopping) ends it.
asio::awaitable<void> sampler_task(std::uint64_t generation) {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Counted from now, so the work of each round adds to the interval; the sample's ms field
    // holds the time that really passed.
    timer.expires_after(std::chrono::milliseconds(100));
    // as_tuple delivers a cancelled wait as an error code instead of an exception, so the
    // coroutine can end with a plain co_return.
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Checked after the wait, because "on" or "off" may have come meanwhile; an outdated sampler
    // then leaves without recording.
    if (g_trace_generation.load() != generation) co_return;
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= std::chrono::seconds(1800)) {
      log(LogLevel::Info, "corvel_core::commands", "mem trace: auto-stopped after 30min");
      co_return;
    }
    auto reading = mem::process_footprint();
    MemTraceSample s;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // Whole seconds and the remainder are converted apart: 1234567890 ns gives 1 * 1000 + 234 =
    // 1234 ms.
    s.ms = static_cast<std::uint64_t>(ns / 1000000000) * 1000 +
           static_cast<std::uint64_t>(ns % 1000000000) / 1000000;
    s.heap_live = mem::heap_live();
    if (reading.kind == 2) {
      // UINT64_MAX marks a value that could not be read, which keeps it distinct from a measured
      // 0.
      s.footprint = s.internal = s.compressed = UINT64_MAX;
    } else {
      s.footprint = reading.footprint;
      s.internal = reading.internal.value_or(UINT64_MAX);
      s.compressed = reading.compressed.value_or(UINT64_MAX);
    }
    mem_trace_record(s);
  }
}

}  // namespace

// ---- alloc rate ----

std::optional<AllocRate> sample_alloc_rate_at(std::chrono::steady_clock::time_point now,
                                              std::uint64_t allocated, std::uint64_t freed) {
  Baseline old;
  {
    // Reading and replacing the baseline under one lock gives concurrent callers separate
    // intervals. The new baseline stays even when no rate can be returned below.
    std::lock_guard l(g_baseline_mu);
    old = g_baseline;
    g_baseline = Baseline{now, allocated, freed};
  }
  if (!old.at) return std::nullopt;
  double elapsed = std::chrono::duration<double>(now - *old.at).count();
  // Two samples with the same clock reading, or given in reverse order, yield no rate instead of a
  // division by zero or a negative result.
  if (!(elapsed > 0)) return std::nullopt;
  // A counter below its old value counts as 0 rather than wrapping. Going from 1000000 to 3000000
  // bytes in 2 s gives 1000000 bytes per second.
  double a = allocated > old.allocated ? static_cast<double>(allocated - old.allocated) : 0.0;
  double f = freed > old.freed ? static_cast<double>(freed - old.freed) : 0.0;
  return AllocRate{a / elapsed, f / elapsed, elapsed};
}

std::optional<AllocRate> sample_alloc_rate() {
  auto [a, f] = mem::heap_counters();
  return sample_alloc_rate_at(std::chrono::steady_clock::now(), a, f);
}

void reset_alloc_rate_baseline() {
  std::lock_guard l(g_baseline_mu);
  // The next sample then only records a baseline and returns nothing.
  g_baseline = Baseline{};
}

// ---- sections ----

void format_budget_section(const mem::MemorySnapshot& snap, std::uint64_t quic_rx, CommandOutput& out) {
  const auto& wp = snap.window_pool;
  // A zero budget shows as 0.00 instead of dividing by zero; 6M reserved against a 4M budget shows
  // as 1.50x.
  double ratio = wp.budget == 0 ? 0.0 : static_cast<double>(wp.reserved) / static_cast<double>(wp.budget);
  std::string line = "  windows         : nominal " + mib(snap.class_usage[mem::kWindowPool]) +
                     "M (yamux + h2) / budget " + mib(snap.class_budget[mem::kWindowPool]) + "M  buffered " +
                     mib(wp.buffered) + "M  advertised " + mib(wp.reserved) + "M (" + fixed(ratio, 2) +
                     "x budget)  denied " + std::to_string(wp.partial_grants) + "  frozen " +
                     std::to_string(wp.refusals);
  if (wp.shrink) line += " (frozen now)";
  line += "  (B1: accounting only, admission off)";
  out.write_line(line);
  auto signed_col = [](std::uint64_t bytes) {
    // Sign and padding fill nine columns so the rows line up: 1572864 bytes prints as +1.50 after
    // four spaces.
    return fmt::format("{:>+9.2f}", static_cast<double>(bytes) / 1048576.0);
  };
  out.write_line("    " + pad_right("yamux", 14) + ": buffered " + signed_col(wp.kind_buffered[0]) + "M" +
                 std::string(14, ' ') + "  advertised " + mib(wp.kind_reserved[0]) + "M");
  out.write_line("    " + pad_right("h2", 14) + ": buffered " + signed_col(wp.kind_buffered[1]) +
                 "M (lower-bound)" + "  advertised " + mib(wp.kind_reserved[1]) + "M");
  out.write_line("    " + pad_right("quic", 14) + ": buffered " + "      n/a (nominal-only)" +
                 "  advertised " + mib(wp.kind_reserved[2]) + "M");
  out.write_line("    quic socket rx: " + mib(quic_rx) + "M cumulative (observation only)");
}

void format_gate_section(const mem::MemorySnapshot& snap, CommandOutput& out) {
  out.write_line("gate:");
  // kNone stands for no limit and prints as "off", not as a size.
  std::string limit = snap.heap_headroom == mem::kNone ? "off" : mib(snap.heap_headroom) + "M";
  out.write_line("  inbound brake   : heap " + mib(snap.heap_live) + "M / " + limit + "  engaged " +
                 std::to_string(snap.brake_count) + " times, " + std::to_string(snap.registrations) +
                 " park calls, " + std::to_string(snap.parked_wakers) + " parked now");
  // No value means the brake is not engaged now; 2500 ms prints as 2.5s.
  std::string brake = snap.brake_on_ms ? fixed(static_cast<double>(*snap.brake_on_ms) / 1000.0, 1) + "s"
                                       : std::string("not engaged");
  out.write_line("  brake sustained : " + brake + "  (active-kill needs heap >= " +
                 mib(snap.active_kill_threshold) + "M, now " + mib(snap.heap_live) + "M)");
  out.write_line("  inbound inflight: " + mib(snap.reserved) + "M reserved-but-not-yet-allocated");
  out.write_line("  gate refusals   : " + std::to_string(snap.headroom_denied) +
                 " refused outright (dns / udp enqueue)");
  // A negative tier value means there is no limit.
  auto pair_text = [](std::int64_t v) { return v < 0 ? std::string("unlimited") : std::to_string(v); };
  out.write_line("  outbound fanout : max " + pair_text(snap.tier_pair[0]) + " parallel attempts, " +
                 pair_text(snap.tier_pair[1]) + " per batch");
}

// Each row pairs a cache name with its capacity, usage and bytes per entry. The unit is filled in
// here for all but the health rows, which bring their own; cache_usage_bytes() depends on it.
std::vector<std::pair<std::string, MemInfo>> cache_usage_report(ConsoleEngine& engine) {
  std::vector<std::pair<std::string, MemInfo>> rows;
  MemInfo pc = engine.traffic_registry_usage();
  pc.unit = 24;
  rows.emplace_back("proxy_client", pc);
  auto conn = registry::connection_usage();
  rows.emplace_back("connection", MemInfo{conn.cap, conn.usage, 256});
  for (auto& r : registry::health_usage()) rows.emplace_back(r.name, MemInfo{r.cap, r.usage, r.unit});
  auto [name2ip, ip2real] = engine.fakeip_usage();
  name2ip.unit = 88;
  ip2real.unit = 80;
  rows.emplace_back("fakeip-name2ip", name2ip);
  rows.emplace_back("fakeip-ip2real", ip2real);
  return rows;
}

// Adds up capacity, not current usage, so the result is the size with every listed cache full:
// 1000 entries of 88 bytes add 88000. The sum sticks at UINT64_MAX instead of wrapping.
std::uint64_t cache_usage_bytes(const std::vector<std::pair<std::string, MemInfo>>& rows) {
  std::uint64_t sum = 0;
  for (auto& [name, m] : rows) {
    std::uint64_t v = m.cap * m.unit;
    // Dividing the product back by the unit shows whether the multiplication wrapped; the unit is
    // tested first to avoid dividing by zero.
    if (m.unit != 0 && v / m.unit != m.cap) v = UINT64_MAX;
    // An unsigned sum smaller than one of its operands has wrapped.
    sum = sum + v < sum ? UINT64_MAX : sum + v;
  }
  return sum;
}

// ---- the report ----

void mem_report(ConsoleEngine& engine, CommandOutput& out) {
  mem_report_with(engine, mem::process_footprint(), out);
}

// The process reading is passed in, so the report can be produced for a given one. Model figures
// all come from the one snapshot and agree with each other, while engine and heap counters are
// read later and may have moved on. Running it also replaces the allocation rate baseline.
void mem_report_with(ConsoleEngine& engine, const mem::FootprintSample& reading, CommandOutput& out) {
  // Kind 2 means there is no usable reading; the footprint then prints as unavailable, and the
  // retention gap and ratio lines are left out.
  const bool available = reading.kind != 2;
  mem::MemorySnapshot snap = mem::compute_memory_model();

  out.write_line("process:");
  if (!available) {
    out.write_line("  footprint       : unavailable");
  } else {
    out.write_line("  footprint       : " + mib(reading.footprint) + "M / limit unavailable");
    // A missing detail prints as 0 here, while the trace records UINT64_MAX for it.
    out.write_line("  vm detail       : internal " + mib(reading.internal.value_or(0)) + "M  compressed " +
                   mib(reading.compressed.value_or(0)) + "M");
  }
  out.write_line("  pressure        : " + std::string(mem::pressure_name(snap.tier)) +
                 "  carriers<=" + std::to_string(snap.carrier_cap) + "  limit=" +
                 (snap.platform_limit_present ? "measured" : "platform fallback (brake disabled)"));
  out.write_line("model:");
  std::string max = snap.native_offset_max ? mib_signed(*snap.native_offset_max) + "M" : std::string("n/a");
  out.write_line("  native offset C : " + mib(snap.native_offset) + "M  (max " + max + " over 60s from " +
                 std::to_string(snap.native_samples) + " samples, floor " + mib(snap.native_floor) +
                 "M cap " + mib(snap.native_cap) + "M)");
  // The first figure is the snapshot's own; the terms after it are worked out again for display. A
  // limit of 100M and an offset of 20M show as 88.00 - 20.00.
  out.write_line("  allocatable A   : " + mib(snap.allocatable) +
                 "M  = " + fixed(static_cast<double>(snap.limit) * 0.88 / 1048576.0, 2) + " - " +
                 fixed(static_cast<double>(snap.native_offset) / 1048576.0, 2) + "  (limit x 0.88 - C)");
  out.write_line("budget:");
  out.write_line("  forwarding      : granted " + mib(snap.class_usage[mem::kForwarding]) + "M / " +
                 mib(snap.class_budget[mem::kForwarding]) + "M  denied " +
                 std::to_string(snap.class_denied[mem::kForwarding]));
  format_budget_section(snap, engine.dns_bytes_total(), out);
  out.write_line("  observe         : est " + mib(snap.class_usage[mem::kObserve]) + "M / " +
                 mib(snap.class_budget[mem::kObserve]) + "M");
  for (auto& [name, info] : cache_usage_report(engine))
    out.write_line("    " + pad_right(name, 31) + ": " + mem_info_text(info));
  out.write_line("  udp             : queued " + mib(snap.class_usage[mem::kUdp]) + "M / " +
                 mib(snap.class_budget[mem::kUdp]) + "M  denied " +
                 std::to_string(snap.class_denied[mem::kUdp]));
  format_gate_section(snap, out);
  out.write_line("reclaim:");
  out.write_line("  allowed         : " + std::string(mem::reclaim_name(snap.reclaim)) + "  (fuse " +
                 on_off(snap.fused) + ")");
  auto rs = engine.reclaim_registry_stats();
  out.write_line("  streams         : stalled=" + std::to_string(rs.stalled) +
                 " idle=" + std::to_string(rs.idle) + " active=" + std::to_string(rs.active) +
                 "  cost(approx)=" + mib(rs.cost_bytes) + "M");
  out.write_line("  reaped          : active " + std::to_string(mem::kill_count()) + " (blind " +
                 std::to_string(engine.blind_reclaim_count()) + "), total " +
                 std::to_string(engine.reclaim_count()));
  out.write_line("allocator:");
  // Live bytes are derived from the same two counters that are printed beside them; a separate
  // reading could disagree with them.
  auto [allocated, freed] = mem::heap_counters();
  std::uint64_t live = mem::heap_live_of(allocated, freed);
  out.write_line("  core live       : " + mib(live) + "M  (alloc " + mib(allocated) + "M, dealloc " +
                 mib(freed) + "M)");
  // The first report only records a baseline; a later one shows the rate since the last sample
  // taken.
  auto rate = sample_alloc_rate();
  if (!rate) {
    out.write_line("  alloc rate      : baseline recorded, run `mem` again");
  } else {
    out.write_line("  alloc rate      : " + fixed(rate->alloc_per_s / 1048576.0, 2) + "M/s alloc, " +
                   fixed(rate->free_per_s / 1048576.0, 2) + "M/s dealloc (over " + fixed(rate->elapsed_s, 1) +
                   "s)");
  }
  if (available) {
    // Signed, because live bytes can exceed the footprint: 50M against 60M gives -10M instead of a
    // huge unsigned number.
    auto gap = static_cast<std::int64_t>(reading.footprint) - static_cast<std::int64_t>(live);
    out.write_line(
        "  retention gap   : " + mib_signed(gap) +
        "M  (footprint - core live; >0 = allocator retention + lwip/TLS/stacks/code, <0 = core counts "
        "pages the kernel never faulted in)");
    // A footprint of 0 is divided as 1 to avoid a division by zero.
    double denom = reading.footprint == 0 ? 1.0 : static_cast<double>(reading.footprint);
    out.write_line("  core/phys ratio : " + fixed(static_cast<double>(live) / denom, 3));
  }
  out.write_line("switches:");
  out.write_line("  lwip admit      : " + std::string(on_off(engine.admit_enabled())));
  out.write_line("  governor        : " + std::string(on_off(snap.governor_enabled)) +
                 " (compile-time default: on)");
  out.write_line("  yamux mode      : " + yamux_name(engine.yamux_mode()));
  out.write_line("  dns 0rtt        : " + zero_rtt_name(engine.dns_zero_rtt_mode()));
  out.write_line("  dns https       : " + std::string(engine.dns_https_cut() ? "cut" : "pass"));
  out.write_line("caches:");
  out.write_line("  " + pad_right("dns_cache", 31) + ": " + mem_info_text(engine.dns_cache_usage()));
  // The rows under "caches:" are not part of cache_usage_report(), so a total made from that list
  // does not include them.
  auto [domain, name2ip] = engine.routing_cache_stats();
  domain.unit = 64;
  name2ip.unit = 40;
  out.write_line("  " + pad_right("routing.domain", 31) + ": " + mem_info_text(domain));
  out.write_line("  " + pad_right("routing.name2ip", 31) + ": " + mem_info_text(name2ip));
  out.write_line("carriers:");
  format_carrier_pool(engine, out);
}

// ---- memory trace ----

void mem_trace_record(const MemTraceSample& s) {
  Ring& r = ring();
  std::lock_guard l(r.mu);
  r.samples[r.head] = s;
  r.head = (r.head + 1) % kRing;
  // Once the ring is full, the slot just written held the oldest sample, so the loss is counted
  // and count stays at kRing.
  if (r.count == kRing)
    ++r.overwritten;
  else
    ++r.count;
}

// Unlike a drain, this also resets the overwritten total.
void mem_trace_clear() {
  Ring& r = ring();
  std::lock_guard l(r.mu);
  r.samples.fill({});
  r.head = r.count = 0;
  r.overwritten = 0;
}

std::uint64_t mem_trace_generation() {
  return g_trace_generation.load();
}

void drain_mem_trace(CommandOutput& out) {
  std::vector<MemTraceSample> copy;
  std::uint64_t overwritten;
  {
    Ring& r = ring();
    std::lock_guard l(r.mu);
    // In a full ring head points at the oldest sample: with head 5 the order is 5 to 299, then 0
    // to 4. Before that the samples start at slot 0, because drain and clear reset head together
    // with count.
    std::size_t start = r.count == kRing ? r.head : 0;
    for (std::size_t i = 0; i < r.count; ++i) copy.push_back(r.samples[(start + i) % kRing]);
    // Not reset here, so the figure printed as "total" keeps growing over several drains until the
    // next clear.
    overwritten = r.overwritten;
    r.count = 0;
    r.head = 0;
  }
  out.write_line("mem-trace-fields ms heap_live footprint internal compressed");
  for (auto& s : copy)
    out.write_line("mem-trace " + std::to_string(s.ms) + " " + std::to_string(s.heap_live) + " " +
                   std::to_string(s.footprint) + " " + std::to_string(s.internal) + " " +
                   std::to_string(s.compressed));
  out.write_line("mem trace: drained " + std::to_string(copy.size()) + " samples, dropped " +
                 std::to_string(overwritten) + " total");
}

void mem_trace_command(ConsoleEngine& engine, TokenReader& args, CommandOutput& out) {
  auto word = args.next();
  if (word && *word == "on") {
    // Starting a trace discards the samples of the one before, so they must be drained first if
    // they are wanted.
    mem_trace_clear();
    out.write_line("mem-trace-fields ms heap_live footprint internal compressed");
    // fetch_add returns the old number, so + 1 gives this sampler's own. One that is still running
    // sees the mismatch at its next wake and ends.
    std::uint64_t gen = g_trace_generation.fetch_add(1) + 1;
    engine.spawn_detached(sampler_task(gen));
  } else if (word && *word == "off") {
    // Only the number changes: the sampler ends at its next wake, and the samples stay in the ring
    // for a later "drain".
    g_trace_generation.fetch_add(1);
    out.write_line("mem trace: off");
  } else if (word && *word == "drain") {
    drain_mem_trace(out);
  } else {
    out.write_line("usage: mem trace on|off|drain");
  }
}

// ---- switches ----

void format_mem_trim(CommandOutput& out) {
  auto before = mem::process_footprint();
  // The clock starts after the first footprint reading and stops before the second, so the time
  // covers the trim alone.
  auto t0 = std::chrono::steady_clock::now();
  std::uint64_t released = mem::relieve_memory();
  auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  auto after = mem::process_footprint();
  out.write_line("mem trim: Done in " + std::to_string(us) + "us, " + mib(released) +
                 "M reported by allocator");
  if (before.kind == 2 || after.kind == 2) {
    out.write_line("  footprint: unavailable");
  } else {
    // If the footprint grew meanwhile, the release shows as 0 instead of wrapping.
    std::uint64_t diff = before.footprint > after.footprint ? before.footprint - after.footprint : 0;
    out.write_line("  footprint " + mib(before.footprint) + "M -> " + mib(after.footprint) + "M (released " +
                   mib(diff) + "M)");
  }
}

// A missing or unknown word leaves the switch as it was and prints the usage line.
void mem_admit_command(ConsoleEngine& engine, TokenReader& args, CommandOutput& out) {
  auto word = args.next();
  if (word && *word == "on") {
    engine.set_admit_enabled(true);
    out.write_line("lwip admit: on");
  } else if (word && *word == "off") {
    engine.set_admit_enabled(false);
    out.write_line("lwip admit: off (new TCP flows will be reset — diagnostics only)");
  } else {
    out.write_line("usage: mem admit on|off");
  }
}

// Takes no engine, because this switch belongs to the memory module and not to one engine.
void mem_governor_command(TokenReader& args, CommandOutput& out) {
  auto word = args.next();
  if (word && *word == "on") {
    mem::set_governor_enabled(true);
    out.write_line("memory governor: on");
  } else if (word && *word == "off") {
    mem::set_governor_enabled(false);
    out.write_line(
        "memory governor: off (tier pinned to Normal, no trim/reap, brake disabled, shrink broadcast sent to "
        "existing forwarding connections)");
  } else {
    out.write_line("usage: mem governor on|off");
  }
}

}  // namespace corvel::infra::console
