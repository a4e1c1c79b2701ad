// The engine's dataplane as one object: the netstack shards fed by the
// provider's packets, the flow context over the engine's routing and DNS, the
// route contexts of every routing state, and the local SOCKS5 proxy.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "engine/dataplane/flows.hpp"
#include "engine/dataplane/shards.hpp"
#include "engine/dataplane/socks5/server.hpp"
#include "lib/async/cancel.hpp"

namespace corvel::dataplane {

struct DataplaneOptions {
  // Which addresses are this machine's (the engine passes is_this_machine).
  ThisMachineCheck this_machine;
  asio::any_io_executor executor;
  PacketSink deliver_packets;
  // The engine's context, whose routing states the flows follow (required).
  std::shared_ptr<rules::EngineContext> engine;
  DnsSource dns;
  socks5::Options socks5;
  std::size_t shard_count = kShardCount;
};

class EngineDataplane {
 public:
  // Installs the dataplane's route handles in the engine context (routing
  // states built from now on carry stop signals and session tables) and
  // starts the shards.
  explicit EngineDataplane(DataplaneOptions options);
  ~EngineDataplane();
  EngineDataplane(const EngineDataplane&) = delete;
  EngineDataplane& operator=(const EngineDataplane&) = delete;

  void dispatch_packet(std::span<const std::uint8_t> packet) const;
  void check_timeouts() const;
  // Ends the listeners, the SOCKS5 proxy and every flow of the current routing state.
  void stop();
  // After stop(), before the runtime goes: resumes once every UDP flow task (datagram
  // routing, session, direct relay) has ended or `bound` passed; how many still run.
  // Their tables' close-all wakes the sessions, but that wake-up runs on the runtime: torn
  // down first, it would leave a session's frame waiting in its channels for ever.
  asio::awaitable<std::size_t> drain(std::chrono::milliseconds bound) const;

  asio::awaitable<std::variant<std::pair<bool, bool>, std::string>> fproxy_start(std::uint16_t port);
  asio::awaitable<void> fproxy_stop();
  asio::awaitable<std::optional<std::pair<bool, bool>>> fproxy_status();

  const std::shared_ptr<DataplaneContext>& context() const { return ctx_; }
  const Shards& shards() const { return *shards_; }

 private:
  tavo::async::CancelToken stop_;
  std::shared_ptr<DataplaneContext> ctx_;
  std::unique_ptr<Shards> shards_;
  std::unique_ptr<socks5::Server> socks5_;
};

}  // namespace corvel::dataplane
