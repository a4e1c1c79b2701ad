// The report's log compression: gzip level 9 of a 5 MiB log in process (gzipBytes, what the
// report and the debug tools' upload send) against the system's `gzip -9` on the same file,
// measured in the same run. The counter "vs_gzip9" is our time over gzip's (the goal is at
// most 1.2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>

#include "ui/diagnostics/log_package.hpp"

extern char** environ;

namespace {

constexpr std::size_t kLogBytes = 5 * 1024 * 1024;

// Log lines as the host writes them: time, level, target and a message with varying figures.
const std::string& sampleLog() {
  static const std::string log = [] {
    std::string s;
    s.reserve(kLogBytes + 256);
    const char* targets[] = {"[VpnCommand]", "[NativeGateway]", "[Report]", "[Home]", "[Transport]"};
    const char* words[] = {"connect", "refresh", "status", "region", "probe", "latency", "upload", "node"};
    unsigned x = 12345;
    for (std::size_t i = 0; s.size() < kLogBytes; ++i) {
      x = x * 1103515245u + 12345u;
      char line[200];
      std::snprintf(line, sizeof line, "2026-12-18 10:%02zu:%02zu.%03u INFO %s %s %s id=%u ms=%u\n", (i / 60) % 60,
                    i % 60, x % 1000, targets[x % 5], words[(x >> 8) % 8], words[(x >> 12) % 8], x % 100000,
                    (x >> 16) % 5000);
      s += line;
    }
    s.resize(kLogBytes);
    return s;
  }();
  return log;
}

std::filesystem::path sampleFile() {
  static const std::filesystem::path p = [] {
    auto path = std::filesystem::temp_directory_path() / ("tavo-gzip-bench-" + std::to_string(::getpid()) + ".log");
    std::ofstream(path, std::ios::binary) << sampleLog();
    return path;
  }();
  return p;
}

// One run of `gzip -9 -c FILE > /dev/null`; false when gzip is not there or failed.
bool runSystemGzip(const std::filesystem::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string path = file.string();
  char* argv[] = {const_cast<char*>("gzip"), const_cast<char*>("-9"), const_cast<char*>("-c"),
                  const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "gzip", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double secondsOf(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SystemGzip9(benchmark::State& state) {
  const auto file = sampleFile();
  for (auto _ : state)
    if (!runSystemGzip(file)) state.SkipWithError("gzip -9 could not be run");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
}

void BM_ReportGzip9(benchmark::State& state) {
  const auto& log = sampleLog();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(log.data()), log.size());
  std::size_t out = 0;
  for (auto _ : state) {
    auto gz = tavo::ui::diagnostics::gzipBytes(bytes);
    out = gz.size();
    benchmark::DoNotOptimize(gz.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
  state.counters["gz_bytes"] = static_cast<double>(out);
  // The peer, alternated with ours three times in this run: the best of each.
  double ours = 1e9, theirs = 1e9;
  bool peer = true;
  for (int i = 0; i < 3; ++i) {
    ours = std::min(ours, secondsOf([&] { benchmark::DoNotOptimize(tavo::ui::diagnostics::gzipBytes(bytes).size()); }));
    theirs = std::min(theirs, secondsOf([&] { peer = runSystemGzip(sampleFile()) && peer; }));
  }
  if (peer) state.counters["vs_gzip9"] = ours / theirs;
}

BENCHMARK(BM_SystemGzip9)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ReportGzip9)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

struct RemoveSample {
  ~RemoveSample() {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::temp_directory_path() /
                                ("tavo-gzip-bench-" + std::to_string(::getpid()) + ".log"),
                            ec);
  }
} removeSample;

}  // namespace
