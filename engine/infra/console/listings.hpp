// The "conn", "slow" and "proxy" listings, the carrier-pool lines of the memory report,
// the mesh status lines and the mesh state notification.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "engine/infra/console/engine.hpp"
#include "engine/infra/console/tokens.hpp"

namespace corvel::infra::console {

struct ConnPredicate {
  enum class Kind { Protocol, Ip, Socket } kind;
  std::uint8_t protocol = 0;  // 0 TCP, 1 UDP
  asio::ip::address ip;
  SocketAddr socket;
  bool matches(const registry::TrackedFlow& f) const;
};

std::optional<ConnPredicate> parse_conn_filter(std::string_view word);
void list_connections(TokenReader& args, CommandOutput& out);
void list_slow_connections(CommandOutput& out);
void format_connections(const std::vector<ConnPredicate>& predicates, CommandOutput& out);
// The first line of "conn" and "slow": every tracked flow, and those the filters kept.
std::string connection_listing_header(std::size_t total, std::size_t matched);
std::string format_connection(const registry::TrackedFlow& f);

void list_proxy_connections(TokenReader& args, CommandOutput& out);
std::string proxy_listing_header(std::size_t count);
std::string format_proxy_stream(const registry::TunnelRow& row);
std::string carrier_kind_name(std::uint8_t kind);

void format_carrier_pool(ConsoleEngine& engine, CommandOutput& out);
void format_mesh_status(const MeshStatus& status, CommandOutput& out);

using NotifyFn = std::function<void(std::string_view kind, std::string_view text)>;
// Sends {"state":N,"mesh_ip":N,"message":""} with kind "mesh" when the state changed.
class MeshStateNotifier {
 public:
  void notify_mesh_state(MeshState state, std::uint32_t mesh_ip, const NotifyFn& notify);

 private:
  std::atomic<std::uint8_t> last_{0};
};

}  // namespace corvel::infra::console
