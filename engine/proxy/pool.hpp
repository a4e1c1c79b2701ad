// The carrier pool of one client: which carrier takes a new stream, when the
// opener builds a new carrier, when it waits for one being built, and when
// nothing is available. The pool never connects and never opens streams; the
// openers drive it (acquire, build when told, return, remove on failure).
// Carriers leave it when closed, idle for 60 s, surplus to the idle keep,
// or reclaimed under memory pressure. One mutex per pool guards its lists;
// counters are atomics read by the console's report.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/registry/registry.hpp"
#include "engine/proxy/client.hpp"
#include "lib/async/channel.hpp"

namespace corvel::proxy {

inline constexpr std::uint64_t kStreamsPerCarrier = 8;
inline constexpr std::uint64_t kMaxExclusive = 4;

// What the pool needs to know of a carrier.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual bool closed() const = 0;
  virtual std::uint64_t registry_id() const = 0;
  // The part of the receive window above 2 MiB that is accounted (HTTP/2).
  virtual std::uint32_t accounted_window() const { return 0; }
};

struct CarrierRecord {
  std::shared_ptr<infra::registry::StreamMeter> meter = infra::registry::stream_meter_new(524288, 8);
  std::atomic<std::uint64_t> streams{0};
  std::atomic<std::uint64_t> dns_streams{0};
  std::mutex keys_mu;
  std::vector<std::string> keys;
  std::atomic<std::uint64_t> saturated_at{0};
  std::atomic<bool> exclusive{false};
  std::atomic<std::uint64_t> idle_since{1};  // elapsed_ms when the stream count fell to 0; 0 while busy
};

struct PooledCarrier {
  std::shared_ptr<Carrier> carrier;
  std::shared_ptr<CarrierRecord> record;
  explicit operator bool() const { return carrier != nullptr; }
};

// One stream's place on a carrier; released when dropped.
class StreamSlot {
 public:
  StreamSlot() = default;
  StreamSlot(std::shared_ptr<CarrierRecord> rec, std::optional<std::string> key, bool dns, bool exclusive)
      : rec_(std::move(rec)), key_(std::move(key)), dns_(dns), exclusive_(exclusive) {}
  StreamSlot(StreamSlot&& o) noexcept { *this = std::move(o); }
  StreamSlot& operator=(StreamSlot&& o) noexcept;
  ~StreamSlot() { release(); }
  void release();
  bool exclusive() const { return exclusive_; }
  explicit operator bool() const { return rec_ != nullptr; }

 private:
  std::shared_ptr<CarrierRecord> rec_;
  std::optional<std::string> key_;
  bool dns_ = false;
  bool exclusive_ = false;
};
StreamSlot take_stream_slot(const std::shared_ptr<CarrierRecord>& rec, RequestKind kind,
                            std::optional<std::string> key, bool exclusive);
void mark_carrier_saturated(CarrierRecord& rec);
bool carrier_is_busy(const CarrierRecord& rec);

class CarrierPool;

// A reserved place for a carrier the opener builds.
class PendingCarrier {
 public:
  PendingCarrier() = default;
  PendingCarrier(std::shared_ptr<CarrierPool> pool, int index, bool recheck)
      : pool_(std::move(pool)), index_(index), recheck_(recheck), armed_(true) {}
  PendingCarrier(PendingCarrier&& o) noexcept { *this = std::move(o); }
  PendingCarrier& operator=(PendingCarrier&& o) noexcept;
  ~PendingCarrier() { release(); }
  void release();  // creation abandoned
  int index() const { return index_; }
  bool recheck() const { return recheck_; }
  bool armed() const { return armed_; }

 private:
  friend class CarrierPool;
  std::shared_ptr<CarrierPool> pool_;
  int index_ = 0;
  bool recheck_ = false;
  bool armed_ = false;
};

struct AcquireOutcome {
  enum class Tag : std::uint8_t { SharedSlot = 0, ExclusiveSlot = 1, Create = 2, Wait = 3, Exhausted = 4 };
  Tag tag = Tag::Exhausted;
  PooledCarrier carrier;
  StreamSlot slot;
  PendingCarrier pending;
  std::shared_ptr<tavo::async::Channel<char>> wake;  // Wait
};

enum class PoolKind : std::uint8_t { Yamux = 0, H2 = 1 };

struct PoolCounters {
  std::atomic<std::uint64_t> peak_pending{0}, target{0}, full{0}, exclusive{0}, connect_failed{0},
      idle_reaped{0}, session_error{0}, alert_exceeded{0}, candidates_empty{0}, fallback{0}, await_pending{0},
      await_timeout{0}, await_wait_ms{0}, hint_changed_choice{0}, exclusive_denied{0}, acquire_failed{0},
      marked{0}, removed{0}, idle_over_keep{0};
};

