/*
 * Decides for each new stream whether it shares an existing carrier, gets one to itself, has its
 * opener build another, waits for a build, or is turned away. A Create outcome of acquire carries
 * a reservation that ends in return_carrier or, if dropped, in release_pending, and both wake the
 * waiters. Slots are released without the pool mutex, so a carrier record's counts and time stamps
 * are atomics, while functions ending in _locked need mu_ held. Each pool has its own maintenance
 * task, and one process-wide reclaim task works through a registry of weak pool pointers.
 */
#include "engine/proxy/pool.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/infra/base/log.hpp"
#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "engine/proxy/pool_open.hpp"

namespace corvel::proxy {

namespace reg = corvel::infra::registry;
namespace mem = corvel::infra::memory;

namespace {
constexpr std::string_view kPoolTarget = "corvel_proxy::protocol::pool";

// Stamps such as idle_since and saturated_at use 0 for "not set", so a clock reading of 0 is
// returned as 1.
std::uint64_t now_ms() {
  auto v = reg::elapsed_ms();
  return v == 0 ? 1 : v;
}

// Subtracts but stops at 0: 3 less 5 gives 0, not a huge wrapped count. A failed exchange reloads
// cur, so the result is worked out again from the fresh value.
void sat_sub(std::atomic<std::uint64_t>& a, std::uint64_t n) {
  auto cur = a.load();
  while (!a.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

void raise_max(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  auto cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

struct PoolRegistry {
  std::mutex mu;
  std::vector<std::weak_ptr<CarrierPool>> pools;
};
// Allocated once and not destroyed, so pools and the reclaim task can still use it during process
// exit. Its mutex is not held while a pool's mu_ is taken.
PoolRegistry& pool_registry() {
  static PoolRegistry* r = new PoolRegistry;
  return *r;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::atomic<bool>& reclaim_running() {
  static std::atomic<bool> running{false};
  return running;
}

asio::awaitable<void> pool_reclaim_task() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(5));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Must run before r.mu is locked below: the pass calls registered_pools, which locks the same
    // non-recursive mutex.
    reclaim_idle_carriers();
    auto& r = pool_registry();
    std::lock_guard lock(r.mu);
    r.pools.erase(std::remove_if(r.pools.begin(), r.pools.end(), [](auto& w) { return w.expired(); }),
                  r.pools.end());
    if (r.pools.empty()) {
      // Cleared while r.mu is held. A pool registered later finds the flag false and starts a new
      // task; one registered earlier makes the list non-empty and keeps this task going.
      reclaim_running() = false;
      co_return;
    }
  }
}

void start_reclaim_task(const asio::any_io_executor& ex) {
  bool expected = false;
  // The exchange lets one caller through, so two pools created at once do not start two tasks.
  if (!reclaim_running().compare_exchange_strong(expected, true)) return;
  // Without a runtime the task cannot start now: a later registration starts it.
  if (!ex) {
    reclaim_running() = false;
    return;
  }
  asio::co_spawn(ex, pool_reclaim_task(), asio::detached);
}

}  // namespace

PoolTotals& pool_totals() {
  static PoolTotals* t = new PoolTotals;
  return *t;
}

// Turns the count of MiB into bytes: 12 gives 12 << 20 = 12582912. From 2^44 on, the shift by 20
// would pass 64 bits.
std::uint64_t connection_window_figure() {
  const std::uint64_t count = mem::window_budget();
  // A count that would not fit reads as none (the 2 MiB floor).
  return count >= (std::uint64_t{1} << 44) ? 0 : count << 20;
}

// Used in two ways: maintain_locked applies it to one pool's idle carriers, reclaim_idle_carriers
// to the idle carriers of all pools together.
std::uint64_t pool_idle_keep() {
  switch (mem::pressure_level()) {
    case mem::PressureLevel::Normal:
      return 12;
    case mem::PressureLevel::Elevated:
      return 8;
    case mem::PressureLevel::High:
      return 4;
    default:
      return 0;
  }
}

// ---- slots ----
StreamSlot take_stream_slot(const std::shared_ptr<CarrierRecord>& rec, RequestKind kind,
                            std::optional<std::string> key, bool exclusive) {
  rec->streams.fetch_add(1);
  if (kind == RequestKind::Dns) rec->dns_streams.fetch_add(1);
  if (exclusive) {
    rec->exclusive = true;
    reg::stream_meter_set_exclusive(*rec->meter, true);
  }
  if (key) {
    std::lock_guard lock(rec->keys_mu);
    rec->keys.push_back(*key);
  }
  // Ends the idle period, so neither the idle timeout nor the trim counts the time before this
  // stream.
  rec->idle_since = 0;
  rec->meter->streams = rec->streams.load();
  rec->meter->dns_streams = rec->dns_streams.load();
  return StreamSlot(rec, std::move(key), kind == RequestKind::Dns, exclusive);
}

// Gives back the slot held so far before taking over the other. The move leaves o.rec_ null, which
// makes the later release of o do nothing, so its flags need no reset.
StreamSlot& StreamSlot::operator=(StreamSlot&& o) noexcept {
  if (this != &o) {
    release();
    rec_ = std::move(o.rec_);
    key_ = std::move(o.key_);
    dns_ = o.dns_;
    exclusive_ = o.exclusive_;
  }
  return *this;
}

void StreamSlot::release() {
  if (!rec_) return;
  // The member is emptied first, so a second release returns at once, and the local pointer keeps
  // the record alive to the end.
  auto rec = std::move(rec_);
  rec_.reset();
  // Removes one occurrence only: if two streams on the carrier share a key, the other one still
  // counts. Order does not matter, so the last key fills the gap.
  if (key_) {
    std::lock_guard lock(rec->keys_mu);
    auto it = std::find(rec->keys.begin(), rec->keys.end(), *key_);
    if (it != rec->keys.end()) {
      *it = std::move(rec->keys.back());
      rec->keys.pop_back();
    }
  }
  if (exclusive_) {
    rec->exclusive = false;
    reg::stream_meter_set_exclusive(*rec->meter, false);
  }
  if (dns_) sat_sub(rec->dns_streams, 1);
  // A stream that ends makes room, so the saturation mark is dropped without waiting for it to
  // expire.
  rec->saturated_at = 0;
  sat_sub(rec->streams, 1);
  if (rec->streams.load() == 0) rec->idle_since = now_ms();
  rec->meter->streams = rec->streams.load();
  rec->meter->dns_streams = rec->dns_streams.load();
}

// Keeps the carrier out of acquire's choices until one of its streams is released or
// maintain_locked finds the mark older than saturation_expiry.
void mark_carrier_saturated(CarrierRecord& rec) {
  rec.saturated_at = now_ms();
}

// A carrier with no streams, or with DNS streams only, is not busy whatever its meter says.
// Otherwise one figure over its bound is enough.
bool carrier_is_busy(const CarrierRecord& rec) {
  const auto streams = rec.streams.load();
  if (streams == 0 || streams == rec.dns_streams.load()) return false;
  const auto& m = *rec.meter;
  return m.busy_samples.load() > 2 || m.backlog.load() > 262144 || m.queue_delay_us.load() > 150000 ||
         m.loss_recovery.load() != 0;
}

// ---- reservations ----
PendingCarrier& PendingCarrier::operator=(PendingCarrier&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    index_ = o.index_;
    recheck_ = o.recheck_;
    armed_ = o.armed_;
    // Only one object may stay armed, or the same reservation would be given back twice.
    o.armed_ = false;
  }
  return *this;
}

void PendingCarrier::release() {
  if (armed_ && pool_) {
    armed_ = false;
    pool_->release_pending(index_);
  }
  armed_ = false;
  pool_.reset();
}

// Called when a build is abandoned. The waiters are woken here too, since the carrier they were
// waiting for will not come.
void CarrierPool::release_pending(int index) {
  std::lock_guard lock(mu_);
  if (pending_[index] > 0) --pending_[index];
  sat_sub(pool_totals().pending, 1);
  notify_locked();
}

// ---- pool ----
CarrierPool::CarrierPool(PoolKind kind, Durations d)
    : kind_(kind), durations_(d), nominal_(mem::register_consumer(mem::kWindowPool)) {}

std::shared_ptr<CarrierPool> CarrierPool::create(PoolKind kind, asio::any_io_executor runtime, Durations d) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because register_demand and acquire call shared_from_this.
  std::shared_ptr<CarrierPool> pool(new CarrierPool(kind, d));
  {
    auto& r = pool_registry();
    std::lock_guard lock(r.mu);
    r.pools.erase(std::remove_if(r.pools.begin(), r.pools.end(), [](auto& w) { return w.expired(); }),
                  r.pools.end());
    r.pools.push_back(pool);
  }
  // Started after the pool is in the registry, because the task ends when it finds the registry
  // empty, and after r.mu is released.
  start_reclaim_task(runtime);
  return pool;
}

