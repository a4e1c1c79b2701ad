// Duplex byte stream used from coroutines: plain TCP, a REALITY/VLESS
// connection, a yamux stream. Same shape as the HTTP/2 layer's stream, with a
// write-side shutdown for relays.
//   read_some: 0 at a clean end of stream; throws std::system_error on failure.
//   write_all: writes every byte or throws.
//   shutdown_write: half-close (FIN); reads keep working.
//   close: both directions, pending operations fail; safe to call twice.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavo::io {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::any_io_executor get_executor() = 0;
  virtual asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) = 0;
  virtual asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) = 0;
  virtual asio::awaitable<void> shutdown_write() = 0;
  virtual void close() noexcept = 0;
};

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  asio::any_io_executor get_executor() override { return sock_.get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    std::error_code ec;
    std::size_t n = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw std::system_error(ec);
    co_return n;
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override {
    co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()), asio::use_awaitable);
  }
  asio::awaitable<void> shutdown_write() override {
    std::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) throw std::system_error(ec);
    co_return;
  }
  void close() noexcept override {
    std::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  asio::ip::tcp::socket& socket() { return sock_; }

 private:
  asio::ip::tcp::socket sock_;
};

}  // namespace tavo::io
