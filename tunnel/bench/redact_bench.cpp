// The cost of an engine line reaching library.log: the redaction chain twice (in the
// notification callback and in the writer), formatting and the append, next to a plain
// append of the same line through the same kept-open descriptor. Goal: at most 20 times
// the plain append.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tunnel/provider/log.hpp"
#include "tunnel/provider/redact.hpp"

namespace {

const char* kLines[] = {
    "log: INFO corvel_core::dataplane: tcp 10.0.0.1:51234 -> 93.184.216.34:443 route to direct because of "
    "loopback/intranet\n",
    "log: WARN corvel_proxy::client: opening carrier to us1.edge.example.com:443 failed: connection refused\n",
    "log: DEBUG corvel_core::dns: query www.example.org AAAA answered 2606:2800:220:1:248:1893:25c8:1946 in 12ms\n",
    "log: INFO corvel_core::commands: route request reply: ok 200 etag n1.a1.d1.g1.b1.di1.p1\n",
};

struct Dir {
  Dir() {
    char t[] = "/tmp/tavo_redact_bench_XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

void BM_PlainAppend(benchmark::State& state) {
  Dir dir;
  int fd = ::open((dir.path + "/plain.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  std::size_t i = 0;
  for (auto _ : state) {
    std::string line = std::string("1.0 (1) | 2026-01-01 00:00:00.000 UTC: |Library| ") + kLines[i++ % 4];
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    if (i % 20000 == 0) (void)::ftruncate(fd, 0);
  }
  ::close(fd);
}
BENCHMARK(BM_PlainAppend);

void BM_RedactedEngineLine(benchmark::State& state) {
  Dir dir;
  tavo::platform::AppGroup group(dir.path, "G");
  tavo::tunnel::ProviderLog log(&group, "1.0 (1)");
  tavo::tunnel::redact::precompilePatterns();
  log.prepare_library_log();
  std::size_t i = 0;
  for (auto _ : state) {
    // The callback redacts for its tests and logs; the writer redacts again.
    log.library(tavo::tunnel::redact::redactLogMessage(kLines[i++ % 4]));
    if (i % 20000 == 0) log.clear_logs();
  }
  log.close_library_log();
}
BENCHMARK(BM_RedactedEngineLine);

}  // namespace
