// QUIC over ngtcp2 with the GnuTLS crypto backend, driven by asio.
//
// One Endpoint sits on one datagram socket (real UDP, or a caller's socket
// that demultiplexes other traffic and hands QUIC packets to on_packet()).
// An endpoint can connect (client role) and, once given a server
// configuration, accept. Connections carry bidirectional streams (as byte
// streams) and unreliable datagrams (RFC 9221).
//
// Threading: everything of one endpoint runs on the endpoint's executor; call
// its functions from coroutines or handlers on that executor (a strand when
// the io_context has several threads).
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/io/byte_stream.hpp"

namespace tavo::quic {

using Udp = asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;
using Fingerprint = std::array<std::uint8_t, 32>;

// --- identities and certificate checks ------------------------------------

struct Identity {
  Bytes cert_der;  // one certificate
  Bytes key_der;   // PKCS#8 private key
  Fingerprint fingerprint{};
};

enum class IdentityError { None, KeyGeneration, Certificate, Encoding };
const char* identity_error_text(IdentityError e);

// A fresh ECDSA P-256 key and a self-signed certificate whose only subject
// alternative name is dns_name.
IdentityError make_self_signed(const std::string& dns_name, Identity& out);
// SHA-256 over the certificate's DER bytes.
Fingerprint certificate_fingerprint(std::span<const std::uint8_t> cert_der);

// How the peer's certificate is judged. Exactly one of the two is used:
// a pinned fingerprint (nothing else of the certificate is looked at), or a
// verifier (for example the shared certificate verifier with its roots).
struct PeerCheck {
  std::optional<Fingerprint> pinned;
  // Chain DER, leaf first, and the expected server name; true accepts.
  std::function<bool(const std::vector<Bytes>& chain, const std::string& server_name)> verifier;
};

// --- configuration --------------------------------------------------------

struct TransportConfig {
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keepalive{0};  // 0: none
  std::uint64_t stream_receive_window = 1024 * 1024;
  std::uint64_t connection_receive_window = 16 * 1024 * 1024;
  std::uint64_t max_streams_bidi = 100;
  std::uint64_t max_streams_uni = 100;
  bool datagrams = true;
  std::size_t datagram_receive_buffer = 1250000;  // bytes held for receive_datagram()
  std::size_t datagram_send_buffer = 1048576;     // bytes queued by send_datagram()
  std::chrono::milliseconds initial_rtt{333};
  std::size_t max_udp_payload = 1472;       // largest UDP payload this side accepts
  std::size_t mtu_discovery_limit = 1452;   // largest UDP payload path MTU discovery tries
  std::size_t stream_send_buffer = 1024 * 1024;  // per stream, unacknowledged included
};

// Direct peer-to-peer connections: keep-alive 5 s, idle 15 s, 100 streams
// each way, 1,250,000 bytes per stream, no connection limit (2^62 - 1),
// initial RTT 333 ms, UDP payloads up to 1472 bytes (discovery up to 1452),
// datagram buffers 1,250,000 in and 1,048,576 out.
TransportConfig peer_transport();
// Lanes to a node: keep-alive 5 s, idle 15 s, 1 MiB per stream, the given
// connection window (capped at 2^62 - 1), 512 KiB of received datagrams.
TransportConfig lane_transport(std::uint64_t connection_window);

struct ClientConfig {
  std::string server_name;
  std::vector<std::string> alpn;  // at least one; the server must pick one
  PeerCheck peer;
  std::optional<Identity> identity;  // client certificate
  TransportConfig transport;
};

struct ServerConfig {
  std::vector<std::string> alpn;
  Identity identity;
  // Set: the client must present a certificate and pass this check.
  std::optional<PeerCheck> client_check;
  TransportConfig transport;
};

// --- errors ---------------------------------------------------------------

enum class QuicError {
  None,
  Config,          // TLS or transport configuration rejected
  Connecting,      // the connection could not start
  Handshake,       // TLS failure (certificate, ALPN, version)
  Closed,          // closed locally
  PeerClosed,      // the peer closed the connection
  IdleTimeout,
  Transport,       // QUIC protocol failure
  StreamLimit,     // no stream credit and the wait was abandoned
  StreamReset,
  DatagramTooLarge,
  DatagramsUnsupported,
  QueueFull,
};
const char* quic_error_text(QuicError e);
const std::error_category& quic_category();
std::error_code make_error_code(QuicError e);

class Endpoint;
class Connection;

// A datagram socket for an endpoint. The receive side is push: whoever reads
// the socket calls Endpoint::on_packet() for each QUIC datagram.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  virtual void send_to(std::span<const std::uint8_t> bytes, const Udp& to) = 0;
  // Datagrams of `segment` bytes laid end to end (the last may be shorter),
  // sent in order. By default one send_to() each.
  virtual void send_segments(std::span<const std::uint8_t> bytes, std::size_t segment, const Udp& to);
  virtual Udp local_endpoint() const = 0;
};

