/*
 * Tracks the flows that can be slowed down or cut when memory runs short, and meters the datagram
 * bytes each flow window holds against a shared memory class. A flow registers, gets an id and
 * reports its buffers and progress under it; those reports sort it into Stalled, Idle or Active.
 * Scans use that class to pause flows and shrink their windows, and reclaim_one uses it to choose
 * one flow and signal it to end. One non-recursive mutex guards the registry, and hooks are called
 * while it is held, so a hook must not call back into these functions.
 */
#include "engine/dataplane/reclaim.hpp"

#include <limits>
#include <tuple>
#include <unordered_map>

#include "engine/infra/base/log.hpp"
#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/memory/memory_model.hpp"

namespace corvel::dataplane {
namespace {

namespace mem = corvel::infra::memory;
constexpr const char* kReclaimTarget = "corvel_dataplane::reclaim";
constexpr std::uint8_t kWindowClass = mem::kUdp;

// Not owned: a clock set here must outlive its use. Null selects the system clock.
std::atomic<tavo::async::Clock*> g_clock{nullptr};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}
// Subtracts but stops at zero: 3 minus 5 gives 0 instead of wrapping to a huge count. A failed
// exchange reloads cur, so each retry works from the current value.
void sat_sub(std::atomic<std::uint64_t>& v, std::uint64_t n) {
  auto cur = v.load();
  while (!v.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

// class_since dates the current class and gives the age used to rank victims; last_active dates
// the last progress and decides idleness. The first half of saved_window tells whether the second
// holds a usable window size.
struct Entry {
  ReclaimDescriptor descriptor;
  std::pair<bool, std::uint32_t> saved_window{false, 0};
  std::uint64_t class_since = 0, last_active = 0, last_touched = 0;
  SignalSender signal;
  std::shared_ptr<ReclaimHook> hook;
  std::uint64_t cost = 0;
  ReclaimKind kind = ReclaimKind::ProxyStream;
  bool accounted = false;
  bool paused = false;
  ReclaimClass cls = ReclaimClass::Active;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::uint64_t, Entry> entries;
};
Registry& registry() {
  static auto* r = new Registry;  // lives for the process; flows may end during exit
  return *r;
}
std::atomic<std::uint64_t> g_next_id{1};
std::atomic<std::uint64_t> g_reclaims{0}, g_blind{0};

// All three times start at now, so a new entry is Active with age zero and cannot turn Idle at its
// first report.
std::uint64_t insert(Entry e) {
  const auto id = g_next_id.fetch_add(1);
  const auto now = dataplane_now_ms();
  e.class_since = e.last_active = e.last_touched = now;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.entries.emplace(id, std::move(e));
  return id;
}

}  // namespace

void set_dataplane_clock(tavo::async::Clock* clock) {
  g_clock.store(clock);
}
tavo::async::Clock& dataplane_clock() {
  auto* c = g_clock.load();
  return c ? *c : tavo::async::system_clock();
}
std::uint64_t dataplane_now_ms() {
  using namespace std::chrono;
  // Readings start an hour in, so that "long ago" never goes below zero.
  const auto t = duration_cast<milliseconds>(dataplane_clock().now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(t < 0 ? 0 : t) + 3'600'000;
}

std::string ReclaimDescriptor::text() const {
  return socket ? "Some(" + std::to_string(*socket) + ")" : std::string("None");
}
const char* reclaim_kind_name(ReclaimKind k) {
  return k == ReclaimKind::ProxyStream ? "ProxyStream" : "UdpSession";
}

// ---- flow window ----

FlowWindow::FlowWindow() {
  last_activity_.store(dataplane_now_ms());
}
// Returns what was reserved but never released, or the class would stay charged for a flow that is
// gone.
FlowWindow::~FlowWindow() {
  const auto left = reserved_.load();
  if (left) mem::release_class(kWindowClass, left);
}
void FlowWindow::account(std::uint64_t received, std::uint64_t sent) {
  received_.fetch_add(received);
  sent_.fetch_add(sent);
  last_activity_.store(dataplane_now_ms());
}
std::uint64_t FlowWindow::idle_ms(std::uint64_t now_ms) const {
  const auto last = last_activity_.load();
  return now_ms > last ? now_ms - last : 0;
}
// The reserved bytes are a level and are only read; the two traffic counters are swapped with
// zero, so no byte is reported twice.
FlowWindow::Counters FlowWindow::take_counters() {
  return {reserved_.load(), received_.exchange(0), sent_.exchange(0)};
}
// The first hook stays; later calls are ignored.
void FlowWindow::set_hook(ReclaimDescriptor d, std::shared_ptr<ReclaimHook> hook) {
  std::lock_guard lock(hook_mu_);
  if (!hook_) hook_.emplace(std::move(d), std::move(hook));
}
std::optional<std::pair<ReclaimDescriptor, std::shared_ptr<ReclaimHook>>> FlowWindow::hook_snapshot() const {
  std::lock_guard lock(hook_mu_);
  return hook_;
}
// Each successful call needs one release with the same n. On false nothing stays charged. count_
// is the number of datagrams still held: with four held the fifth is checked against the budget,
// and once a release brings it back to three the next one skips that check.
bool FlowWindow::reserve(std::uint64_t n) {
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (mem::governor_enabled() && mem::model_ready() && count_.load() > 3) {
    // The first four datagrams of a window are always admitted.
    auto trial = mem::reserve_budget(n);
    if (!trial) {
      mem::memory_model().class_denied[kWindowClass].fetch_add(1);
      return false;
    }
    // The reservation only probes whether the overall budget has room, so it is given back at
    // once; the lasting charge is the class one below.
    mem::release_budget(*trial);
    limit = mem::class_budget(kWindowClass);
  }
  if (!mem::charge_class(kWindowClass, n, limit)) return false;
  reserved_.fetch_add(n);
  count_.fetch_add(1);
  return true;
}
void FlowWindow::release(std::uint64_t n) {
  mem::release_class(kWindowClass, n);
  sat_sub(reserved_, n);
  sat_sub(count_, 1);
}

// ---- registry ----

std::uint64_t register_reclaim_stream(ReclaimDescriptor d, std::shared_ptr<ReclaimHook> hook,
                                      SignalSender signal) {
  Entry e;
  e.descriptor = std::move(d);
  e.hook = std::move(hook);
  e.signal = std::move(signal);
  e.kind = ReclaimKind::ProxyStream;
  return insert(std::move(e));
}

// A session starts without a hook or descriptor; attach_reclaim_hook can add them later.
std::uint64_t register_reclaim_session(SignalSender signal) {
  Entry e;
  e.signal = std::move(signal);
  e.kind = ReclaimKind::UdpSession;
  return insert(std::move(e));
}

// An unknown id is ignored, since the entry may already have been removed or reclaimed.
void attach_reclaim_hook(std::uint64_t id, ReclaimDescriptor d, std::shared_ptr<ReclaimHook> hook) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(id);
  if (it == r.entries.end()) return;
  it->second.descriptor = std::move(d);
  it->second.hook = std::move(hook);
}

namespace {
// How long a socket the governor marked keeps its flow from ageing.
constexpr std::uint64_t kMarkedSocketMs = 15000;
bool socket_recently_marked(std::uint64_t socket) {
  return mem::waited_within({mem::WaiterKind::Tunnel, socket}, kMarkedSocketMs);
}
}  // namespace

// Any p counts as progress and makes the entry Active. With p at zero, s still refreshes
// last_active, but a proxy stream with b of 4096 or more is classed Stalled. With neither, such a
// stream is Stalled and anything else drifts towards Idle.
void touch_reclaim_entry(std::uint64_t id, std::uint64_t b, std::uint64_t p, std::uint64_t s) {
  auto& r = registry();
  const auto now = dataplane_now_ms();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(id);
  if (it == r.entries.end()) return;
  Entry& e = it->second;
  const std::uint64_t dt = now > e.last_touched ? now - e.last_touched : 0;
  e.last_touched = now;
  bool known = false;
  std::uint64_t h = 0;
  if (e.hook) std::tie(known, h) = e.hook->hook_buffered();
  e.accounted = known;
  // Without figures from a hook the cost is b alone, and reclaim_one reports cutting such an
  // Active entry as blind.
  e.cost = known ? sat_add(b, h) : b;
  // A socket the governor itself held back lately does not age: its silence is the
  // governor's doing.
  if (e.descriptor.socket && socket_recently_marked(*e.descriptor.socket)) {
    // Moving both times forward by the gap since the last report freezes the ages: 4 s idle then
    // is still 4 s idle now. The class stays as it was.
    e.class_since = sat_add(e.class_since, dt);
    e.last_active = sat_add(e.last_active, dt);
    return;
  }
  ReclaimClass cls = e.cls;
  const bool stalled = b >= 4096 && e.kind == ReclaimKind::ProxyStream;
  if (p > 0) {
    e.last_active = now;
    cls = ReclaimClass::Active;
  } else if (s > 0) {
    e.last_active = now;
    cls = stalled ? ReclaimClass::Stalled : ReclaimClass::Active;
  } else if (stalled) {
    cls = ReclaimClass::Stalled;
  } else {
    // Seconds are rounded down, so a session silent for 1999 ms counts 1 and is not idle yet.
    // Below the limit the class is kept, so a drained Stalled stream stays Stalled until 15 s
    // without progress have passed.
    const std::uint64_t idle_after = e.kind == ReclaimKind::ProxyStream ? 15 : 2;
    const std::uint64_t secs = now > e.last_active ? (now - e.last_active) / 1000 : 0;
    if (secs < idle_after) return;
    cls = ReclaimClass::Idle;
  }
  // class_since moves only on a real change, so repeated reports of the same class let the age
  // grow.
  if (cls != e.cls) {
    e.cls = cls;
    e.class_since = now;
  }
}

void remove_reclaim_entry(std::uint64_t id) {
  auto& r = registry();
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released before the entry and its hook reference go.
  std::optional<Entry> gone;  // dropped outside the lock
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(id);
  if (it == r.entries.end()) return;
  gone.emplace(std::move(it->second));
  r.entries.erase(it);
}

// Brings each entry to the state the flags ask for; paused remembers the last order, so hook_pause
// is called only on a change. kScanPauseAll wins over kScanPauseInactive, and both together also
// shrink the windows of Active flows. With neither flag, paused flows are resumed.
void scan_reclaim_registry(std::uint32_t flags) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& [id, e] : r.entries) {
    bool shrink = false;
    if (flags & kScanPauseAll) {
      if (!e.paused) {
        if (e.hook) e.hook->hook_pause(true);
        e.paused = true;
      }
      shrink = (flags & kScanPauseInactive) != 0;
      if (e.cls == ReclaimClass::Active) e.saved_window.first = false;
    } else if (flags & kScanPauseInactive) {
      const bool want = e.cls != ReclaimClass::Active;
      if (want != e.paused) {
        if (e.hook) e.hook->hook_pause(want);
        e.paused = want;
      }
      shrink = want;
      if (!want) e.saved_window.first = false;
    } else {
      if (e.paused) {
        if (e.hook) e.hook->hook_pause(false);
        e.paused = false;
      }
      e.saved_window.first = false;
    }
    if (!(flags & kScanApplyWindows) || !e.hook) continue;
    if (shrink) {
      e.saved_window = e.hook->hook_window(0);
    } else if ((flags & kScanHalveIdle) && e.cls == ReclaimClass::Idle) {
      // Reached by Idle entries when kScanPauseInactive is not set. Without a saved size the hook
      // is asked for its current window, and half of it is applied, for example 65536 becomes
      // 32768. Without kScanPauseAll the saved size was just cleared, so each scan asks again.
      auto current = e.saved_window.first ? e.saved_window : e.hook->hook_window(0xFFFFFFFFu);
      if (current.first) e.saved_window = e.hook->hook_window(current.second / 2);
    }
  }
}

