/*
 * Keeps two mutex-guarded tables, one of flows and one of tunnels, and feeds the health statistics
 * from them. An entry is registered under a fresh id, updated through with_flow or with_tunnel,
 * and finally removed, at which point its last totals go to the health functions. A one-second
 * timer per sampler turns a tunnel's cumulative byte counters into deltas and ends once the entry
 * is gone. Health functions are called only after the table lock is released, with values copied
 * or moved out under it. Updates for an id that is no longer in its table change nothing there.
 */
#include "engine/infra/registry/registry.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <mutex>
#include <unordered_map>

namespace corvel::infra::registry {

namespace {

// Subtraction that stops at zero: sub0(8, 5) is 3, while sub0(5, 8) is 0 instead of wrapping to a
// huge unsigned value.
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

struct TrackedTunnel {
  std::uint64_t id = 0;
  std::uint8_t kind = 0;
  std::string node;
  // A borrowed descriptor number, used only to read TCP metrics. It must be cleared or the entry
  // removed before the socket closes, since the system may reuse the number.
  std::optional<int> socket;
  std::optional<SocketAddr> local;
  SocketAddr remote;
  bool established = false;
  // Shared with the stream, which can then check the flag on each read without taking the table
  // lock.
  std::shared_ptr<std::atomic<std::uint8_t>> budgeted = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<StreamMeter> meter;
  std::uint64_t backlog = 0, tx_speed = 0, rx_speed = 0, total_tx = 0, total_rx = 0;
  WallTime created, updated;
};

struct FlowTable {
  std::mutex mu;
  std::unordered_map<std::uint64_t, TrackedFlow> map;
};
struct TunnelTable {
  std::mutex mu;
  std::unordered_map<std::uint64_t, TrackedTunnel> map;
};

// Allocated once and never deleted, so a handle destroyed during program exit still finds a live
// table and mutex.
FlowTable& flows() {
  static FlowTable* t = new FlowTable();
  return *t;
}
TunnelTable& tunnels() {
  static TunnelTable* t = new TunnelTable();
  return *t;
}
// Ids start at 1 because FlowHandle and StreamCounters use 0 to mean that they own nothing.
std::atomic<std::uint64_t> g_next_flow{1};
std::atomic<std::uint64_t> g_next_tunnel{1};

WallTime now() {
  return std::chrono::system_clock::now();
}

// Runs f with the table locked. The mutex isn't recursive, so f must not call anything that locks
// the flow table again. The updated time is stamped even when f decides to change nothing.
template <class F>
void with_flow(std::uint64_t id, F&& f) {
  auto& t = flows();
  std::lock_guard lock(t.mu);
  auto it = t.map.find(id);
  if (it == t.map.end()) return;
  f(it->second);
  it->second.updated = now();
}

// Same locking rule as with_flow, but the result tells the caller whether the tunnel existed and f
// ran.
template <class F>
bool with_tunnel(std::uint64_t id, F&& f) {
  auto& t = tunnels();
  std::lock_guard lock(t.mu);
  auto it = t.map.find(id);
  if (it == t.map.end()) return false;
  f(it->second);
  it->second.updated = now();
  return true;
}

const std::chrono::steady_clock::time_point& process_start() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

}  // namespace

// ---- meters ----

std::shared_ptr<StreamMeter> stream_meter_new(std::uint64_t busy_threshold, std::uint64_t streams_max) {
  return std::make_shared<StreamMeter>(busy_threshold, streams_max);
}

// Fields are loaded one by one, so a sample running at the same time can leave the view with
// values from two different rounds.
StreamMeterView stream_meter_get(const StreamMeter& m) {
  return {m.busy_samples.load(), m.last_sample_bytes.load(), m.backlog.load(), m.loss_recovery.load() != 0};
}
void stream_meter_set_last_active(StreamMeter& m, std::uint64_t ms) {
  m.last_active_ms = ms;
}
void stream_meter_set_exclusive(StreamMeter& m, bool on) {
  m.exclusive = on ? 1 : 0;
}
void stream_meter_set_pressured(StreamMeter& m, bool on) {
  m.pressured = on ? 1 : 0;
}

// The start is fixed before the clock is read. Otherwise the very first call could read the clock
// first and get a negative difference.
std::uint64_t elapsed_ms() {
  (void)process_start();
  auto d = std::chrono::steady_clock::now() - process_start();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A stored 0 means that no activity was recorded and yields 0. With activity at 1500 and the clock
// at 4000 the result is 2500.
std::uint64_t elapsed_since_active(const StreamMeter& m) {
  std::uint64_t last = m.last_active_ms.load();
  if (last == 0) return 0;
  return sub0(elapsed_ms(), last);
}

// Relaxed order is enough because the counters are plain sums and no other data is published
// through them.
void add_tx_bytes(CounterPair& p, std::uint64_t n) {
  p.sent.fetch_add(n, std::memory_order_relaxed);
}
void add_rx_bytes(CounterPair& p, std::uint64_t n) {
  p.received.fetch_add(n, std::memory_order_relaxed);
}

// ---- flows ----

std::uint64_t register_connection(std::uint8_t protocol, FlowMode mode) {
  std::uint64_t id = g_next_flow.fetch_add(1);
  TrackedFlow f;
  f.id = id;
  f.protocol = protocol;
  f.mode = std::move(mode);
  f.created = f.updated = now();
  auto& t = flows();
  std::lock_guard lock(t.mu);
  t.map.emplace(id, std::move(f));
  return id;
}

void set_flow_status(std::uint64_t id, std::uint8_t status) {
  with_flow(id, [&](TrackedFlow& f) { f.status = status; });
}
void set_flow_carrier(std::uint64_t id, std::optional<std::uint64_t> carrier) {
  with_flow(id, [&](TrackedFlow& f) { f.carrier = carrier; });
}
void set_flow_local_addr(std::uint64_t id, std::optional<SocketAddr> addr) {
  with_flow(id, [&](TrackedFlow& f) { f.local = addr; });
}
void set_flow_remote_addr(std::uint64_t id, std::optional<SocketAddr> addr) {
  with_flow(id, [&](TrackedFlow& f) { f.remote = addr; });
}
void set_flow_fakeip(std::uint64_t id, std::optional<asio::ip::address> ip,
                     std::optional<std::string> domain) {
  with_flow(id, [&](TrackedFlow& f) {
    f.fakeip = ip;
    f.domain = std::move(domain);
  });
}
void set_flow_backlog(std::uint64_t id, std::uint64_t backlog) {
  with_flow(id, [&](TrackedFlow& f) { f.backlog = backlog; });
}

// Totals replace the stored ones, so callers pass cumulative figures, not increments. A flow
// reaches the health statistics only if it is a proxy flow whose node is already chosen.
void set_flow_traffic(std::uint64_t id, std::uint64_t tx_speed, std::uint64_t rx_speed,
                      std::uint64_t total_tx, std::uint64_t total_rx) {
  std::optional<std::string> node;
  WallTime created;
  with_flow(id, [&](TrackedFlow& f) {
    f.tx_speed = tx_speed;
    f.rx_speed = rx_speed;
    f.total_tx = total_tx;
    f.total_rx = total_rx;
    if (f.mode.kind == FlowMode::Kind::Proxy && f.mode.node) {
      node = f.mode.node;
      created = f.created;
    }
  });
  if (node) update_active_proxy(id, *node, created, tx_speed, rx_speed, total_tx, total_rx);
}

void set_flow_node(std::uint64_t id, std::string node) {
  bool start = false;
  WallTime created;
  std::string started_node;
  with_flow(id, [&](TrackedFlow& f) {
    if (f.mode.kind != FlowMode::Kind::Proxy) return;
    f.mode.node = std::move(node);
    // clear() alone would keep the vector's storage; the candidates are of no use once a node is
    // chosen.
    f.mode.candidates.clear();
    f.mode.candidates.shrink_to_fit();
    start = true;
    created = f.created;
    // A copy is needed because the flow can't be touched after the lock is released.
    started_node = *f.mode.node;
  });
  if (start) start_active_proxy(id, started_node, created);
}

// Removing the entry first makes a repeated call return early, so closing figures are reported
// once per flow.
void untrack_on_drop(std::uint64_t id) {
  std::optional<TrackedFlow> removed;
  {
    auto& t = flows();
    std::lock_guard lock(t.mu);
    auto it = t.map.find(id);
    if (it == t.map.end()) return;
    removed = std::move(it->second);
    t.map.erase(it);
  }
  const TrackedFlow& f = *removed;
  close_proxy_stats(f.id, f.mode.node, f.mode.kind == FlowMode::Kind::Proxy, f.status, f.created, f.total_tx,
                    f.total_rx);
}

// Returns copies in no particular order; later changes to the flows don't show in them.
std::vector<TrackedFlow> connection_rows() {
  auto& t = flows();
  std::lock_guard lock(t.mu);
  std::vector<TrackedFlow> rows;
  rows.reserve(t.map.size());
  for (auto& [id, f] : t.map) rows.push_back(f);
  return rows;
}

UsageRow connection_usage() {
  auto& t = flows();
  std::lock_guard lock(t.mu);
  // Estimates how many entries fit before the map rehashes: 13 buckets at a load factor of 1.0
  // give 13.
  auto cap = static_cast<std::uint64_t>(static_cast<double>(t.map.bucket_count()) * t.map.max_load_factor());
  if (cap < t.map.size()) cap = t.map.size();
  return {"connection", cap, t.map.size(), 256};
}

// Releases the flow currently owned before taking over the other. Without the self check,
// assigning a handle to itself would untrack its own flow.
FlowHandle& FlowHandle::operator=(FlowHandle&& o) noexcept {
  if (this != &o) {
    if (id_) untrack_on_drop(id_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

FlowHandle::~FlowHandle() {
  if (id_) untrack_on_drop(id_);
}

// ---- tunnels ----

std::uint64_t register_proxy_stream(std::uint8_t kind, SocketAddr remote, std::string node) {
  std::uint64_t id = g_next_tunnel.fetch_add(1);
  TrackedTunnel t;
  t.id = id;
  t.kind = kind;
  t.node = std::move(node);
  t.remote = remote;
  t.created = t.updated = now();
  auto& tab = tunnels();
  std::lock_guard lock(tab.mu);
  tab.map.emplace(id, std::move(t));
  return id;
}

std::shared_ptr<std::atomic<std::uint8_t>> note_stream_details(std::uint64_t id,
                                                               std::optional<SocketAddr> local,
                                                               std::optional<SocketAddr> peer, int fd) {
  std::shared_ptr<std::atomic<std::uint8_t>> flag;
  bool found = with_tunnel(id, [&](TrackedTunnel& t) {
    // The local address is overwritten even when absent, but a missing peer keeps the address
    // given at registration, and a negative fd leaves the recorded descriptor as it was.
    t.local = local;
    if (peer) t.remote = *peer;
    if (fd >= 0) t.socket = fd;
    flag = t.budgeted;
  });
  // With the entry gone, no later call could switch the flag on, so the stream begins with
  // budgeted reads.
  if (!found) flag = std::make_shared<std::atomic<std::uint8_t>>(1);
  return flag;
}

// Metrics are read from the descriptor under the same lock, so once this returns neither the
// sampler nor tunnel_rows can still be using it.
void forget_stream_socket(std::uint64_t id) {
  with_tunnel(id, [](TrackedTunnel& t) { t.socket.reset(); });
}

// If the id is already gone the counters are still returned, and the sampler ends at its first
// tick. Such tunnels report no backlog, as CounterPair has none.
std::shared_ptr<CounterPair> attach_stream_counters(std::uint64_t id, const asio::any_io_executor& ex) {
  with_tunnel(id, [](TrackedTunnel& t) { t.budgeted->store(1); });
  auto pair = std::make_shared<CounterPair>();
  spawn_tunnel_sampler(ex, TunnelSampler{id, pair});
  return pair;
}

StreamCounters::~StreamCounters() {
  if (id_) untrack_proxy_stream(id_);
}

StreamCounters attach_counted_stream(std::uint64_t id, const asio::any_io_executor& ex) {
  return StreamCounters(id, attach_stream_counters(id, ex));
}

void mark_stream_budgeted(std::uint64_t id) {
  with_tunnel(id, [](TrackedTunnel& t) { t.budgeted->store(1); });
}

void attach_stream_meter(std::uint64_t id, std::shared_ptr<StreamMeter> meter) {
  // Declared outside the lambda so that a replaced meter, if this was its last reference, is
  // destroyed after the lock is released.
  std::shared_ptr<StreamMeter> old;
  with_tunnel(id, [&](TrackedTunnel& t) {
    old = std::move(t.meter);
    t.meter = std::move(meter);
    t.budgeted->store(1);
  });
}

// The start time handed on is that of registration, so it includes the time spent connecting.
void mark_stream_established(std::uint64_t id) {
  std::string node;
  WallTime created;
  bool found = with_tunnel(id, [&](TrackedTunnel& t) {
    t.established = true;
    node = t.node;
    created = t.created;
  });
  if (found) start_active_tunnel(id, node, created);
}

// Safe to reach twice for one id, as the second call finds no entry. The totals are those of the
// latest sample; a tunnel removed before its first one reports 0.
void untrack_proxy_stream(std::uint64_t id) {
  std::optional<TrackedTunnel> removed;
  {
    auto& tab = tunnels();
    std::lock_guard lock(tab.mu);
    auto it = tab.map.find(id);
    if (it == tab.map.end()) return;
    removed = std::move(it->second);
    tab.map.erase(it);
  }
  close_tunnel_stats(removed->id, removed->node, removed->established, removed->created, removed->total_tx,
                     removed->total_rx);
}

std::vector<TunnelRow> tunnel_rows() {
  auto& tab = tunnels();
  std::lock_guard lock(tab.mu);
  std::vector<TunnelRow> rows;
  rows.reserve(tab.map.size());
  for (auto& [id, t] : tab.map) {
    TunnelRow r;
    r.id = t.id;
    r.kind = t.kind;
    r.node = t.node;
    r.established = t.established;
    r.local = t.local;
    r.remote = t.remote;
    r.backlog = t.backlog;
    r.tx_speed = t.tx_speed;
    r.rx_speed = t.rx_speed;
    r.total_tx = t.total_tx;
    r.total_rx = t.total_rx;
    r.created = t.created;
    r.updated = t.updated;
    // Read while the table is locked, which holds back forget_stream_socket and removal until the
    // descriptor is no longer in use.
    if (t.socket) r.tcp = tavo::platform::read_tcp_metrics(*t.socket);
    if (t.meter) {
      const StreamMeter& m = *t.meter;
      r.streams = m.streams.load();
      r.streams_max = m.streams_max;
      r.dns_streams = m.dns_streams.load();
      // Exclusive outranks the stream count: an exclusive carrier with 3 streams is 2, a plain one
      // with 3 is 1, and one with none is 0.
      r.role = m.exclusive.load() ? 2 : (m.streams.load() > 0 ? 1 : 0);
      r.pressured = m.pressured.load() ? 1 : 0;
      r.last_sample_bytes = m.last_sample_bytes.load();
      // Left empty when no activity was recorded, because elapsed_since_active would return a
      // misleading 0.
      if (m.last_active_ms.load() != 0) r.idle_ms = elapsed_since_active(m);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// ---- sampler ----

bool sample_tunnel_once(TunnelSampler& s) {
  std::uint64_t sent = 0, received = 0, backlog = 0;
  if (auto* bm = std::get_if<std::shared_ptr<ByteMeter>>(&s.source)) {
    sent = (*bm)->tx.load();
    received = (*bm)->rx.load();
    backlog = (*bm)->backlog.load();
  } else {
    auto& cp = std::get<std::shared_ptr<CounterPair>>(s.source);
    sent = cp->sent.load();
    received = cp->received.load();
  }
  // Counters going from 1000 to 1500 give a delta of 500. Should a counter ever fall below the
  // previous reading, the delta is 0 and counting resumes from the lower value.
  std::uint64_t tx_delta = sub0(sent, s.prev_tx);
  std::uint64_t rx_delta = sub0(received, s.prev_rx);
  s.prev_tx = sent;
  s.prev_rx = received;

  bool established = false;
  std::string node;
  WallTime created;
  {
    auto& tab = tunnels();
    std::lock_guard lock(tab.mu);
    auto it = tab.map.find(s.id);
    if (it == tab.map.end()) return false;
    TrackedTunnel& t = it->second;
    t.backlog = backlog;
    // The delta is stored as the speed without dividing by elapsed time, which relies on the
    // sampler's one-second spacing.
    t.tx_speed = tx_delta;
    t.rx_speed = rx_delta;
    t.total_tx = sent;
    t.total_rx = received;
    if (t.meter) {
      StreamMeter& m = *t.meter;
      std::optional<tavo::platform::TcpMetrics> metrics;
      if (t.socket) metrics = tavo::platform::read_tcp_metrics(*t.socket);
      std::uint64_t bytes = tx_delta + rx_delta < tx_delta ? UINT64_MAX : tx_delta + rx_delta;
      m.last_sample_bytes = bytes;
      m.backlog = backlog;
      // Counts consecutive busy samples. With the default threshold, 524289 bytes extend the run
      // while exactly 524288 reset it to 0; the count stops at its maximum instead of wrapping.
      if (bytes > m.busy_threshold) {
        std::uint32_t b = m.busy_samples.load();
        if (b < UINT32_MAX) m.busy_samples = b + 1;
      } else {
        m.busy_samples = 0;
      }
      // Missing metrics are stored as 0, the same as no queueing delay.
      m.queue_delay_us = metrics && metrics->queue_delay_us ? *metrics->queue_delay_us : 0;
      // Only states 3 and 4 count as loss recovery; a missing socket, metrics or state counts as
      // none.
      bool loss = metrics && metrics->ca_state && (*metrics->ca_state == 3 || *metrics->ca_state == 4);
      m.loss_recovery = loss ? 1 : 0;
    }
    if (t.established) {
      established = true;
      node = t.node;
      created = t.created;
    }
    t.updated = now();
  }
  if (established) sample_active_tunnel(s.id, node, created, tx_delta, rx_delta, sent, received);
  return true;
}

namespace {
// The handler holds both shared pointers, which keeps timer and sampler state alive between ticks.
// When it returns without arming again, after an error or a vanished tunnel, they are released.
void arm_sampler(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<TunnelSampler> s) {
  timer->expires_after(std::chrono::seconds(1));
  timer->async_wait([timer, s](const std::error_code& ec) {
    if (ec) return;
    if (!sample_tunnel_once(*s)) return;
    arm_sampler(timer, s);
  });
}
}  // namespace

void spawn_tunnel_sampler(const asio::any_io_executor& ex, TunnelSampler s) {
  auto timer = std::make_shared<asio::steady_timer>(ex);
  arm_sampler(timer, std::make_shared<TunnelSampler>(std::move(s)));
}

// Entries vanish without closing figures being reported. Samplers still running find their id
// missing and end, and as ids keep counting they can't match a later tunnel.
void reset_registry_for_tests() {
  {
    auto& t = flows();
    std::lock_guard lock(t.mu);
    t.map.clear();
  }
  auto& tab = tunnels();
  std::lock_guard lock(tab.mu);
  tab.map.clear();
}

}  // namespace corvel::infra::registry

#include "engine/infra/registry/metered_stream.hpp"

namespace corvel::infra::registry {

namespace {
class WriteZeroCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "metered_stream"; }
  std::string message(int) const override { return std::string("failed to write buffered data"); }
};
}  // namespace

std::error_code write_zero_error() {
  // Static because an error_code stores only a pointer to its category, and categories are
  // compared by address.
  static const WriteZeroCategory cat;
  return std::error_code(1, cat);
}

}  // namespace corvel::infra::registry
