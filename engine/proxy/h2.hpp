// HTTP/2 carriers to a node: the connector a client keeps (TLS configuration,
// server name, carrier pool), the carrier itself (TCP, TLS, HTTP/2 with its
// driver task), the request streams opened on carriers, and the byte-stream
// adapter over an opened stream.
//
// Node TLS is verified: the chain must lead to a built-in root or to one of
// the extra anchors of the engine's settings, for the node's IP address; a
// leaf whose SHA-256 is pinned in the settings is accepted as it is. Nothing
// (no request, no authorization header) is sent before that check passed.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/proxy/client.hpp"
#include "engine/proxy/errors.hpp"
#include "engine/proxy/pool.hpp"
#include "lib/h2/client.hpp"

namespace corvel::proxy {

struct H2Node {
  Endpoint address;
  std::string server_name;  // the node's IP address as text
  std::string host_label;
  std::shared_ptr<asio::ssl::context> tls;
};

struct H2Transport {
  Endpoint address;
  std::string authorization;
  std::string authority;  // "127.0.0.1:8443", "[::1]:8443"
  std::shared_ptr<const H2Node> node;
  std::shared_ptr<CarrierPool> pool;
};

// The connector of one H2 client, or the TLS set-up failure.
std::variant<std::shared_ptr<H2Transport>, std::string> build_h2_connector(std::string authorization,
                                                                           Endpoint address,
                                                                           std::string host_label,
                                                                           asio::any_io_executor runtime);
// The carriers' TLS client configuration (built once per settings value).
std::variant<std::shared_ptr<asio::ssl::context>, std::string> node_tls_context();

// Round trip and adaptive receive window of one carrier.
struct CarrierState {
  std::atomic<std::uint64_t> rtt_us{0};
  std::atomic<std::uint64_t> created_ms{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> last_check_ms{0};
  std::atomic<std::uint32_t> window{2097152};
  std::atomic<std::uint32_t> accounted{0};
  std::atomic<bool> growing{false};  // a reader is growing the window
};

class H2Carrier final : public Carrier, public std::enable_shared_from_this<H2Carrier> {
 public:
  H2Carrier(std::shared_ptr<tavo::h2::ClientConnection> conn, std::shared_ptr<const H2Node> node,
            std::uint64_t id);
  ~H2Carrier() override;
  bool closed() const override { return dead_.load() || !conn_->is_open(); }
  std::uint64_t registry_id() const override { return id_; }
  std::uint32_t accounted_window() const override { return state_->accounted.load(); }
  tavo::h2::ClientConnection& connection() { return *conn_; }
  const std::shared_ptr<const H2Node>& node() const { return node_; }
  const std::shared_ptr<CarrierState>& state() const { return state_; }
  // Counts bytes handed to a reader and grows the connection window while the
  // carrier is filled within two round trips.
  void note_received(std::size_t n);
  void mark_dead();

 private:
  std::shared_ptr<tavo::h2::ClientConnection> conn_;
  std::shared_ptr<const H2Node> node_;
  std::uint64_t id_;
  std::shared_ptr<CarrierState> state_ = std::make_shared<CarrierState>();
  std::atomic<bool> dead_{false};
};

// The TCP connect of every connection to a node: a registry entry of the
// given kind, timing stage 0 for the host label, 3 s, the socket prepared for
// the tunnel and without Nagle delay. On failure the entry is gone.
struct NodeTcp {
  asio::ip::tcp::socket sock;
  std::uint64_t id = 0;
  std::chrono::steady_clock::time_point t0;
  std::chrono::steady_clock::duration tcp_time{};
};
struct NodeTcpFailure {
  bool timeout = false;
  std::string text;  // the I/O error's text
};
asio::awaitable<std::variant<NodeTcp, NodeTcpFailure>> connect_node_tcp(Endpoint address,
                                                                        std::string host_label,
                                                                        std::uint8_t kind);

// The settings of every carrier connection.
tavo::h2::ClientSettings carrier_settings();

// TCP and TLS within 3 s together, then the HTTP/2 preface and settings; the
// driver task runs from then on.
asio::awaitable<std::variant<std::shared_ptr<H2Carrier>, ConnectError>> new_h2_carrier(
    std::shared_ptr<const H2Node> node);

enum class BodyMode : std::uint8_t { Open, OneShot, Bodiless };

struct CarrierRequest {
  tavo::h2::Request request;
};
std::variant<tavo::h2::Request, ProxyError> build_carrier_uri(const std::string& authority,
                                                              const std::string& path,
                                                              const std::string& authorization,
                                                              const std::optional<std::string>& target);

// An opened request stream; dropping it resets the stream and frees its slot.
struct CarrierStream {
  tavo::h2::ResponseStream response;
  std::shared_ptr<H2Carrier> carrier;
  StreamSlot slot;
};

asio::awaitable<std::variant<CarrierStream, ProxyError>> send_carrier_request(
    std::shared_ptr<H2Carrier> carrier, tavo::h2::Request request, BodyMode mode, Bytes body);
// One request on the given carrier (the probe's own carrier).
asio::awaitable<std::variant<CarrierStream, ProxyError>> open_h2_stream_on(std::shared_ptr<H2Carrier> carrier,
                                                                           const H2Transport& transport,
                                                                           const std::string& path,
                                                                           std::optional<std::string> target,
                                                                           BodyMode mode, Bytes body);
// One request through the client's pool: up to 8 passes.
asio::awaitable<std::variant<CarrierStream, ProxyError>> open_via_h2(
    const H2Transport& transport, const std::string& path, std::optional<std::string> target, BodyMode mode,
    Bytes body, RequestKind kind, std::optional<std::string> spread_key);

// Reads the whole response body.
asio::awaitable<std::variant<Bytes, ProxyError>> read_body(CarrierStream& stream,
                                                           std::size_t limit = 65535 + 2);

// An opened carrier stream as a byte stream: reads hand out the DATA of the
// response, writes go out as DATA frames of at most 65,536 bytes, shutdown_write
// sends END_STREAM.
class H2ByteStream final : public tavo::io::ByteStream {
 public:
  explicit H2ByteStream(CarrierStream s, asio::any_io_executor ex) : s_(std::move(s)), ex_(std::move(ex)) {}
  ~H2ByteStream() override;
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override;
  // At most 65,536 bytes; the number taken.
  asio::awaitable<std::size_t> write_some(std::span<const std::uint8_t> buf);
  asio::awaitable<void> shutdown_write() override;
  void close() noexcept override;
  std::uint64_t received() const { return received_; }

 private:
  CarrierStream s_;
  asio::any_io_executor ex_;
  Bytes held_;
  std::size_t held_off_ = 0;
  bool ended_ = false;
  bool closed_ = false;        // both directions
  bool write_closed_ = false;  // the sending direction ended
  std::uint64_t received_ = 0;
};

}  // namespace corvel::proxy
