// The local SOCKS5 proxy ("fproxy"): listeners on [::]:port (IPv6 only) and
// 0.0.0.0:port, a 10-second handshake per client, CONNECT handed to the TCP
// flows, UDP ASSOCIATE relayed through the UDP flows, port 53 answered by
// the engine's DNS pipeline.
//
// Serving the local network is the point of it, but never beyond: clients
// whose address is not loopback, private (RFC 1918, ULA) or link-local are
// closed at accept; with credentials configured only username/password is
// taken, checked in constant time; every client gets REP 0x02 for a target
// on this machine (loopback, unspecified, the addresses of its interfaces),
// which the engine, running as root, would otherwise reach on its behalf.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/dataplane/flows.hpp"
#include "engine/dataplane/socks5/protocol.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/sync.hpp"

namespace corvel::dataplane::socks5 {

struct Options {
  std::optional<Credentials> credentials;
  std::chrono::milliseconds handshake_timeout{10000};
};

bool client_allowed(const asio::ip::address& client);

// Failed logins per client address. Up to `kFreeFailures` failures in a row cost nothing;
// after that the address waits before its next attempt, 1 s after the first further
// failure and twice as long after each one more, up to 60 s. A successful login forgets
// the address. An IPv6 client counts by its /64 network, whose addresses it may take at
// will. At most `kMaxTracked` addresses are remembered (the least recent go first).
class LoginThrottle {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr unsigned kFreeFailures = 5;
  static constexpr std::size_t kMaxTracked = 4096;
  bool may_try(const asio::ip::address& client, time_point now);
  void failed(const asio::ip::address& client, time_point now);
  void succeeded(const asio::ip::address& client);

 private:
  static asio::ip::address key(const asio::ip::address& client);
  struct Entry {
    unsigned failures = 0;
    time_point until{};
    time_point last{};
  };
  std::mutex mu_;
  std::map<asio::ip::address, Entry> entries_;
};

class Server {
 public:
  Server(asio::any_io_executor ex, std::shared_ptr<DataplaneContext> ctx,
         tavo::async::CancelToken engine_stop, Options options = {});
  ~Server();
  // (IPv4 listener up, IPv6 listener up), or the IPv4 bind's error text.
  asio::awaitable<std::variant<std::pair<bool, bool>, std::string>> start(std::uint16_t port);
  asio::awaitable<void> stop();
  asio::awaitable<std::optional<std::pair<bool, bool>>> status();

 private:
  struct Listener;
  asio::any_io_executor ex_;
  std::shared_ptr<DataplaneContext> ctx_;
  tavo::async::CancelToken engine_stop_;
  std::shared_ptr<const Options> options_;
  std::shared_ptr<LoginThrottle> throttle_ = std::make_shared<LoginThrottle>();
  tavo::async::AsyncMutex slot_mu_;
  std::shared_ptr<Listener> slot_;
  asio::awaitable<void> stop_listener(std::shared_ptr<Listener> l);
};

// Resolves a name through the engine's DNS pipeline (A first, then AAAA).
asio::awaitable<std::variant<SocketAddr, std::string>> fproxy_resolve(
    const std::shared_ptr<DataplaneContext>& ctx, const SocksAddr& target);

}  // namespace corvel::dataplane::socks5
