/*
 * Moves bytes for coroutines over a plain TCP socket or an OpenSSL stream and maps asio's error
 * codes to one contract: the end of the stream is a read of 0, other errors are thrown. TCP reads
 * and writes first try the socket directly and fall back to an awaited operation when it is not
 * ready or the direction's run is used up. TLS operations are awaited from the start.
 */
#include "lib/io/byte_stream.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/ssl/error.hpp>

#include <system_error>

namespace tavo::io {

namespace {

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Counts one more operation of a direction finished at once; false when the direction has
// had its run and this one goes through the scheduler.
bool may_finish_at_once(int& in_a_row) {
  // With a limit of 16, calls 1 to 16 return true; the 17th resets the count and returns false.
  if (++in_a_row <= TcpStream::kAtOnceInARow) return true;
  in_a_row = 0;
  return false;
}

}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {
  std::error_code ec;
  // A failure here is dropped: non_blocking() then stays false and every operation takes the
  // awaited path.
  if (sock_.is_open()) sock_.non_blocking(true, ec);
}

asio::awaitable<std::size_t> TcpStream::read_some(std::span<std::uint8_t> buf) {
  if (sock_.is_open() && sock_.non_blocking() && may_finish_at_once(reads_at_once_)) {
    std::error_code ec;
    const std::size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return 0;
    if (!would_block(ec)) throw std::system_error(ec);
  }
  reads_at_once_ = 0;
  // A closed socket also ends up here, so asio reports the error.
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), use_nothrow);
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw std::system_error(ec);
  co_return n;
}

asio::awaitable<void> TcpStream::write_all(std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  if (sock_.is_open() && sock_.non_blocking() && may_finish_at_once(writes_at_once_)) {
    std::error_code ec;
    done = sock_.write_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec && !would_block(ec)) throw std::system_error(ec);
    if (!ec && done == buf.size()) co_return;
    // Nothing was sent when the socket would block. After a partial write, say 4 of 10 bytes, done
    // stays 4 and the awaited write sends the other 6.
    if (ec) done = 0;
  }
  writes_at_once_ = 0;
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf.data() + done, buf.size() - done), use_nothrow);
  if (ec) throw std::system_error(ec);
}

asio::awaitable<void> TcpStream::shutdown_write() {
  std::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) throw std::system_error(ec);
  co_return;
}

void TcpStream::close() noexcept {
  std::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

asio::awaitable<std::size_t> TlsStream::read_some(std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), use_nothrow);
  // A peer that ends TCP without close_notify, as shutdown_write below does, shows up as
  // stream_truncated.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
  if (ec) throw std::system_error(ec);
  co_return n;
}

asio::awaitable<void> TlsStream::write_all(std::span<const std::uint8_t> buf) {
  auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()), use_nothrow);
  if (ec) throw std::system_error(ec);
}

asio::awaitable<void> TlsStream::shutdown_write() {
  std::error_code ec;
  s_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) throw std::system_error(ec);
  co_return;
}

void TlsStream::close() noexcept {
  std::error_code ec;
  s_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  s_.lowest_layer().close(ec);
}

std::string TlsStream::alpn() const {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  // OpenSSL keeps ownership of the bytes and does not null-terminate them, hence the copy by
  // length.
  SSL_get0_alpn_selected(const_cast<Inner&>(s_).native_handle(), &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

}  // namespace tavo::io