std::uint64_t CarrierPool::nominal_bytes() {
  std::lock_guard lock(mu_);
  return nominal_bytes_;
}

// Takes out what this pool last added to the process-wide count, so the total stays the sum over
// the living pools.
CarrierPool::~CarrierPool() {
  if (accounted_) sat_sub(pool_totals().carriers, accounted_);
}

CarrierPool::DemandGuard& CarrierPool::DemandGuard::operator=(DemandGuard&& o) noexcept {
  if (this != &o) {
    this->~DemandGuard();
    pool_ = std::move(o.pool_);
  }
  return *this;
}

CarrierPool::DemandGuard::~DemandGuard() {
  if (!pool_) return;
  std::lock_guard lock(pool_->mu_);
  if (pool_->demand_ > 0) --pool_->demand_;
  pool_.reset();
}

CarrierPool::DemandGuard CarrierPool::register_demand() {
  std::lock_guard lock(mu_);
  ++demand_;
  return DemandGuard(shared_from_this());
}

// Wakes every waiter, not just one, and forgets them, so a waiter that acquires again gets a new
// channel. waiters_ is left alone here: each waiter lowers it itself through release_use.
void CarrierPool::notify_locked() {
  for (auto& w : wakes_)
    if (auto ch = w.lock()) {
      char c = 1;
      ch->try_send(c);
    }
  wakes_.clear();
}

