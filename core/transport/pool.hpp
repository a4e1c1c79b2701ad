// Pooled HTTP/2 connections to the service: at most two per address, shared
// by concurrent requests, discarded when closed, bad or idle for too long.
#pragma once

#include "core/transport/connect.hpp"
#include "core/transport/types.hpp"
#include "lib/h2/client.hpp"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tavo::transport {

struct PooledConnection {
  std::shared_ptr<h2::ClientConnection> sender;
  std::mutex last_used_m;
  std::chrono::system_clock::time_point last_used;
  std::atomic<bool> bad{false};
  bool is_open() const { return sender && sender->is_open(); }
  void touch() {
    std::lock_guard l(last_used_m);
    last_used = std::chrono::system_clock::now();
  }
};

struct DiscardInfo {
  std::int64_t idle_ms = 0;
  bool is_open = false;
  bool bad = false;
};
using DiscardCallback = std::function<void(const DiscardInfo&)>;

// Opens one connection (TCP, TLS or VLESS/REALITY, HTTP/2 handshake).
using Opener = std::function<asio::awaitable<Result<std::shared_ptr<h2::ClientConnection>>>(
    const ConnectAddress&)>;

struct PoolEntry;

struct AcquireOk {
  std::shared_ptr<PooledConnection> connection;
  std::uint64_t wait_connection_ms = 0;
  std::uint64_t connect_establish_ms = 0;
  bool reused = false;
};

class ConnectionPool {
 public:
  static constexpr std::size_t kLimit = 2;
  static constexpr auto kIdleLimit = std::chrono::seconds(60);

  // Picks a usable pooled connection or opens one under `connect_timeout`.
  asio::awaitable<Result<AcquireOk>> acquire(const ConnectAddress& addr, Millis connect_timeout,
                                             const Opener& opener, const DiscardCallback& discard);
  // Removes this connection from its address's list.
  void evict(const ConnectAddress& addr, const std::shared_ptr<PooledConnection>& conn);
  // Empties the pool; returns the number of connections removed.
  std::size_t clear();
  // Number of pooled connections for an address (tests and diagnostics).
  std::size_t pooled(const ConnectAddress& addr);

 private:
  std::mutex m_;
  std::map<ConnectAddress, std::shared_ptr<PoolEntry>> entries_;
};

// The usual opener: connect_tcp, then TLS ("h2") or the VLESS/REALITY step,
// then the HTTP/2 client.
Opener make_default_opener(const TransportSettings& settings, VlessHandshake vless);

}  // namespace tavo::transport
