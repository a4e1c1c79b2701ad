// An opener's way through its client's carrier pool, shared by the HTTP/2
// and the yamux openers (they differ in their carriers, in what they do with
// a carrier once it is theirs, and in their error type).
//
// Up to eight passes. Each pass registers one unit of demand with the pool and
// asks it for a carrier: a slot on a pooled carrier ends the asking; a wait
// waits on the pool's wake for what is left of two seconds (a time-out stops
// further waits in this pass); a creation builds a carrier under the
// process-wide creation permit (10 s) and the memory model's carrier
// admission, returns it to the pool and takes a slot on it; an exhausted pool,
// or an eighth failed attempt in one pass, ends the open with the pass's
// build error or "no carrier". The opener's `use` then either finishes the
// open (with its result or an error) or asks for another pass (the carrier having been removed or marked by
// it), leaving the error that the open ends with when no pass is left.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/infra/memory/memory_model.hpp"
#include "engine/infra/registry/registry.hpp"
#include "engine/proxy/pool.hpp"
#include "engine/proxy/timed.hpp"
#include "lib/async/sync.hpp"

namespace corvel::proxy {

// The process-wide carrier-creation limiter of the HTTP/2 and yamux pools:
// at most the memory model's carrier cap (and at least one) being built.
tavo::async::AsyncSemaphore& carrier_creation_limiter();

// A carrier of the pool and the opener's stream slot on it.
struct CarrierLease {
  PooledCarrier carrier;
  StreamSlot slot;
};

// What the opener's `use` made of a lease when it did not finish the open.
template <class Error>
struct AnotherPass {
  std::optional<Error> error;  // the open's error should no pass be left; none keeps the earlier one
};

// One pass's lease: a slot on a pooled carrier or a new one, or the error that
// ends the open. `build` is `asio::awaitable<std::variant<std::shared_ptr<Carrier>, Error>>()`.
template <class Error, class Build>
asio::awaitable<std::variant<CarrierLease, Error>> lease_carrier(CarrierPool& pool, RequestKind kind,
                                                                  const std::optional<std::string>& key,
                                                                  const Error& no_carrier, Build& build) {
  using R = std::variant<CarrierLease, Error>;
  using namespace std::chrono_literals;
  namespace mem = corvel::infra::memory;
  auto demand = pool.register_demand();
  auto deadline = std::chrono::steady_clock::now() + 2s;
  bool may_create = true, may_wait = true;
  std::optional<Error> build_error;
  int attempts = 0;  // failed creations
  for (;;) {
    auto outcome = pool.acquire(kind, key, may_create, may_wait);
    using Tag = AcquireOutcome::Tag;
    if (outcome.tag == Tag::SharedSlot || outcome.tag == Tag::ExclusiveSlot) {
      demand.disarm();
      co_return R(CarrierLease{std::move(outcome.carrier), std::move(outcome.slot)});
    }
    if (outcome.tag == Tag::Wait) {
      const auto start = std::chrono::steady_clock::now();
      const auto left = deadline > start ? deadline - start : std::chrono::steady_clock::duration::zero();
      auto woke = co_await timed(outcome.wake->receive(), left);
      pool.release_use();
      pool.counters().await_wait_ms +=
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (!woke) {
        pool.counters().await_timeout++;
        may_wait = false;
      }
      continue;
    }
    if (outcome.tag == Tag::Exhausted) {
      pool.counters().acquire_failed++;
      co_return R(build_error.value_or(no_carrier));
    }
    // Create: build a carrier under a creation permit.
    auto pending = std::move(outcome.pending);
    auto permit = co_await timed(carrier_creation_limiter().acquire(), 10s);
    if (!permit || !*permit) {
      pending.release();
      pool.counters().connect_failed++;
      build_error = no_carrier;
      may_create = false;
    } else if (pending.recheck() && !mem::carrier_admission(pool_totals().carriers.load() + 1)) {
      permit->reset();
      pending.release();
      pool_totals().denied++;
      may_create = false;
      deadline = std::chrono::steady_clock::now() + 2s;
    } else {
      auto built = co_await build();
      permit->reset();
      if (auto* err = std::get_if<Error>(&built)) {
        pending.release();
        pool.counters().connect_failed++;
        build_error = std::move(*err);
        may_create = false;
      } else {
        PooledCarrier pc{std::get<std::shared_ptr<Carrier>>(std::move(built)), std::make_shared<CarrierRecord>()};
        infra::registry::attach_stream_meter(pc.carrier->registry_id(), pc.record->meter);
        auto slot = pool.return_carrier(pending, pc, kind, key, co_await asio::this_coro::executor);
        demand.disarm();
        co_return R(CarrierLease{std::move(pc), std::move(slot)});
      }
    }
    if (++attempts > 7) {
      pool.counters().acquire_failed++;
      co_return R(build_error.value_or(no_carrier));
    }
  }
}

// The whole open: `use` is
// `asio::awaitable<std::variant<T, Error, AnotherPass<Error>>>(CarrierLease)`;
// its error ends the open at once.
template <class T, class Error, class Build, class Use>
asio::awaitable<std::variant<T, Error>> open_through_pool(CarrierPool& pool, RequestKind kind,
                                                          std::optional<std::string> key, Error no_carrier,
                                                          Error none_left, Build build, Use use) {
  using R = std::variant<T, Error>;
  std::optional<Error> pass_error;
  for (int pass = 0; pass < 8; ++pass) {
    auto lease = co_await lease_carrier(pool, kind, key, no_carrier, build);
    if (auto* e = std::get_if<Error>(&lease)) co_return R(std::move(*e));
    auto used = co_await use(std::get<CarrierLease>(std::move(lease)));
    if (auto* again = std::get_if<AnotherPass<Error>>(&used)) {
      if (again->error) pass_error = std::move(again->error);
      continue;
    }
    if (auto* e = std::get_if<Error>(&used)) co_return R(std::move(*e));
    co_return R(std::get<T>(std::move(used)));
  }
  co_return R(pass_error.value_or(std::move(none_left)));
}

}  // namespace corvel::proxy