void CarrierPool::release_use() {
  std::lock_guard lock(mu_);
  if (waiters_ > 0) --waiters_;
}

void CarrierPool::maintain() {
  std::lock_guard lock(mu_);
  maintain_locked();
}

void CarrierPool::maintain_locked() {
  const auto now = now_ms();
  // Reap closed and long-idle carriers.
  std::vector<PooledCarrier> kept;
  kept.reserve(carriers_.size());
  for (auto& c : carriers_) {
    if (c.carrier->closed()) {
      counters_.session_error++;
      continue;
    }
    const auto since = c.record->idle_since.load();
    // Both tests are needed: a slot release lowers the count before it sets the stamp, and in
    // between the carrier is not yet idle. The min covers a stamp set after now was read: now
    // 70000 and since 70001 give 0 instead of wrapping.
    if (c.record->streams.load() == 0 && since != 0 &&
        now - std::min(now, since) >= static_cast<std::uint64_t>(durations_.idle_timeout.count())) {
      counters_.idle_reaped++;
      continue;
    }
    const auto sat = c.record->saturated_at.load();
    if (sat != 0 &&
        now - std::min(now, sat) >= static_cast<std::uint64_t>(durations_.saturation_expiry.count()))
      c.record->saturated_at = 0;
    // Refreshes the meter's pressured flag on each pass, so it follows changes in load even when
    // no carrier is dropped.
    reg::stream_meter_set_pressured(*c.record->meter, carrier_is_busy(*c.record));
    kept.push_back(std::move(c));
  }
  carriers_.swap(kept);
  // Trim idle carriers above the keep, the longest idle first.
  std::vector<std::pair<std::uint64_t, std::size_t>> idle;
  for (std::size_t i = 0; i < carriers_.size(); ++i) {
    const auto& r = *carriers_[i].record;
    if (!r.exclusive.load() && r.streams.load() == 0 && r.idle_since.load() != 0)
      idle.emplace_back(r.idle_since.load(), i);
  }
  const auto keep = pool_idle_keep();
  // With 15 idle carriers and a keep of 12, the 3 with the oldest stamps go. They are marked by
  // index first, so the rest keep their order in carriers_.
  if (idle.size() > keep) {
    std::stable_sort(idle.begin(), idle.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<bool> drop(carriers_.size(), false);
    const auto n = idle.size() - keep;
    for (std::size_t i = 0; i < n; ++i) drop[idle[i].second] = true;
    std::vector<PooledCarrier> rest;
    for (std::size_t i = 0; i < carriers_.size(); ++i)
      if (!drop[i]) rest.push_back(std::move(carriers_[i]));
    carriers_.swap(rest);
    counters_.idle_over_keep += n;
  }
  // Runs even when nothing was dropped, because the HTTP/2 windows and the pressure-dependent
  // window figure can change while the carriers stay the same.
  account_locked();
}

void CarrierPool::account_locked() {
  const std::uint64_t n = carriers_.size();
  // Nominal bytes: an HTTP/2 carrier counts 2 MiB and its accounted window above that;
  // a yamux carrier the larger of the carrier window figure and 2 MiB.
  constexpr std::uint64_t kCarrierFloor = 2097152;
  std::uint64_t nominal = 0;
  if (kind_ == PoolKind::H2) {
    for (const auto& c : carriers_) nominal = sat_add(nominal, kCarrierFloor + c.carrier->accounted_window());
  } else {
    // Three yamux carriers at a figure of 12 MiB are charged 36 MiB; at a figure of 0 the floor
    // makes it 6 MiB. The next line tests by division, so the product cannot wrap.
    const auto each = std::max(connection_window_figure(), kCarrierFloor);
    nominal = n != 0 && each > UINT64_MAX / n ? UINT64_MAX : n * each;
  }
  nominal_bytes_ = nominal;
  mem::set_and_recompute(nominal_, nominal);
  // Only the difference from the last accounting is applied to the shared total, as other pools
  // change it at the same time.
  auto& totals = pool_totals();
  if (n > accounted_) {
    const auto add = n - accounted_;
    auto cur = totals.carriers.load();
    while (!totals.carriers.compare_exchange_weak(cur, sat_add(cur, add))) {
    }
  } else if (n < accounted_) {
    sat_sub(totals.carriers, accounted_ - n);
  }
  accounted_ = n;
}

// Takes the carrier with the fewest streams, then the smallest last sample, then an idle one; a
// full tie keeps the earlier. With a key, carriers not yet serving it come first: if A has 1
// stream with the key and B has 2 without it, B is chosen and hint_changed_choice goes up. An
// empty list gives an empty carrier, which callers test as false.
PooledCarrier CarrierPool::pick(const std::vector<PooledCarrier>& list,
                                const std::optional<std::string>& key) {
  if (list.empty()) return {};
  auto less = [](const PooledCarrier& a, const PooledCarrier& b) {
    const auto sa = a.record->streams.load(), sb = b.record->streams.load();
    if (sa != sb) return sa < sb;
    const auto ba = a.record->meter->last_sample_bytes.load(), bb = b.record->meter->last_sample_bytes.load();
    if (ba != bb) return ba < bb;
    const bool ia = a.record->idle_since.load() != 0, ib = b.record->idle_since.load() != 0;
    return ia && !ib;
  };
  auto least = [&](auto first, auto last) {
    auto best = first;
    for (auto it = first; it != last; ++it)
      if (less(*it, *best)) best = it;
    return best;
  };
  const PooledCarrier& plain = *least(list.begin(), list.end());
  if (!key) return plain;
  std::vector<PooledCarrier> without;
  for (const auto& c : list) {
    std::lock_guard lock(c.record->keys_mu);
    if (std::find(c.record->keys.begin(), c.record->keys.end(), *key) == c.record->keys.end())
      without.push_back(c);
  }
  if (without.empty()) return plain;
  const PooledCarrier& chosen = *least(without.begin(), without.end());
  if (chosen.carrier != plain.carrier) counters_.hint_changed_choice++;
  return chosen;
}

AcquireOutcome CarrierPool::acquire(RequestKind kind, const std::optional<std::string>& key, bool may_create,
                                    bool may_wait) {
  std::lock_guard lock(mu_);
  // Closed and expired carriers are dropped first, so the choices below work on a current list.
  maintain_locked();
  auto& totals = pool_totals();
  AcquireOutcome out;
  std::vector<PooledCarrier> idle;
  for (const auto& c : carriers_) {
    const auto& r = *c.record;
    if (!r.exclusive.load() && r.streams.load() == 0 && r.saturated_at.load() == 0) idle.push_back(c);
  }
  // Using a carrier settles one unit of demand. A caller that holds a DemandGuard must disarm it
  // after this, or the unit is subtracted twice. The slot is taken before c is moved away.
  auto take = [&](PooledCarrier c, bool exclusive) {
    if (demand_ > 0) --demand_;
    out.slot = take_stream_slot(c.record, kind, key, exclusive);
    out.carrier = std::move(c);
    out.tag = exclusive ? AcquireOutcome::Tag::ExclusiveSlot : AcquireOutcome::Tag::SharedSlot;
    return std::move(out);
  };
  // Demand is not lowered here, because the stream has no carrier yet; return_carrier does that.
  // Index 0 counts shared reservations and index 1 exclusive ones.
  auto reserve = [&](int index, bool recheck) {
    ++pending_[index];
    totals.pending++;
    raise_max(counters_.peak_pending, pending_[0] + pending_[1]);
    out.tag = AcquireOutcome::Tag::Create;
    out.pending = PendingCarrier(shared_from_this(), index, recheck);
    return std::move(out);
  };
  if (kind == RequestKind::Exclusive) {
    // Reservations count towards the limit of 4: one being built and three in use leave no room
    // for another.
    std::uint64_t e = pending_[1];
    for (const auto& c : carriers_)
      if (c.record->exclusive.load()) ++e;
    if (e < kMaxExclusive) {
      if (auto c = pick(idle, key)) return take(std::move(c), true);
      if (may_create) {
        counters_.exclusive++;
        return reserve(1, false);
      }
    }
    // Reached at the limit, but also below it when no idle carrier exists and building is not
    // allowed. The request then goes on as a shared one and can end with a SharedSlot.
    counters_.exclusive_denied++;
  }
  if (auto c = pick(idle, key)) return take(std::move(c), false);
  if (may_create && kind != RequestKind::Dns && !mem::memory_flag()) {
    std::uint64_t s = 0, n = 0;
    for (const auto& c : carriers_)
      if (!c.record->exclusive.load()) {
        s += c.record->streams.load();
        ++n;
      }
    const std::uint64_t d = s + demand_;
    // One carrier per stream up to 8, then 8 streams per carrier: a demand of 3 aims at 3
    // carriers, 20 at 8, and 70 at max(8, 77 / 8) = 9.
    const std::uint64_t target = std::max<std::uint64_t>(std::min<std::uint64_t>(d, 8), (d + 7) / 8);
    if (n + pending_[0] < mem::carrier_cap() && n + pending_[0] < target) {
      if (mem::carrier_admission(sat_add(sat_add(totals.carriers.load(), pending_[0]), 1))) {
        counters_.target++;
        // The recheck argument is evaluated before reserve adds this reservation, so it tells
        // whether other shared carriers existed or were being built.
        return reserve(0, pending_[0] != 0 || n != 0);
      }
      totals.denied++;
    }
  }
  // Each shared carrier being built can serve 8 streams, so at most 8 openers wait for it. With
  // none being built nobody waits, as nothing would wake them.
  if (may_wait && kind != RequestKind::Dns && waiters_ < 8 * pending_[0]) {
    ++waiters_;
    counters_.await_pending++;
    out.wake = std::make_shared<tavo::async::Channel<char>>(1);
    wakes_.push_back(out.wake);
    out.tag = AcquireOutcome::Tag::Wait;
    return out;
  }
  // wide holds the shared carriers with room and no saturation mark; narrow leaves out the busy
  // ones, except for DNS. narrow is tried first, so a busy carrier is used only when no calmer one
  // has room.
  std::vector<PooledCarrier> wide, narrow;
  for (const auto& c : carriers_) {
    const auto& r = *c.record;
    if (!r.exclusive.load() && r.streams.load() < kStreamsPerCarrier && r.saturated_at.load() == 0) {
      wide.push_back(c);
      if (kind == RequestKind::Dns || !carrier_is_busy(r)) narrow.push_back(c);
    }
  }
  if (auto c = pick(narrow, key)) return take(std::move(c), false);
  counters_.candidates_empty++;
  if (auto c = pick(wide, key)) {
    counters_.fallback++;
    return take(std::move(c), false);
  }
  if (!may_create) {
    out.tag = AcquireOutcome::Tag::Exhausted;
    return out;
  }
  // Nothing can take the stream: a carrier is built even over the budget.
  if (mem::carrier_admission(sat_add(sat_add(totals.carriers.load(), pending_[0]), 1))) {
    totals.fallback_warned = false;
  } else {
    totals.over_budget++;
    // exchange returns the earlier value, so one warning is logged until a later build on this
    // path is admitted and clears the flag.
    if (!totals.fallback_warned.exchange(true))
      CORVEL_WARN(kPoolTarget,
                  "{} fallback carrier created over the global carrier cap: nominal {} bytes, pending {} > "
                  "cap {} ({} "
                  "carriers process-wide)",
                  kind_name(), mem::model_value(), totals.pending.load(), mem::carrier_limit(),
                  totals.carriers.load());
  }
  counters_.full++;
  return reserve(0, false);
}

StreamSlot CarrierPool::return_carrier(PendingCarrier& pending, PooledCarrier carrier, RequestKind kind,
                                       std::optional<std::string> key, asio::any_io_executor ex) {
  StreamSlot slot;
  bool start_maintenance = false;
  {
    std::lock_guard lock(mu_);
    carriers_.push_back(carrier);
    if (pending_[pending.index_] > 0) --pending_[pending.index_];
    // The reservation was settled by hand above. Left armed, it would be given back again, and
    // release_pending would lock mu_ a second time.
    pending.armed_ = false;
    const auto cap = mem::carrier_cap();
    // Only reported: the carrier is already in the list and stays there.
    if (carriers_.size() > cap) {
      counters_.alert_exceeded++;
      CORVEL_WARN(kPoolTarget, "{} carriers {} exceeded cap {} (demand-driven path)", kind_name(),
                  carriers_.size(), cap);
    }
    if (ex && !maintenance_running_) maintenance_running_ = start_maintenance = true;
    account_locked();
    sat_sub(pool_totals().pending, 1);
    if (demand_ > 0) --demand_;
    // Taken before mu_ is released. A fresh record has idle_since 1, so at time 70000 a
    // maintenance pass would see it idle for 69999 ms and drop it under the 60000 ms timeout.
    slot = take_stream_slot(carrier.record, kind, std::move(key), pending.index_ == 1);
    notify_locked();
  }
  pending.release();
  if (start_maintenance)
    asio::co_spawn(ex, maintenance_task(weak_from_this(), durations_.maintenance), asio::detached);
  return slot;
}

bool CarrierPool::maintenance_running() {
  std::lock_guard lock(mu_);
  return maintenance_running_;
}

asio::awaitable<void> CarrierPool::maintenance_task(std::weak_ptr<CarrierPool> weak,
                                                    std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // The task holds only a weak pointer while it sleeps, so it does not keep the pool alive. The
    // lock below is declared after this pointer and is released first, before the pool can be
    // destroyed.
    auto pool = weak.lock();
    if (!pool) co_return;
    std::lock_guard lock(pool->mu_);
    pool->maintain_locked();
    if (pool->carriers_.empty() && pool->pending_[0] == 0 && pool->pending_[1] == 0) {
      // Cleared under mu_, so the next return_carrier with an executor sees it and starts a new
      // task.
      pool->maintenance_running_ = false;
      co_return;
    }
  }
}