struct PoolSnapshot {
  std::vector<std::uint64_t> registry_ids;
  std::vector<std::uint64_t> stream_counts;
  std::string kind;
  std::uint64_t streams_max = kStreamsPerCarrier;
  std::uint64_t exclusive = 0, idle = 0, pending = 0, waiters = 0;
  std::array<std::uint64_t, 19> counters{};
  std::uint64_t idle_keep = 0;
};

// Process-wide figures of all pools.
struct PoolTotals {
  std::atomic<std::uint64_t> carriers{0}, pending{0}, denied{0}, over_budget{0}, reclaimed{0};
  std::atomic<bool> fallback_warned{false};
};
PoolTotals& pool_totals();

// Idle carriers kept per pool at the current memory pressure (12/8/4/0).
std::uint64_t pool_idle_keep();

// The connection-window figure at the current memory pressure, in bytes: the
// model's per-tier count in MiB (12 MiB at Normal, 8 at Elevated, 4 at High,
// 0 at Critical). It caps the growing HTTP/2 connection window and sizes
// yamux carriers; both take at least 2 MiB whatever it says.
std::uint64_t connection_window_figure();

struct PoolDurations {
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds maintenance{5000};
  std::chrono::milliseconds saturation_expiry{5000};
};

class CarrierPool : public std::enable_shared_from_this<CarrierPool> {
 public:
  using Durations = PoolDurations;
  // Creates and registers a pool. The process-wide reclaim task (a reclaim
  // pass every 5 s while pools exist) starts on `runtime` when it is not
  // running; with no runtime it is left for a later registration to start.
  static std::shared_ptr<CarrierPool> create(PoolKind kind, asio::any_io_executor runtime,
                                             PoolDurations d = PoolDurations());
  ~CarrierPool();

  // One demand unit per opener pass; released when the guard goes.
  class DemandGuard {
   public:
    DemandGuard() = default;
    explicit DemandGuard(std::shared_ptr<CarrierPool> p) : pool_(std::move(p)) {}
    DemandGuard(DemandGuard&&) noexcept = default;
    DemandGuard& operator=(DemandGuard&& o) noexcept;
    ~DemandGuard();
    void disarm() { pool_.reset(); }

   private:
    std::shared_ptr<CarrierPool> pool_;
  };
  DemandGuard register_demand();
  AcquireOutcome acquire(RequestKind kind, const std::optional<std::string>& key, bool may_create,
                         bool may_wait);
  // Adds a carrier built for a reservation. With an executor, the pool's
  // maintenance task (every maintenance interval while the pool holds
  // carriers or reservations) starts there when it is not running.
  StreamSlot return_carrier(PendingCarrier& pending, PooledCarrier carrier, RequestKind kind,
                            std::optional<std::string> key, asio::any_io_executor ex = {});
  bool maintenance_running();
  void release_use();  // after every wait
  void remove_carrier(const std::shared_ptr<Carrier>& carrier);
  void maintain();
  std::size_t close_carriers(const std::vector<std::uint64_t>& ids);
  struct IdleList {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> carriers;  // (registry id, idle since)
    bool all_idle = true;
  };
  IdleList list_idle_carriers();
  PoolSnapshot snapshot();
  PoolCounters& counters() { return counters_; }
  std::size_t carrier_count();
  PoolKind kind() const { return kind_; }
  // The nominal bytes last charged for the pool's carriers.
  std::uint64_t nominal_bytes();
  std::string_view kind_name() const { return kind_ == PoolKind::H2 ? "h2" : "yamux"; }
  // Demand, waiters and pending counts (tests: all back to zero after a call).
  std::array<std::uint64_t, 4> live_counts();

 private:
  friend class PendingCarrier;
  CarrierPool(PoolKind kind, Durations d);
  void maintain_locked();
  void account_locked();
  void notify_locked();
  void release_pending(int index);
  static asio::awaitable<void> maintenance_task(std::weak_ptr<CarrierPool> weak,
                                                std::chrono::milliseconds every);
  PooledCarrier pick(const std::vector<PooledCarrier>& list, const std::optional<std::string>& key);

  const PoolKind kind_;
  const Durations durations_;
  std::mutex mu_;
  std::vector<PooledCarrier> carriers_;
  std::uint64_t pending_[2] = {0, 0};
  std::uint64_t demand_ = 0;
  std::uint64_t waiters_ = 0;
  bool maintenance_running_ = false;
  std::uint64_t accounted_ = 0;
  // The pool's share of the window-pool class of the memory model.
  infra::memory::ConsumerHandle nominal_;
  std::uint64_t nominal_bytes_ = 0;
  std::vector<std::weak_ptr<tavo::async::Channel<char>>> wakes_;
  PoolCounters counters_;
};

// The process-wide reclaim pass over every pool; the number closed.
std::size_t reclaim_idle_carriers();
// Whether the reclaim task (a reclaim pass every 5 s while pools exist) runs.
bool reclaim_task_running();
std::vector<std::shared_ptr<CarrierPool>> registered_pools();

}  // namespace corvel::proxy
