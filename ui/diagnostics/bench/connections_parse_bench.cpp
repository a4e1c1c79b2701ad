// The connections page's work per poll on a large listing: a 5,000-connection "conn" listing
// split into lines, parsed into records and filtered (a tag term, then a free word that is
// matched against every value as the card shows it), against the engine printing the same
// listing with `format_connection`, measured in the same run. The counter "vs_format" is the
// page's time over the engine's (the goal is at most 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/infra/console/listings.hpp"
#include "ui/diagnostics/connection_filter.hpp"
#include "ui/diagnostics/connection_snapshot.hpp"

namespace {

namespace reg = corvel::infra::registry;
namespace console = corvel::infra::console;
namespace diag = tavo::ui::diagnostics;

constexpr int kRows = 5000;
constexpr std::int64_t kNowMs = 1'766'000'100'000;

// Flows of every form the listing has: direct, proxied through a node or its candidates, mesh,
// TCP and UDP, IPv4 and IPv6 local addresses, with and without a synthetic address and domain.
const std::vector<reg::TrackedFlow>& flows() {
  static const std::vector<reg::TrackedFlow> rows = [] {
    std::vector<reg::TrackedFlow> v;
    v.reserve(kRows);
    const char* nodes[] = {"HK1", "JP1", "US2", "DE1"};
    for (int i = 0; i < kRows; ++i) {
      reg::TrackedFlow f;
      f.id = static_cast<std::uint64_t>(i + 1);
      f.protocol = i % 5 == 0 ? 1 : 0;
      switch (i % 4) {
        case 0: f.mode = reg::FlowMode::direct(); break;
        case 1:
          f.mode = reg::FlowMode::proxy({nodes[i % 4], nodes[(i + 1) % 4]});
          f.mode.node = nodes[i % 4];
          break;
        case 2: f.mode = reg::FlowMode::proxy({nodes[i % 4], nodes[(i + 1) % 4]}); break;
        default: f.mode = reg::FlowMode::mesh(i % 8 == 3); break;
      }
      f.status = static_cast<std::uint8_t>(i % 4);
      const auto port = static_cast<unsigned short>(40000 + i % 20000);
      f.local = i % 7 == 0 ? reg::SocketAddr(asio::ip::make_address("fd00::2"), port)
                           : reg::SocketAddr(asio::ip::make_address("10.0.0.2"), port);
      const auto host = asio::ip::address_v4(0xC6120000u + static_cast<std::uint32_t>(i % 65000));  // 198.18.x.y
      f.remote = reg::SocketAddr(host, i % 3 == 0 ? 80 : 443);
      if (f.mode.kind == reg::FlowMode::Kind::Proxy) {
        f.fakeip = host;
        f.domain = "host" + std::to_string(i) + ".example";
        f.carrier = static_cast<std::uint64_t>(i % 64);
      }
      f.backlog = static_cast<std::uint64_t>(i % 3 == 0 ? 0 : i * 16);
      f.tx_speed = static_cast<std::uint64_t>(i) * 37;
      f.rx_speed = static_cast<std::uint64_t>(i) * 1021;
      f.total_tx = static_cast<std::uint64_t>(i) * 70001;
      f.total_rx = static_cast<std::uint64_t>(i) * 9000011;
      f.created = reg::WallTime(std::chrono::milliseconds(1'766'000'000'000 + i * 7));
      f.updated = reg::WallTime(std::chrono::milliseconds(1'766'000'050'000 + i * 3));
      v.push_back(std::move(f));
    }
    return v;
  }();
  return rows;
}

std::string formatListing() {
  const auto& rows = flows();
  std::string out = console::connection_listing_header(rows.size(), rows.size());
  out += '\n';
  for (const auto& f : rows) {
    out += console::format_connection(f);
    out += '\n';
  }
  return out;
}

const std::string& listing() {
  static const std::string text = formatListing();
  return text;
}

// What the viewer does with one complete answer: lines, records, then the filter.
std::size_t parseAndFilter(const std::string& text, std::string_view query) {
  auto snap = diag::parseConnectionSnapshot(diag::splitOutputLines(text), diag::ConnectionView::app, kNowMs);
  if (!snap) return 0;
  return diag::filterConnections(snap->rows, query, kNowMs).size();
}

double secondsOf(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_EngineFormat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(formatListing().size());
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["bytes"] = static_cast<double>(listing().size());
}

// Arg 0: a tag term ("mode:proxy"); 1: a tag term and a free word ("mode:proxy jp1").
void BM_PageParseAndFilter(benchmark::State& state) {
  const std::string_view query = state.range(0) == 0 ? "mode:proxy" : "mode:proxy jp1";
  const auto& text = listing();
  std::size_t kept = 0;
  for (auto _ : state) {
    kept = parseAndFilter(text, query);
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["kept"] = static_cast<double>(kept);
  // The engine's side, alternated with ours five times in this run: the best of each.
  double ours = 1e9, theirs = 1e9;
  for (int i = 0; i < 5; ++i) {
    ours = std::min(ours, secondsOf([&] { benchmark::DoNotOptimize(parseAndFilter(text, query)); }));
    theirs = std::min(theirs, secondsOf([&] { benchmark::DoNotOptimize(formatListing().size()); }));
  }
  state.counters["vs_format"] = ours / theirs;
}

BENCHMARK(BM_EngineFormat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageParseAndFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
