/*
 * Builds one flow context and hands it, with a common stop token, to the netstack shards and the
 * SOCKS5 server, to which the packet and proxy calls are then forwarded. The constructor fills the
 * context and installs its route handles before it starts what depends on them. stop() signals the
 * shards, the proxy, both session tables and the current routing state; drain() then waits for the
 * UDP tasks to end.
 */
#include "engine/dataplane/dataplane.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <stdexcept>

namespace corvel::dataplane {

EngineDataplane::EngineDataplane(DataplaneOptions options) {
  // Checked before anything is built, because the lines below write through this pointer.
  if (!options.engine) throw std::invalid_argument("dataplane: no engine context");
  ctx_ = std::make_shared<DataplaneContext>(std::move(options.this_machine), std::move(options.dns));
  ctx_->executor = options.executor;
  ctx_->engine = options.engine;
  ctx_->engine->handles = std::make_shared<DataplaneRouteHandles>(options.executor);
  // The two session tables this dataplane holds itself age their sessions like those of
  // the routing states' contexts; the mesh table's reporter ends with its close-all signal.
  asio::co_spawn(strand_over(options.executor),
                 report_udp_session_traffic(ctx_->fallback_direct->table(), ctx_->fallback_direct->stop_signal()),
                 asio::detached);
  asio::co_spawn(strand_over(options.executor),
                 report_udp_session_traffic(ctx_->mesh_table, ctx_->mesh_table->close_all_signal()),
                 asio::detached);
  shards_ = std::make_unique<Shards>(options.executor, ctx_, std::move(options.deliver_packets), stop_,
                                     options.shard_count);
  socks5_ = std::make_unique<socks5::Server>(options.executor, ctx_, stop_, std::move(options.socks5));
}

EngineDataplane::~EngineDataplane() {
  // Repeats the shutdown even when the owner has already called stop(), so every step in there has
  // to bear a second call.
  stop();
}

void EngineDataplane::dispatch_packet(std::span<const std::uint8_t> packet) const {
  shards_->dispatch_packet(packet);
}
void EngineDataplane::check_timeouts() const {
  shards_->check_timeouts();
}

void EngineDataplane::stop() {
  stop_.cancel();
  ctx_->fallback_direct->stop();
  ctx_->mesh_table->close_all();
  // One load serves both the null test and the call, so a routing state swapped in meanwhile
  // cannot come between them. Without a current state there is nothing to retire.
  if (auto state = ctx_->engine->routing_state.load()) ctx_->engine->handles->retire_routing_state(*state);
}

asio::awaitable<std::size_t> EngineDataplane::drain(std::chrono::milliseconds bound) const {
  return ctx_->udp_tasks.drained(bound);
}

asio::awaitable<std::variant<std::pair<bool, bool>, std::string>> EngineDataplane::fproxy_start(
    std::uint16_t port) {
  return socks5_->start(port);
}
asio::awaitable<void> EngineDataplane::fproxy_stop() {
  return socks5_->stop();
}
asio::awaitable<std::optional<std::pair<bool, bool>>> EngineDataplane::fproxy_status() {
  return socks5_->status();
}

}  // namespace corvel::dataplane
