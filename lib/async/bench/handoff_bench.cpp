// The cost of handing a value from one task to another through a Channel. Between two
// tasks of one runtime the woken task resumes on the worker that woke it, so a round
// wakes no idle worker; beside it, the same ping-pong between tasks of two runtimes,
// where every wake is an ordinary post that wakes a sleeping worker of the other one.
// Counter "switches/round": voluntary context switches of the runtimes' workers per
// round (a round is one value each way).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/async/async.hpp"

namespace {

using tavo::async::Channel;
using tavo::async::Runtime;

// Voluntary context switches so far of this process's threads named `name`.
long voluntary_switches_of(const std::string& name) {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
  }
  return total;
}

constexpr int kRoundsPerBatch = 1000;

asio::awaitable<void> echo(Channel<int>& in, Channel<int>& out) {
  while (auto v = co_await in.receive()) out.try_send(*v);
}

asio::awaitable<int> rounds(Channel<int>& out, Channel<int>& in) {
  int got = 0;
  for (int i = 1; i <= kRoundsPerBatch; ++i) {
    out.try_send(i);
    got = *co_await in.receive();
  }
  co_return got;
}

// The echo task runs on `echo_rt`, the driving task on `drive_rt` (the same runtime or another).
void run_handoffs(benchmark::State& state, Runtime& drive_rt, Runtime& echo_rt) {
  Channel<int> ping(1), pong(1);
  auto echoed = asio::co_spawn(echo_rt.executor(), echo(ping, pong), asio::use_future);
  long switches = 0;
  for (auto _ : state) {
    const long before = voluntary_switches_of(drive_rt.name()) +
                        (&echo_rt != &drive_rt ? voluntary_switches_of(echo_rt.name()) : 0);
    auto done = asio::co_spawn(drive_rt.executor(), rounds(ping, pong), asio::use_future);
    benchmark::DoNotOptimize(done.get());
    switches += voluntary_switches_of(drive_rt.name()) +
                (&echo_rt != &drive_rt ? voluntary_switches_of(echo_rt.name()) : 0) - before;
  }
  ping.close();
  echoed.wait();
  const double total_rounds = static_cast<double>(state.iterations()) * kRoundsPerBatch;
  state.SetItemsProcessed(static_cast<int64_t>(total_rounds));
  state.counters["switches/round"] = benchmark::Counter(static_cast<double>(switches) / total_rounds);
}

void BM_HandOffWithinOneRuntime(benchmark::State& state) {
  Runtime rt("bench-one", 4);
  run_handoffs(state, rt, rt);
}
BENCHMARK(BM_HandOffWithinOneRuntime)->UseRealTime();

void BM_HandOffBetweenTwoRuntimes(benchmark::State& state) {
  Runtime a("bench-a", 4), b("bench-b", 4);
  run_handoffs(state, a, b);
}
BENCHMARK(BM_HandOffBetweenTwoRuntimes)->UseRealTime();

}  // namespace
