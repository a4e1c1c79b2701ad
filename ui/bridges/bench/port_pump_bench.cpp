// The receive port's pump: four core threads post 100,000 kind-1 records each as
// [kind, record address] messages; the port queues them and wakes the Qt event loop once per
// batch, where each is handed over in order and its record freed. Beside it, the same number
// of bare QCoreApplication::postEvent calls to one object on the same loop. The "ratio" counter
// of the port's run is its rate over the bare events' rate, measured in the same process.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ui/bridges/port.hpp"

namespace {

using tavo::ui::bridges::PortMessage;
using tavo::ui::bridges::ReceivePort;

constexpr int kThreads = 4;
constexpr int kPerThread = 100'000;
constexpr std::int64_t kTotal = std::int64_t{kThreads} * kPerThread;

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "port_pump_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

// Seconds per message of the last run of each kind, for the ratio.
double g_bareSecondsPerEvent = 0;

class Counter : public QObject {
 public:
  std::int64_t seen = 0;
  bool event(QEvent* e) override {
    if (e->type() != QEvent::User) return QObject::event(e);
    if (++seen == kTotal) QCoreApplication::quit();
    return true;
  }
};

double runBare() {
  Counter target;
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&target] {
      for (int i = 0; i < kPerThread; ++i) QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    });
  QCoreApplication::exec();
  const auto end = std::chrono::steady_clock::now();
  for (auto& t : threads) t.join();
  if (target.seen != kTotal) std::abort();
  return std::chrono::duration<double>(end - start).count();
}

void BM_BarePostEvent(benchmark::State& state) {
  app();
  double total = 0;
  for (auto _ : state) {
    const double s = runBare();
    state.SetIterationTime(s);
    total += s;
  }
  g_bareSecondsPerEvent = total / static_cast<double>(state.iterations()) / static_cast<double>(kTotal);
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_BarePostEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One kind-1 record as the core hands it over: a heap block the receiver frees.
struct Record {
  std::int64_t kind = 1;
  std::int64_t payload[4] = {};
};

double runPort() {
  QObject loop;
  std::int64_t seen = 0;
  auto port = ReceivePort::open(
      "bench",
      [&loop](std::function<void()> fn) {
        QMetaObject::invokeMethod(&loop, std::move(fn), Qt::QueuedConnection);
        return true;
      },
      [&seen](const PortMessage& m) {
        if (m.items.size() == 2 && m.items[0] == 1 && m.items[1]) delete reinterpret_cast<Record*>(*m.items[1]);
        if (++seen == kTotal) QCoreApplication::quit();
      });
  const std::int64_t id = port->id();
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([id] {
      for (int i = 0; i < kPerThread; ++i) {
        auto* rec = new Record;
        // The message object the core builds for each post: [1, address].
        TavoPortObject kind{3, 0, {}};
        kind.value.as_int64 = 1;
        TavoPortObject addr{3, 0, {}};
        addr.value.as_int64 = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(rec));
        TavoPortObject* items[2] = {&kind, &addr};
        TavoPortObject msg{6, 0, {}};
        msg.value.as_list.count = 2;
        msg.value.as_list.values = items;
        if (!ReceivePort::post(id, &msg)) delete rec;  // refused: the sender frees
      }
    });
  QCoreApplication::exec();
  const auto end = std::chrono::steady_clock::now();
  for (auto& t : threads) t.join();
  port->close();
  if (seen != kTotal) std::abort();
  return std::chrono::duration<double>(end - start).count();
}

void BM_PortPump(benchmark::State& state) {
  app();
  double total = 0;
  for (auto _ : state) {
    const double s = runPort();
    state.SetIterationTime(s);
    total += s;
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
  const double perMessage = total / static_cast<double>(state.iterations()) / static_cast<double>(kTotal);
  // The port's rate as a share of bare postEvent's (goal: at least 0.5).
  if (g_bareSecondsPerEvent > 0) state.counters["ratio"] = g_bareSecondsPerEvent / perMessage;
}
BENCHMARK(BM_PortPump)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