void CarrierPool::remove_carrier(const std::shared_ptr<Carrier>& carrier) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(carriers_.begin(), carriers_.end(), [&](auto& c) { return c.carrier == carrier; });
  if (it == carriers_.end()) return;
  carriers_.erase(it);
  counters_.session_error++;
  account_locked();
}

std::size_t CarrierPool::close_carriers(const std::vector<std::uint64_t>& ids) {
  std::lock_guard lock(mu_);
  const auto before = carriers_.size();
  // A carrier whose last reference is held here is destroyed while mu_ is locked, so its
  // destructor must not call back into the pool.
  carriers_.erase(
      std::remove_if(
          carriers_.begin(), carriers_.end(),
          [&](auto& c) { return std::find(ids.begin(), ids.end(), c.carrier->registry_id()) != ids.end(); }),
      carriers_.end());
  const auto removed = before - carriers_.size();
  if (removed) account_locked();
  return removed;
}

CarrierPool::IdleList CarrierPool::list_idle_carriers() {
  std::lock_guard lock(mu_);
  IdleList out;
  for (const auto& c : carriers_) {
    const auto& r = *c.record;
    // Any stream, also on an exclusive carrier, makes the whole pool count as in use.
    if (r.streams.load() != 0) out.all_idle = false;
    if (!r.exclusive.load() && r.streams.load() == 0)
      out.carriers.emplace_back(c.carrier->registry_id(), r.idle_since.load());
  }
  return out;
}

