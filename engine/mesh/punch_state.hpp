// The punch manager's shared state, which the driver, the data plane, the
// status report and the console reach into: the node's own mesh address, the
// direct peer paths and their peer tasks, the latest punch credential, and the
// operator's two overrides for the next punch attempt (punch servers in place
// of the credential's, and injected server-reflexive addresses). Every item has
// its own lock, held only for the single operation; nothing waits under one.
// Also the two helpers of a punch attempt: the physical IPv4 address the punch
// socket binds and the punch credential's keys.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/mesh/control.hpp"
#include "engine/mesh/frame.hpp"
#include "engine/rules/mesh_route.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/channel.hpp"
#include "lib/io/byte_stream.hpp"

namespace corvel::mesh {

// An established direct peer-to-peer connection.
class DirectPath : public rules::DirectPeerConnection {
 public:
  bool is_open() const override = 0;
  // Closes the connection with an application error code and reason.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // A new stream to the peer; null once the connection has ended.
  virtual asio::awaitable<std::unique_ptr<tavo::io::ByteStream>> open_stream() { co_return nullptr; }
};

// The peer's signals toward its punch attempt (16 places).
using SignalQueue = tavo::async::Channel<SignalPayload>;

// One entry of the attempt table: the attempt's stop token and the sending
// end of its signal queue. An attempt keeps its entry through its cool-down,
// unless a revocation empties the table first.
struct PunchAttempt {
  std::uint64_t id = 0;
  tavo::async::CancelToken token;
  std::shared_ptr<SignalQueue> signals;
};

inline constexpr std::string_view kRevokedReason = "mesh revoked";

class PunchState {
 public:
  void set_own_address(std::uint32_t ip);
  std::uint32_t own_address() const;

  // A connection stored for the same peer is released.
  void register_direct_path(std::uint32_t peer, std::shared_ptr<DirectPath> path);
  // With `only`, the entry goes only while it is still that connection (an attempt
  // that ended after a revocation leaves its successor's path alone).
  void remove_direct_path(std::uint32_t peer, const DirectPath* only = nullptr);
  std::shared_ptr<DirectPath> direct_path(std::uint32_t peer) const;
  // (peer, open) of every stored path, by peer.
  std::vector<std::pair<std::uint32_t, bool>> direct_paths() const;

  // Stores the peer's attempt unless it has one already (false then).
  bool insert_attempt(std::uint32_t peer, PunchAttempt attempt);
  std::optional<PunchAttempt> attempt(std::uint32_t peer) const;
  // Removes the peer's attempt when it is still the one with this id.
  void remove_attempt(std::uint32_t peer, std::uint64_t id);
  // True when the table holds another attempt than `id` for the peer.
  bool attempt_replaced(std::uint32_t peer, std::uint64_t id) const;
  std::size_t attempts() const;

  // A present value replaces the stored one; none keeps it.
  void store_punch_info(std::optional<PunchInfo> info);
  std::optional<PunchInfo> punch_info() const;

  void add_injected_srflx(asio::ip::udp::endpoint address);
  void clear_injected_srflx();
  // An empty list removes the override.
  void set_punch_server_override(std::vector<asio::ip::udp::endpoint> servers);
  struct Overrides {
    std::optional<std::vector<asio::ip::udp::endpoint>> servers;
    std::vector<asio::ip::udp::endpoint> srflx;
  };
  Overrides punch_overrides() const;

  // Takes every punch attempt out of the table and stops it, then closes every
  // direct path (code 0, "mesh revoked"); new attempts may start at once.
  void revoke_direct_paths();

 private:
  mutable std::mutex own_mu_;
  std::uint32_t own_ = 0;
  mutable std::mutex paths_mu_;
  std::map<std::uint32_t, std::shared_ptr<DirectPath>> paths_;
  mutable std::mutex tasks_mu_;
  std::map<std::uint32_t, PunchAttempt> attempts_;
  mutable std::mutex info_mu_;
  std::optional<PunchInfo> info_;
  mutable std::mutex override_mu_;
  std::optional<std::vector<asio::ip::udp::endpoint>> servers_;
  mutable std::mutex srflx_mu_;
  std::vector<asio::ip::udp::endpoint> srflx_;
};

// The local address when it is IPv4, not 0.0.0.0 and not in 127.0.0.0/8.
std::optional<asio::ip::address_v4> physical_ipv4(std::optional<asio::ip::address> local);

// Standard base64, the text cut at its first '='; nothing for a character
// outside the alphabet or a length that leaves one character over.
std::optional<Bytes> decode_base64(std::string_view text);
struct PunchKeys {
  Bytes credential;
  Bytes reply_key;
};
std::optional<PunchKeys> decode_punch_keys(const PunchInfo& info);

}  // namespace corvel::mesh
