/*
 * Hands out HTTP/2 connections per address and opens new ones while the address has room. acquire
 * looks up the address's PoolEntry, then takes a connecting slot, reuses a pooled connection
 * through pick, or waits on a timer that wake_all cancels. The opener runs with no pool lock held
 * and yields a connection over TLS or VLESS. The map lock m_ is released before an entry's lock is
 * taken, so the two are not nested.
 */
#include "core/transport/pool.hpp"

#include "core/transport/deadline.hpp"

#include <random>

namespace tavo::transport {

// m guards every field below it. connections.size() + connecting is the number acquire checks
// against kLimit, so an opening in progress already takes up room.
struct PoolEntry {
  std::mutex m;
  std::vector<std::shared_ptr<PooledConnection>> connections;
  std::size_t connecting = 0;
  // Waiters: timers to cancel on a wake-up, each with its executor.
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;

  // Call it without m held, as it locks m itself. The cancels are posted because an asio timer may
  // not be used from two threads at once, and each timer belongs to its waiter's executor.
  void wake_all() {
    std::vector<std::weak_ptr<asio::steady_timer>> w;
    {
      std::lock_guard l(m);
      w.swap(waiters);
    }
    for (auto& wt : w)
      if (auto t = wt.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
};

namespace {
// Starts at a random index so that requests spread over the connections, and drops unusable ones
// on the way. With two connections and idx 1, an expired second one is erased, idx 1 is then past
// the end and wraps to 0, and the first is tried.
std::optional<std::shared_ptr<PooledConnection>> pick(PoolEntry& e, std::vector<DiscardInfo>& discarded) {
  std::lock_guard l(e.m);
  if (e.connections.empty()) return std::nullopt;
  auto now = std::chrono::system_clock::now();
  thread_local std::mt19937 rng{std::random_device{}()};
  std::size_t idx = std::uniform_int_distribution<std::size_t>(0, e.connections.size() - 1)(rng);
  while (!e.connections.empty()) {
    if (idx >= e.connections.size()) idx = 0;
    auto& c = e.connections[idx];
    std::chrono::system_clock::time_point last;
    {
      std::lock_guard ll(c->last_used_m);
      last = c->last_used;
    }
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
    // A wall clock set back can put last_used in the future; the idle time then means nothing, so
    // the connection counts as expired. Exactly 60 s of idling still passes.
    bool expired = last > now || idle > ConnectionPool::kIdleLimit;
    bool open = c->is_open();
    bool bad = c->bad.load();
    if (open && !bad && !expired) return c;
    discarded.push_back({static_cast<std::int64_t>(idle.count()), open, bad});
    e.connections.erase(e.connections.begin() + static_cast<std::ptrdiff_t>(idx));
  }
  return std::nullopt;
}
}  // namespace

asio::awaitable<Result<AcquireOk>> ConnectionPool::acquire(const ConnectAddress& addr,
                                                           Millis connect_timeout,
                                                           const Opener& opener,
                                                           const DiscardCallback& discard) {
  auto start = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<PoolEntry> entry;
  {
    std::lock_guard l(m_);
    auto& slot = entries_[addr];
    if (!slot) slot = std::make_shared<PoolEntry>();
    entry = slot;
  }
  for (;;) {
    auto waiter = std::make_shared<asio::steady_timer>(ex);
    bool open_new = false, empty = false;
    {
      std::lock_guard l(entry->m);
      // Registered under the same lock as the count below, so a slot released after this check
      // finds the waiter in the list.
      entry->waiters.push_back(waiter);
      // Opening comes before reuse: with kLimit 2 and an empty pool, two calls open a connection
      // each and a third one shares.
      if (entry->connections.size() + entry->connecting < kLimit) {
        ++entry->connecting;
        open_new = true;
      } else {
        empty = entry->connections.empty();
      }
    }
    if (open_new) break;
    if (!empty) {
      std::vector<DiscardInfo> discarded;
      auto c = pick(*entry, discarded);
      // pick has released the entry's lock by now, so the callback does not run under it.
      for (auto& d : discarded)
        if (discard) discard(d);
      if (c) co_return AcquireOk{*c, ms_since(start), 0, true};
      continue;
    }
    // Bounded wait: a wake-up lost to a race costs at most this long.
    waiter->expires_after(std::chrono::milliseconds(100));
    co_await sleep_or_wake(*waiter);
  }

  // Opening: this call holds one connecting slot until it ends.
  struct Slot {
    std::shared_ptr<PoolEntry> e;
    // Runs on success, failure and timeout alike, so a failed opening gives its room back and the
    // waiters look again.
    ~Slot() {
      {
        std::lock_guard l(e->m);
        if (e->connecting) --e->connecting;
      }
      e->wake_all();
    }
  } slot{entry};
  auto connect_start = std::chrono::steady_clock::now();
  auto opened = co_await run_with_deadline(opener(addr), connect_timeout);
  if (!opened)
    co_return TransportFailure{"connect timed out after " + std::to_string(connect_timeout.count()) + "ms",
                               FailureKind::timed_out};
  if (auto* f = std::get_if<TransportFailure>(&*opened)) co_return *f;
  auto pc = std::make_shared<PooledConnection>();
  pc->sender = std::get<std::shared_ptr<h2::ClientConnection>>(*opened);
  pc->last_used = std::chrono::system_clock::now();
  {
    // The slot is still held, so the new connection counts twice until the return. The count is
    // then too high rather than too low, and waiters woken by ~Slot find the connection listed.
    std::lock_guard l(entry->m);
    entry->connections.push_back(pc);
  }
  auto establish = ms_since(connect_start);
  auto total = ms_since(start);
  // Waiting is what remains of the total: 130 ms with 100 ms of connecting gives 30. The test
  // keeps the unsigned difference from wrapping.
  co_return AcquireOk{pc, total > establish ? total - establish : 0, establish, false};
}

void ConnectionPool::evict(const ConnectAddress& addr, const std::shared_ptr<PooledConnection>& conn) {
  std::shared_ptr<PoolEntry> e;
  {
    std::lock_guard l(m_);
    auto it = entries_.find(addr);
    if (it == entries_.end()) return;
    e = it->second;
  }
  std::lock_guard l(e->m);
  std::erase(e->connections, conn);
}

std::size_t ConnectionPool::clear() {
  std::map<ConnectAddress, std::shared_ptr<PoolEntry>> taken;
  {
    std::lock_guard l(m_);
    taken.swap(entries_);
  }
  std::size_t total = 0;
  for (auto& [a, e] : taken) {
    {
      std::lock_guard l(e->m);
      total += e->connections.size();
      e->connections.clear();
    }
    e->wake_all();
  }
  return total;
}

std::size_t ConnectionPool::pooled(const ConnectAddress& addr) {
  std::shared_ptr<PoolEntry> e;
  {
    std::lock_guard l(m_);
    auto it = entries_.find(addr);
    if (it == entries_.end()) return 0;
    e = it->second;
  }
  std::lock_guard l(e->m);
  return e->connections.size();
}

namespace {
// The parameters are taken by value because a coroutine keeps only copies alive across its
// suspensions; references could dangle.
asio::awaitable<Result<std::shared_ptr<h2::ClientConnection>>> open_default(
    ConnectAddress addr, TransportSettings settings, VlessHandshake vless) {
  auto sock = co_await connect_tcp(addr.host, addr.port);
  if (auto* f = std::get_if<TransportFailure>(&sock)) co_return *f;
  std::unique_ptr<io::ByteStream> stream;
  if (!addr.via_vless) {
    auto tls = co_await tls_connect(std::move(std::get<asio::ip::tcp::socket>(sock)), addr.server_name,
                                    TlsMode::h2);
    if (auto* f = std::get_if<TransportFailure>(&tls)) co_return *f;
    stream = std::move(std::get<std::unique_ptr<io::TlsStream>>(tls));
  } else {
    VlessParams p;
    p.server_name = addr.server_name;
    p.public_key = settings.reality_public_key;
    p.short_id = settings.reality_short_id;
    p.user_id = settings.vless_user_id;
    p.destination = settings.api_pseudo_host;
    p.destination_port = settings.api_pseudo_port;
    auto tcp = std::make_unique<io::TcpStream>(std::move(std::get<asio::ip::tcp::socket>(sock)));
    auto v = co_await vless_connect(vless, std::move(tcp), std::move(p));
    if (auto* f = std::get_if<TransportFailure>(&v)) co_return *f;
    stream = std::move(std::get<std::unique_ptr<io::ByteStream>>(v));
  }
  try {
    co_return h2::ClientConnection::start(std::move(stream));
  } catch (const std::exception& e) {
    co_return TransportFailure{std::string("http2 handshake: ") + e.what(), FailureKind::other};
  }
}
}  // namespace

Opener make_default_opener(const TransportSettings& settings, VlessHandshake vless) {
  return [settings, vless](const ConnectAddress& a) { return open_default(a, settings, vless); };
}

}  // namespace tavo::transport
