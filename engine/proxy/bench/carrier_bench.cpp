// Proxy client hot paths: bytes through one HTTP/2 carrier stream to the node
// stand-in and back (loopback TCP echo behind it), a stream slot taken and
// released on a pooled carrier, and the per-client traffic counting.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "engine/proxy/factory.hpp"
#include "engine/proxy/pool.hpp"
#include "engine/proxy/settings.hpp"
#include "lib/async/select.hpp"
#include "lib/trust/test_seam.hpp"
#include "testing/h2_node/node.hpp"

namespace corvel::proxy {
namespace {

using namespace std::chrono_literals;
// Makes an operation hand back its error code together with its result instead of throwing, so the
// echo loops can end quietly when a peer closes.
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Owns its socket by value, so the connection closes when the loop ends on an error or end of
// stream.
asio::awaitable<void> echo_serve(asio::ip::tcp::socket s) {
  // Without this, small segments could be held back waiting for acknowledgements, and the
  // benchmark would measure that delay.
  s.set_option(asio::ip::tcp::no_delay(true));
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNothrow);
    if (ec || n == 0) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kNothrow);
    if (wec) break;
  }
}

// Holds the acceptor by reference, so the acceptor must outlive this coroutine. Closing it makes
// the pending accept fail, which ends the loop.
asio::awaitable<void> echo_accept(asio::ip::tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(kNothrow);
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), echo_serve(std::move(s)), asio::detached);
  }
}

// Writes a block and reads `block` bytes back, both at once.
template <class Write, class Read>
void exchange(asio::thread_pool& pool, Write write, Read read, std::size_t block) {
  // The lambda captures locals by reference. That works because get() blocks until the coroutine
  // has finished; it also rethrows an exception from either direction.
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        using namespace tavo::async::awaitable_operators;
        // One read may return just part of the block, so the sizes are summed until the whole
        // block is back. A zero means the stream ended early and would otherwise loop forever.
        auto reader = [&]() -> asio::awaitable<void> {
          std::size_t got = 0;
          while (got < block) {
            const auto n = co_await read();
            if (n == 0) throw std::runtime_error("stream ended");
            got += n;
          }
        };
        // Both directions must run together. If a 1 MiB block were written first, the echo could
        // fill the buffers on the way back and stall the writer for good.
        co_await (write() && reader());
      },
      asio::use_future)
      .get();
}