std::size_t CarrierPool::carrier_count() {
  std::lock_guard lock(mu_);
  return carriers_.size();
}

std::array<std::uint64_t, 4> CarrierPool::live_counts() {
  std::lock_guard lock(mu_);
  return {demand_, waiters_, pending_[0], pending_[1]};
}

PoolSnapshot CarrierPool::snapshot() {
  std::lock_guard lock(mu_);
  PoolSnapshot s;
  s.kind = std::string(kind_name());
  for (const auto& c : carriers_) {
    s.registry_ids.push_back(c.carrier->registry_id());
    s.stream_counts.push_back(c.record->streams.load());
    if (c.record->exclusive.load()) ++s.exclusive;
    if (c.record->streams.load() == 0) ++s.idle;
  }
  s.pending = pending_[0] + pending_[1];
  s.waiters = waiters_;
  // The snapshot's counters are told apart by position alone. A new counter needs an entry here, a
  // larger array in PoolSnapshot and a higher loop bound below.
  const std::atomic<std::uint64_t>* cs[] = {&counters_.peak_pending,
                                            &counters_.target,
                                            &counters_.full,
                                            &counters_.exclusive,
                                            &counters_.connect_failed,
                                            &counters_.idle_reaped,
                                            &counters_.session_error,
                                            &counters_.alert_exceeded,
                                            &counters_.candidates_empty,
                                            &counters_.fallback,
                                            &counters_.await_pending,
                                            &counters_.await_timeout,
                                            &counters_.await_wait_ms,
                                            &counters_.hint_changed_choice,
                                            &counters_.exclusive_denied,
                                            &counters_.acquire_failed,
                                            &counters_.marked,
                                            &counters_.removed,
                                            &counters_.idle_over_keep};
  for (std::size_t i = 0; i < 19; ++i) s.counters[i] = cs[i]->load();
  s.idle_keep = pool_idle_keep();
  return s;
}

