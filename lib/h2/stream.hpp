// Byte streams that HTTP/2 connections run over: plain TCP, TLS, or any other
// duplex stream (a tunnelled stream, a multiplexed sub-stream) that implements
// ByteStream.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tavo::h2 {

// Completion token that yields (error_code, results...) instead of throwing.
inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// A duplex byte stream used from coroutines.
// read_some returns 0 at a clean end of stream and throws std::system_error
// on failure; write_all writes every byte or throws.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::any_io_executor get_executor() = 0;
  virtual asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) = 0;
  virtual asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) = 0;
  // Closes both directions; pending reads and writes fail. Safe to call twice.
  virtual void close() noexcept = 0;
  // Ends the sending direction; reads go on. Streams without a half-close
  // close both directions.
  virtual asio::awaitable<void> shutdown() {
    close();
    co_return;
  }
};

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  asio::any_io_executor get_executor() override { return sock_.get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override;
  void close() noexcept override;
  asio::awaitable<void> shutdown() override {
    std::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return;
  }
  asio::ip::tcp::socket& socket() { return sock_; }

 private:
  asio::ip::tcp::socket sock_;
};

class TlsStream final : public ByteStream {
 public:
  using Inner = asio::ssl::stream<asio::ip::tcp::socket>;
  explicit TlsStream(Inner s) : s_(std::move(s)) {}
  asio::any_io_executor get_executor() override { return s_.get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override;
  void close() noexcept override;
  Inner& inner() { return s_; }
  // The protocol the peer chose by ALPN, empty when none.
  std::string alpn() const;

 private:
  Inner s_;
};

}  // namespace tavo::h2