// A plain UDP socket; start_receiving() feeds every datagram to the endpoint.
// Runs of datagrams go out in one system call (segmentation offload where
// the kernel has it, else sendmmsg); receiving drains what is queued on each
// wake-up, coalesced datagrams (receive offload) split again, and the
// endpoint's connections answer once per wake-up.
class UdpDatagramSocket final : public DatagramSocket, public std::enable_shared_from_this<UdpDatagramSocket> {
 public:
  explicit UdpDatagramSocket(asio::ip::udp::socket socket);
  void send_to(std::span<const std::uint8_t> bytes, const Udp& to) override;
  void send_segments(std::span<const std::uint8_t> bytes, std::size_t segment, const Udp& to) override;
  Udp local_endpoint() const override;
  // Called with the size of every datagram received, before the endpoint
  // sees it. Set it before start_receiving().
  void set_receive_observer(std::function<void(std::size_t)> observer) { observer_ = std::move(observer); }
  void start_receiving(std::weak_ptr<Endpoint> endpoint);
  void close();
  asio::ip::udp::socket& socket() { return socket_; }

 private:
  asio::awaitable<void> receive_loop(std::weak_ptr<Endpoint> endpoint);
  bool send_gso(std::span<const std::uint8_t> bytes, std::size_t segment, const Udp& to);
  void send_mmsg(std::span<const std::uint8_t> bytes, std::size_t segment, const Udp& to);
  asio::ip::udp::socket socket_;
  std::function<void(std::size_t)> observer_;
  bool gso_ = true;   // segmentation offload still worth trying
  bool gro_ = false;  // receive offload on
};

// --- streams --------------------------------------------------------------

class Stream final : public io::ByteStream {
 public:
  ~Stream() override;
  std::int64_t id() const { return id_; }
  asio::any_io_executor get_executor() override;
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  // Returns once the bytes are buffered for sending (not acknowledged).
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override;
  asio::awaitable<void> shutdown_write() override;  // FIN
  void close() noexcept override;                   // reset both directions

 private:
  friend class Connection;
  Stream(std::shared_ptr<Connection> c, std::int64_t id) : conn_(std::move(c)), id_(id) {}
  std::shared_ptr<Connection> conn_;
  std::int64_t id_;
};

struct OpenResult {
  std::unique_ptr<Stream> stream;
  QuicError error = QuicError::None;
};