// One stream through the node, echoed back: each iteration sends a block and
// reads it back whole.
void BM_CarrierStreamEcho(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  asio::thread_pool pool(4);
  tavo::testing::H2Node node(pool.get_executor(), {});
  // Lets the client accept the node's certificate. The root is registered outside this function's
  // own objects, so it is cleared again at the end.
  tavo::trust::testing::add_test_root(node.root_der());
  set_proxy_settings(ProxySettings{});
  // Port 0 lets the system pick a free port, which is read back for the flow target below.
  asio::ip::tcp::acceptor acc(pool.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(pool, echo_accept(acc), asio::detached);
  rules::ClientGroupInputs in;
  in.authorization = "node-token";
  in.across.nodes.push_back(rules::Text("127.0.0.1:" + std::to_string(node.port())));
  auto factory = make_client_factory_builder(pool.get_executor())->build_fresh(in, [](std::string_view) {}, 300s);
  auto group = proxy_group_of(factory->preferred_group());
  FlowTarget target{acc.local_endpoint(), std::nullopt, false};
  // The stream is opened once, before timing starts, so setup cost stays out of the loop.
  auto res = asio::co_spawn(pool, group->start_proxy_stream(target, 0, true), asio::use_future).get();
  if (!std::holds_alternative<GroupSuccess<ProxiedStream>>(res)) {
    state.SkipWithError(std::get<GroupFailure>(res).text().c_str());
    return;
  }
  auto stream = std::move(std::get<GroupSuccess<ProxiedStream>>(res).value.stream);
  // The read buffer can be smaller than the block, since the exchange counts bytes and does not
  // keep or compare them.
  std::vector<std::uint8_t> out(block, 0x5a), back(65536);
  for (auto _ : state)
    exchange(
        pool, [&]() -> asio::awaitable<void> { co_await stream->write_all(out); },
        [&]() -> asio::awaitable<std::size_t> { co_return co_await stream->read_some(back); }, block);
  // A block travels out and back, so it counts twice: 16384 bytes give 32768 per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block * 2));
  // The client side is released before the acceptor and node it talks to, while the pool threads
  // still run. The short sleep leaves them time to finish pending work before the pool stops, and
  // join must come before the locals they use go away.
  stream.reset();
  group.reset();
  factory.reset();
  acc.close();
  node.stop();
  std::this_thread::sleep_for(50ms);
  pool.stop();
  pool.join();
  tavo::trust::testing::clear_test_roots();
}
// The work happens on pool threads while the benchmark thread waits, so its own CPU time would say
// little; wall time is what counts.
BENCHMARK(BM_CarrierStreamEcho)->Arg(16384)->Arg(1 << 20)->UseRealTime();

// The same exchange on a plain loopback TCP connection to the echo server,
// for comparison.
void BM_DirectEcho(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  asio::thread_pool pool(4);
  asio::ip::tcp::acceptor acc(pool.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(pool, echo_accept(acc), asio::detached);
  asio::ip::tcp::socket sock(pool.get_executor());
  sock.connect(acc.local_endpoint());
  sock.set_option(asio::ip::tcp::no_delay(true));
  std::vector<std::uint8_t> out(block, 0x5a), back(65536);
  for (auto _ : state)
    exchange(
        pool,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(sock, asio::buffer(out), asio::use_awaitable);
        },
        [&]() -> asio::awaitable<std::size_t> {
          // This token throws at end of stream rather than returning 0, and the exchange passes
          // that on through its future.
          co_return co_await sock.async_read_some(asio::buffer(back), asio::use_awaitable);
        },
        block);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block * 2));
  sock.close();
  acc.close();
  pool.stop();
  pool.join();
}
BENCHMARK(BM_DirectEcho)->Arg(16384)->Arg(1 << 20)->UseRealTime();

class IdleCarrier final : public Carrier {
 public:
  bool closed() const override { return false; }
  std::uint64_t registry_id() const override { return 1; }
};

// The pool's decision for one stream on a carrier that has room.
void BM_PoolAcquireSlot(benchmark::State& state) {
  auto pool = CarrierPool::create(PoolKind::H2, {});
  // The pool is still empty here. The pending handle from this acquire is handed back with an idle
  // carrier, so the timed loop starts with one already in place, and `keep` holds the result for
  // the whole run.
  auto first = pool->acquire(RequestKind::Normal, std::nullopt, true, false);
  auto keep = pool->return_carrier(first.pending,
                                   {std::make_shared<IdleCarrier>(), std::make_shared<CarrierRecord>()},
                                   RequestKind::Normal, std::nullopt);
  const std::optional<std::string> key("video.example");
  for (auto _ : state) {
    // Demand is registered ahead of the acquire and disarmed after it, so both are part of the
    // measured cost.
    auto demand = pool->register_demand();
    auto o = pool->acquire(RequestKind::Normal, key, false, false);
    demand.disarm();
    benchmark::DoNotOptimize(o.tag);
  }
}
BENCHMARK(BM_PoolAcquireSlot);

// Counting one read for a client already in the traffic registry.
void BM_TrafficCount(benchmark::State& state) {
  // Creates the host's entry up front, so the timed calls find it under the shared lock and never
  // take the inserting path.
  add_rx("bench@127.0.0.1:443", 1);
  for (auto _ : state) add_rx("bench@127.0.0.1:443", 1500);
  (void)take_traffic_snapshot();
}
// Four threads add to the same host, which shows the cost of contention on one lock and one set of
// atomics.
BENCHMARK(BM_TrafficCount)->Threads(1)->Threads(4);

}  // namespace
}  // namespace corvel::proxy
