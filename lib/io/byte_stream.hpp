// The one duplex byte stream of the system, used from coroutines: plain TCP,
// TLS, REALITY/VLESS connections, HTTP/2 and yamux sub-streams, QUIC streams,
// the netstack's TCP streams and the engine's metered carrier streams all
// implement it, so every protocol layer runs over any of them.
//   read_some: bytes read, 0 at a clean end of stream; throws std::system_error
//              on failure.
//   write_all: writes every byte or throws.
//   shutdown_write: half-close (FIN); reads keep working. Streams that cannot
//              half-close end the write side as best they can.
//   close: both directions, pending operations fail; safe to call twice.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavo::io {

// Completion token that yields (error_code, results...) instead of throwing.
inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::any_io_executor get_executor() = 0;
  virtual asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) = 0;
  virtual asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) = 0;
  virtual asio::awaitable<void> shutdown_write() = 0;
  virtual void close() noexcept = 0;
};

// A read that finds data and a write that finds room finish at once, without a trip
// through the scheduler (which queued the completion for any idle worker to resume the
// task on, waking one); up to kAtOnceInARow of them in a row per direction, then one goes
// through the scheduler so the tasks queued behind this one get their turn.
class TcpStream final : public ByteStream {
 public:
  static constexpr int kAtOnceInARow = 16;
  // The socket's own non-blocking mode is switched on; the stream's operations wait for
  // readiness themselves.
  explicit TcpStream(asio::ip::tcp::socket sock);
  asio::any_io_executor get_executor() override { return sock_.get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override;
  asio::awaitable<void> shutdown_write() override;
  void close() noexcept override;
  asio::ip::tcp::socket& socket() { return sock_; }

 private:
  asio::ip::tcp::socket sock_;
  // Operations finished at once in a row, per direction (each direction has one task).
  int reads_at_once_ = 0;
  int writes_at_once_ = 0;
};

// TLS over TCP (OpenSSL). shutdown_write ends the TCP write side without a
// close_notify, which TLS peers see as a truncated stream.
class TlsStream final : public ByteStream {
 public:
  using Inner = asio::ssl::stream<asio::ip::tcp::socket>;
  explicit TlsStream(Inner s) : s_(std::move(s)) {}
  asio::any_io_executor get_executor() override { return s_.get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override;
  asio::awaitable<void> shutdown_write() override;
  void close() noexcept override;
  Inner& inner() { return s_; }
  // The protocol the peer chose by ALPN, empty when none.
  std::string alpn() const;

 private:
  Inner s_;
};

}  // namespace tavo::io