// --- connections ----------------------------------------------------------

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  asio::any_io_executor get_executor() const { return executor_; }

  // Waits for stream credit from the peer when all streams are in use.
  asio::awaitable<OpenResult> open_bidi();
  // Next stream the peer opened; null once the connection has ended.
  asio::awaitable<std::unique_ptr<Stream>> accept_bidi();

  // Queues one datagram. Fails when datagrams are off on either side, when it
  // cannot fit a packet, or when the send buffer is full.
  QuicError send_datagram(std::span<const std::uint8_t> bytes);
  // Next datagram from the peer; nullopt once the connection has ended.
  asio::awaitable<std::optional<Bytes>> receive_datagram();
  // Largest datagram payload that fits (0 when datagrams cannot be sent).
  std::size_t max_datagram_size() const;

  // Flow-control credit kept open for the whole connection.
  void set_receive_window(std::uint64_t bytes);

  void close(std::uint64_t app_code = 0, const std::string& reason = {});
  bool closed() const { return closed_; }
  QuicError error() const { return error_; }
  std::string error_detail() const { return detail_; }
  // Waits until the connection has ended.
  asio::awaitable<void> wait_closed();

  const std::string& alpn() const { return alpn_; }
  const std::vector<Bytes>& peer_chain() const { return peer_chain_; }
  Udp remote() const { return remote_; }

  struct Impl;

 private:
  friend class Endpoint;
  friend class Stream;
  friend struct Impl;
  Connection(std::shared_ptr<Endpoint> ep, asio::any_io_executor ex);

  void notify();
  asio::awaitable<void> wait();
  void schedule_flush();
  void flush();
  void arm_timer();
  void on_packet(std::span<const std::uint8_t> pkt, const Udp& from);
  void fail(QuicError e, std::string detail, bool send_close);
  void finish_close();

  std::weak_ptr<Endpoint> endpoint_;
  asio::any_io_executor executor_;
  std::unique_ptr<Impl> impl_;
  asio::steady_timer timer_;
  asio::steady_timer wake_;
  bool flush_pending_ = false;
  bool flush_deferred_ = false;  // waits for the endpoint's burst to end
  bool closed_ = false;
  bool handshake_done_ = false;
  QuicError error_ = QuicError::None;
  std::string detail_;
  std::string alpn_;
  std::vector<Bytes> peer_chain_;
  Udp remote_;
};

struct ConnectResult {
  std::shared_ptr<Connection> connection;
  QuicError error = QuicError::None;
  std::string detail;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  static std::shared_ptr<Endpoint> create(asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket);
  ~Endpoint();

  asio::any_io_executor get_executor() const { return executor_; }
  DatagramSocket& socket() { return *socket_; }

  // Installs (or with nullopt removes) the server role; connections already
  // made keep the configuration they were made with.
  void set_server_config(std::optional<ServerConfig> config);
  bool accepts() const { return server_.has_value(); }

  // Connects and waits for the handshake. No deadline of its own.
  asio::awaitable<ConnectResult> connect(const Udp& remote, ClientConfig config);
  // Next incoming connection whose handshake completed; null after close().
  asio::awaitable<std::shared_ptr<Connection>> accept();

  // One received datagram (a QUIC packet) from `from`.
  void on_packet(std::span<const std::uint8_t> pkt, const Udp& from);

  // While a burst is open, connections that received packets answer (send
  // acknowledgements and data) once, when the burst ends, not after each
  // packet. Bursts do not nest.
  class Burst {
   public:
    explicit Burst(Endpoint& ep) : ep_(ep) { ep_.in_burst_ = true; }
    ~Burst() { ep_.end_burst(); }
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

   private:
    Endpoint& ep_;
  };

  // Closes every connection and stops accepting.
  void close();

 private:
  friend class Connection;
  friend struct Connection::Impl;
  Endpoint(asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket);
  void register_cid(const Bytes& cid, const std::shared_ptr<Connection>& c);
  void unregister(Connection* c);
  void incoming_ready(std::shared_ptr<Connection> c);
  void end_burst();

  asio::any_io_executor executor_;
  std::shared_ptr<DatagramSocket> socket_;
  std::optional<ServerConfig> server_;
  // Ordered by the id's bytes; looked up by a view of a packet's bytes, so a
  // packet costs no copy of its destination id.
  struct CidLess {
    using is_transparent = void;
    bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  std::map<Bytes, std::weak_ptr<Connection>, CidLess> by_cid_;
  std::vector<std::shared_ptr<Connection>> live_;  // keeps connections alive until they end
  std::deque<std::shared_ptr<Connection>> incoming_;
  asio::steady_timer wake_;
  bool closed_ = false;
  bool in_burst_ = false;
  std::vector<std::shared_ptr<Connection>> deferred_;  // to flush when the burst ends
};

}  // namespace tavo::quic