// Returns owning pointers, so callers can lock each pool after the registry mutex is released, and
// no pool disappears while they go through the list.
std::vector<std::shared_ptr<CarrierPool>> registered_pools() {
  auto& r = pool_registry();
  std::lock_guard lock(r.mu);
  std::vector<std::shared_ptr<CarrierPool>> out;
  r.pools.erase(std::remove_if(r.pools.begin(), r.pools.end(), [](auto& w) { return w.expired(); }),
                r.pools.end());
  for (auto& w : r.pools)
    if (auto p = w.lock()) out.push_back(std::move(p));
  return out;
}

std::size_t reclaim_idle_carriers() {
  if (!mem::governor_enabled()) return 0;
  auto& totals = pool_totals();
  const auto carriers = totals.carriers.load();
  std::uint64_t excess = 0;
  // With 30 carriers and a limit of 25, a refused admission gives an excess of 5; an admitted
  // count leaves it at 0.
  if (!mem::carrier_admission(carriers)) {
    const auto limit = mem::carrier_limit();
    excess = carriers > limit ? carriers - limit : 0;
  }
  struct Entry {
    std::weak_ptr<CarrierPool> pool;
    std::uint64_t id, since;
    bool all_idle;
  };
  std::vector<Entry> entries;
  const auto now = now_ms();
  for (auto& p : registered_pools()) {
    auto idle = p->list_idle_carriers();
    for (auto& [id, since] : idle.carriers)
      if (since != 0 && now - std::min(now, since) >= 5000) entries.push_back({p, id, since, idle.all_idle});
  }
  // Carriers of pools with no streams at all go first, then the longest idle, so pools in use keep
  // theirs longer.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.all_idle != b.all_idle) return a.all_idle;
    return a.since < b.since;
  });
  const auto keep = pool_idle_keep();
  const std::size_t c = entries.size() > keep ? entries.size() - keep : 0;
  std::size_t closed = 0;
  // Goes on while either goal is unmet: 20 entries with a keep of 12 give 8 to close, and an
  // excess of 10 raises that to 10. An entry whose pool or carrier is gone does not count as
  // closed.
  for (std::size_t i = 0; i < entries.size() && (closed < excess || i < c); ++i)
    if (auto p = entries[i].pool.lock()) closed += p->close_carriers({entries[i].id}) ? 1 : 0;
  totals.reclaimed += closed;
  return closed;
}

}  // namespace corvel::proxy

namespace corvel::proxy {
bool reclaim_task_running() {
  return reclaim_running().load();
}

tavo::async::AsyncSemaphore& carrier_creation_limiter() {
  // Sized once, from the carrier cap at the first call; later changes of the cap do not reach it.
  // The max gives at least 1 even when the cap is 0.
  static auto* s = new tavo::async::AsyncSemaphore(std::max<std::uint64_t>(1, mem::carrier_cap()));
  return *s;
}
}  // namespace corvel::proxy
