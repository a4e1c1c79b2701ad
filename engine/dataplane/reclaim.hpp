// What the dataplane offers the memory governor: per-session flow windows
// charged to the process-wide window pool (the governor's UDP class), and the
// reclaim registry of proxied streams and UDP sessions, classified from their
// traffic as active, idle or stalled, paused and shrunk by the governor's
// scans and ended one at a time through their reclaim signal.
//
// Times are milliseconds of the dataplane clock (`dataplane_now_ms`), one
// clock for window activity, session eviction and the registry's ages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/dataplane/signal.hpp"
#include "lib/async/clock.hpp"

namespace corvel::dataplane {

// The clock of the dataplane (the engine's clock; virtual in tests).
void set_dataplane_clock(tavo::async::Clock* clock);  // null: the system clock
tavo::async::Clock& dataplane_clock();
std::uint64_t dataplane_now_ms();

// Held by the objects that carry a flow's bytes (proxy streams and lanes).
class ReclaimHook {
 public:
  virtual ~ReclaimHook() = default;
  virtual void hook_pause(bool paused) = 0;
  // request 0xFFFFFFFF only reports; answers (applied, window now in force).
  virtual std::pair<bool, std::uint32_t> hook_window(std::uint32_t request) = 0;
  // (known, bytes held for the flow).
  virtual std::pair<bool, std::uint64_t> hook_buffered() = 0;
};

struct ReclaimDescriptor {
  std::optional<std::uint64_t> socket;
  std::string text() const;  // "None" or "Some(<id>)"
};

enum class ReclaimKind : std::uint8_t { ProxyStream = 0, UdpSession = 1 };
enum class ReclaimClass : std::uint8_t { Stalled = 0, Idle = 1, Active = 2 };
const char* reclaim_kind_name(ReclaimKind k);

class FlowWindow {
 public:
  FlowWindow();
  ~FlowWindow();
  FlowWindow(const FlowWindow&) = delete;
  FlowWindow& operator=(const FlowWindow&) = delete;

  void account(std::uint64_t received, std::uint64_t sent);
  std::uint64_t idle_ms(std::uint64_t now_ms) const;
  std::uint64_t last_activity_ms() const { return last_activity_.load(); }
  void set_consumer_releases() { consumer_releases_.store(true); }
  bool consumer_releases() const { return consumer_releases_.load(); }
  struct Counters {
    std::uint64_t reserved = 0, received = 0, sent = 0;
  };
  Counters take_counters();
  void set_hook(ReclaimDescriptor d, std::shared_ptr<ReclaimHook> hook);
  std::optional<std::pair<ReclaimDescriptor, std::shared_ptr<ReclaimHook>>> hook_snapshot() const;
  bool reserve(std::uint64_t n);
  void release(std::uint64_t n);
  std::uint64_t reserved_bytes() const { return reserved_.load(); }
  std::uint64_t reserved_count() const { return count_.load(); }

 private:
  std::atomic<std::uint64_t> reserved_{0}, count_{0}, last_activity_{0}, received_{0}, sent_{0};
  std::atomic<bool> consumer_releases_{false};
  mutable std::mutex hook_mu_;
  std::optional<std::pair<ReclaimDescriptor, std::shared_ptr<ReclaimHook>>> hook_;
};

// ---- the reclaim registry (one per process) ----
std::uint64_t register_reclaim_stream(ReclaimDescriptor d, std::shared_ptr<ReclaimHook> hook,
                                      SignalSender signal);
std::uint64_t register_reclaim_session(SignalSender signal);
void attach_reclaim_hook(std::uint64_t id, ReclaimDescriptor d, std::shared_ptr<ReclaimHook> hook);
void touch_reclaim_entry(std::uint64_t id, std::uint64_t buffered, std::uint64_t primary,
                         std::uint64_t secondary);
void remove_reclaim_entry(std::uint64_t id);

inline constexpr std::uint32_t kScanHalveIdle = 1u << 0;
inline constexpr std::uint32_t kScanPauseInactive = 1u << 8;
inline constexpr std::uint32_t kScanPauseAll = 1u << 16;
inline constexpr std::uint32_t kScanApplyWindows = 1u << 24;
void scan_reclaim_registry(std::uint32_t flags);

struct ReclaimCounts {
  std::uint64_t stalled = 0, idle = 0, active = 0, cost = 0;
};
ReclaimCounts reclaim_registry_stats();
// Ends at most one flow of a class below `level` (1 stalled, 2 also idle,
// 3 also active); the class reclaimed, or 3 when none was.
std::uint8_t reclaim_one(std::uint8_t level);
std::uint64_t reclaim_count();
std::uint64_t blind_reclaim_count();
void reset_reclaim_counts();
std::size_t reclaim_registry_size();
std::optional<ReclaimClass> reclaim_entry_class(std::uint64_t id);

// A registration that leaves the registry when dropped.
class ReclaimRegistration {
 public:
  ReclaimRegistration() = default;
  explicit ReclaimRegistration(std::uint64_t id) : id_(id) {}
  ReclaimRegistration(ReclaimRegistration&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  ReclaimRegistration& operator=(ReclaimRegistration&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~ReclaimRegistration() { reset(); }
  std::uint64_t id() const { return id_; }
  void reset() {
    if (id_) remove_reclaim_entry(std::exchange(id_, 0));
  }

 private:
  std::uint64_t id_ = 0;
};

}  // namespace corvel::dataplane
