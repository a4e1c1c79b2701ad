// Yamux carriers to a node: one VLESS/REALITY connection to the yamux
// pseudo-host with a yamux client session on top; every proxied stream is a
// yamux stream that begins with a VLESS request naming its destination.
//
// The session lives on one strand, driven by its connection task, which
// serves stream-open requests from a bounded channel in arrival order.
// Streams handed out run every operation on that strand, so callers may use
// them from any executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "engine/proxy/client.hpp"
#include "engine/proxy/errors.hpp"
#include "engine/proxy/pool.hpp"
#include "engine/proxy/records.hpp"
#include "lib/async/channel.hpp"
#include "lib/io/byte_stream.hpp"
#include "lib/reality/vless.hpp"

namespace tavo::yamux {
class Connection;
}

namespace corvel::proxy {

inline constexpr std::uint32_t kYamuxStreams = 8;
inline constexpr std::uint64_t kYamuxMinWindow = 2097152;  // 8 streams x 256 KiB
inline constexpr std::size_t kYamuxRequestQueue = 32;
inline constexpr std::string_view kYamuxRequestClosed = "yamux session request channel is closed";
inline constexpr std::string_view kYamuxResponseClosed = "yamux session response channel is closed";

using YamuxOpenReply = std::variant<std::unique_ptr<tavo::io::ByteStream>, YamuxOpenError>;
struct YamuxOpenRequest {
  tavo::async::OneShotSender<YamuxOpenReply> reply;
};
using YamuxRequestChannel = tavo::async::Channel<YamuxOpenRequest>;

// What the connection task and the carrier handle share.
struct YamuxCarrierState {
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::string end_error;  // empty: ended without error (or still running)
  std::atomic<std::uint64_t> streams_opened{0};
};

class YamuxCarrier final : public Carrier {
 public:
  YamuxCarrier(std::shared_ptr<YamuxRequestChannel> requests, std::shared_ptr<YamuxCarrierState> state,
               std::uint64_t registry_id, asio::any_io_executor strand)
      : requests_(std::move(requests)), state_(std::move(state)), id_(registry_id), strand_(std::move(strand)) {}
  // The last handle gone: the connection task closes the session.
  ~YamuxCarrier() override { requests_->close(); }
  bool closed() const override { return state_->ended.load(); }
  std::uint64_t registry_id() const override { return id_; }
  const std::shared_ptr<YamuxRequestChannel>& requests() const { return requests_; }
  const std::shared_ptr<YamuxCarrierState>& state() const { return state_; }
  const asio::any_io_executor& strand() const { return strand_; }

 private:
  std::shared_ptr<YamuxRequestChannel> requests_;
  std::shared_ptr<YamuxCarrierState> state_;
  std::uint64_t id_;
  asio::any_io_executor strand_;
};

// The VLESS/REALITY connection to the yamux pseudo-host, port 443, and the
// client session over it (8 streams, the given connection window, which is
// at least kYamuxMinWindow); the connection task runs from then on.
asio::awaitable<std::variant<std::shared_ptr<YamuxCarrier>, VlessError>> open_yamux_carrier(
    const VlessClient& client, std::uint64_t window);

// The body of a carrier's connection task.
asio::awaitable<void> yamux_conn_pump(std::shared_ptr<tavo::yamux::Connection> connection,
                                      std::shared_ptr<YamuxRequestChannel> requests,
                                      std::shared_ptr<YamuxCarrierState> state);

// A new stream from the carrier's connection task (no time limit of its own).
asio::awaitable<YamuxOpenReply> open_yamux_stream_request(const YamuxCarrier& carrier);

struct YamuxOpened {
  std::unique_ptr<tavo::io::ByteStream> stream;
};
struct YamuxRefused {};
using YamuxStreamOutcome = std::variant<YamuxOpened, YamuxRefused, YamuxError>;
// 10 s for the answer; Retryable yields once and gives YamuxRefused.
asio::awaitable<YamuxStreamOutcome> open_yamux_stream(const YamuxCarrier& carrier);

// Writes the VLESS request for the target on the stream (10 s); reads then
// hand out what follows the node's response header.
asio::awaitable<std::variant<std::unique_ptr<tavo::io::ByteStream>, YamuxError>> vless_request_on_stream(
    std::unique_ptr<tavo::io::ByteStream> stream, const tavo::reality::UserId& user, StreamTarget target,
    tavo::reality::VlessCommand command = tavo::reality::VlessCommand::Tcp);

// A proxied yamux stream: dropping it closes the yamux stream and gives its
// slot on the carrier back.
struct YamuxProxied {
  std::unique_ptr<tavo::io::ByteStream> stream;
  std::uint64_t carrier_id = 0;
};

// One stream on the given carrier (the probe's own), with a slot of kind Dns.
asio::awaitable<std::variant<YamuxProxied, YamuxError>> open_yamux_stream_on(
    PooledCarrier carrier, const tavo::reality::UserId& user, StreamTarget target);

// One stream through the client's yamux carrier pool: up to 8 passes.
asio::awaitable<std::variant<YamuxProxied, YamuxError>> open_via_yamux(
    const VlessClient& client, CarrierPool& pool, StreamTarget target, RequestKind kind,
    std::optional<std::string> spread_key,
    tavo::reality::VlessCommand command = tavo::reality::VlessCommand::Tcp);

// The texts of the failures the opener assembles itself.
inline constexpr std::string_view kNoYamuxCarrier = "no yamux carrier available";             // 26
inline constexpr std::string_view kYamuxProbeRefused = "yamux stream refused on a full carrier";  // 38
inline constexpr std::string_view kYamuxAllRefused = "no yamux stream: all eight passes refused";  // 41

}  // namespace corvel::proxy