ReclaimCounts reclaim_registry_stats() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ReclaimCounts c;
  for (const auto& [id, e] : r.entries) {
    switch (e.cls) {
      case ReclaimClass::Stalled:
        ++c.stalled;
        break;
      case ReclaimClass::Idle:
        ++c.idle;
        break;
      case ReclaimClass::Active:
        ++c.active;
        break;
    }
    c.cost = sat_add(c.cost, e.cost);
  }
  return c;
}

// Cuts at most one flow and returns its class value, or 3 when none was cut. Classes are tried in
// their numeric order and level limits how many: 1 allows value 0 only, 3 allows all.
std::uint8_t reclaim_one(std::uint8_t level) {
  auto& r = registry();
  const auto now = dataplane_now_ms();
  std::optional<Entry> chosen;
  ReclaimClass cls = ReclaimClass::Stalled;
  {
    std::unique_lock lock(r.mu);
    // A signal without receivers belongs to a flow that no longer listens; choosing it would free
    // nothing.
    std::erase_if(r.entries, [](const auto& kv) { return kv.second.signal.receivers() == 0; });
    for (std::uint8_t c = 0; c < 3 && c < level && !chosen; ++c) {
      auto best = r.entries.end();
      std::pair<std::uint64_t, std::uint64_t> best_key{0, 0};
      for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
        if (static_cast<std::uint8_t>(it->second.cls) != c) continue;
        // Cost counts for value 2 only; the others rank by age alone. Pairs compare cost first, so
        // there 300K aged 5 s beats 200K aged 60 s.
        const std::uint64_t cost = c == 2 ? it->second.cost : 0;
        const std::uint64_t age = now > it->second.class_since ? now - it->second.class_since : 0;
        std::pair<std::uint64_t, std::uint64_t> key{cost, age};
        if (best == r.entries.end() || key > best_key) {
          best = it;
          best_key = key;
        }
      }
      if (best == r.entries.end()) continue;
      cls = static_cast<ReclaimClass>(c);
      // Taken out under the lock, so two callers cannot pick the same flow; the signal is raised
      // after unlocking.
      chosen.emplace(std::move(best->second));
      r.entries.erase(best);
    }
  }
  if (!chosen) return 3;
  // The entry has already left the registry here, but a failed raise is not counted as a reclaim.
  if (!chosen->signal.raise()) return 3;
  g_reclaims.fetch_add(1);
  if (cls == ReclaimClass::Active) {
    mem::count_reclaim();
    if (!chosen->accounted) {
      const auto blind = g_blind.fetch_add(1) + 1;
      CORVEL_WARN(
          kReclaimTarget,
          "memory: ACTIVE reclaim was BLIND (the top candidate has no per-stream accounting; h2/QUIC expose "
          "none) — this cut may free nothing, blind={}",
          blind);
    }
    CORVEL_WARN(kReclaimTarget, "memory: reclaimed an ACTIVE {}, socket={} cost_hint(approx)={}K",
                reclaim_kind_name(chosen->kind), chosen->descriptor.text(), chosen->cost / 1024);
  }
  return static_cast<std::uint8_t>(cls);
}

std::uint64_t reclaim_count() {
  return g_reclaims.load();
}
std::uint64_t blind_reclaim_count() {
  return g_blind.load();
}
void reset_reclaim_counts() {
  g_reclaims.store(0);
  g_blind.store(0);
}
// Includes flows whose receivers are gone until reclaim_one prunes them.
std::size_t reclaim_registry_size() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.entries.size();
}
std::optional<ReclaimClass> reclaim_entry_class(std::uint64_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(id);
  if (it == r.entries.end()) return std::nullopt;
  return it->second.cls;
}

}  // namespace corvel::dataplane
