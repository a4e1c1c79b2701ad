// asio adapter of the metered stream: a non-blocking TCP socket under the poll-shaped
// core, coroutine read/write/flush that wait for socket readiness or the budget waker,
// and the carrier's stream as the system's byte stream (`MeteredByteStream`).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/infra/registry/metered_stream.hpp"
#include "lib/io/byte_stream.hpp"

namespace corvel::infra::registry {

// Gives the metered stream a socket it can poll: each try call returns at once with a count, an
// error or pending, and the coroutines further down do the waiting.
class AsioTcpSocket {
 public:
  explicit AsioTcpSocket(asio::ip::tcp::socket s) : sock_(std::move(s)) {
    std::error_code ec;
    // Without this mode write_some and read_some would block the executor's thread instead of
    // reporting would_block.
    sock_.non_blocking(true, ec);
  }
  IoResult try_write(std::span<const std::span<const std::uint8_t>> slices) {
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(slices.size());
    for (auto& s : slices) bufs.emplace_back(s.data(), s.size());
    std::error_code ec;
    std::size_t n = sock_.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return IoResult::pending();
    if (ec) return IoResult::error(ec);
    return IoResult::ready(n);
  }
  IoResult try_read(std::span<std::uint8_t> dst) {
    std::error_code ec;
    std::size_t n = sock_.read_some(asio::buffer(dst.data(), dst.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return IoResult::pending();
    // An orderly close by the peer is a result and not an error: it reads as 0 bytes.
    if (ec == asio::error::eof) return IoResult::ready(0);
    if (ec) return IoResult::error(ec);
    return IoResult::ready(n);
  }
  std::error_code shutdown_send() {
    std::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return ec;
  }
  asio::ip::tcp::socket& native() { return sock_; }

 private:
  asio::ip::tcp::socket sock_;
};

using AsioMeteredStream = MeteredStream<AsioTcpSocket>;

namespace detail {
// The wait ends when the timer is cancelled, which asio reports as an error; redirecting it into
// ec keeps a normal wake-up from being thrown. Taking the shared pointer by value keeps the timer
// alive during the wait.
inline asio::awaitable<void> wait_budget(AsioMeteredStream& s, std::shared_ptr<asio::steady_timer> timer) {
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}
}  // namespace detail

inline asio::awaitable<std::size_t> async_read_some(AsioMeteredStream& s, std::span<std::uint8_t> dst) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // The expiry is never reached, so only the waker's cancel ends the wait. The waker holds a
    // weak pointer, so one that fires after this pass finds no timer and does nothing.
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    std::weak_ptr<asio::steady_timer> weak = timer;
    IoResult r = s.read(dst, [ex, weak] {
      // Posting matters when the waker fires before the wait has begun. On an executor that runs
      // one handler at a time, the cancel then runs only after this coroutine has suspended on the
      // timer; a direct cancel would find nothing to cancel, and the wake-up would be lost.
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    if (r.state == IoState::Ready) co_return r.n;
    if (r.state == IoState::Error) throw std::system_error(r.ec);
    if (r.state == IoState::PendingBudget) {
      co_await detail::wait_budget(s, timer);
    } else {
      co_await s.socket().native().async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
    }
  }
}

inline asio::awaitable<void> async_flush(AsioMeteredStream& s) {
  for (;;) {
    IoResult r = s.flush();
    if (r.state == IoState::Ready) co_return;
    if (r.state == IoState::Error) throw std::system_error(r.ec);
    co_await s.socket().native().async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
  }
}

// May take fewer bytes than given, and does not flush. The same span is offered again after each
// wait, so the caller must keep its memory valid until the coroutine finishes.
inline asio::awaitable<std::size_t> async_write_some(AsioMeteredStream& s,
                                                     std::span<const std::uint8_t> bytes) {
  for (;;) {
    IoResult r = s.write(bytes);
    if (r.state == IoState::Ready) co_return r.n;
    if (r.state == IoState::Error) throw std::system_error(r.ec);
    co_await s.socket().native().async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
  }
}

// The metered carrier stream as a byte stream: write_all buffers through the metered
// writer and flushes before it returns; dropping it untracks the tunnel before the
// socket closes.
class MeteredByteStream final : public tavo::io::ByteStream {
 public:
  explicit MeteredByteStream(std::unique_ptr<AsioMeteredStream> s) : s_(std::move(s)) {}
  AsioMeteredStream& metered() { return *s_; }
  asio::any_io_executor get_executor() override { return s_->socket().native().get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    return async_read_some(*s_, buf);
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override {
    while (!buf.empty()) {
      std::size_t n = co_await async_write_some(*s_, buf);
      // Zero progress on a non-empty buffer would otherwise repeat this loop for ever.
      if (n == 0) throw std::system_error(write_zero_error());
      buf = buf.subspan(n);
    }
    // Also reached with an empty buffer, so an empty write still flushes what was buffered
    // earlier.
    co_await async_flush(*s_);
  }
  asio::awaitable<void> shutdown_write() override {
    for (;;) {
      IoResult r = s_->shutdown();
      if (r.state == IoState::Ready) co_return;
      if (r.state == IoState::Error) throw std::system_error(r.ec);
      co_await s_->socket().native().async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
    }
  }
  // Closes the socket directly, without flushing buffered bytes; shutdown_write has to come first
  // for an orderly end. Errors are dropped, since this must not throw.
  void close() noexcept override {
    std::error_code ec;
    s_->socket().native().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    s_->socket().native().close(ec);
  }

 private:
  std::unique_ptr<AsioMeteredStream> s_;
};

// Wraps a carrier's connected TCP stream: records its addresses and descriptor in the
// tunnel entry, starts the tunnel's sampler, and returns the wrapper (dropping it untracks
// the tunnel before the socket closes).
inline std::unique_ptr<MeteredByteStream> register_stream_details(std::uint64_t id,
                                                                  asio::ip::tcp::socket socket) {
  std::error_code ec;
  std::optional<SocketAddr> local, peer;
  auto l = socket.local_endpoint(ec);
  if (!ec) local = l;
  auto p = socket.remote_endpoint(ec);
  if (!ec) peer = p;
  // Executor, descriptor and addresses are all read before the socket is moved into the stream,
  // which leaves this one empty. An address that cannot be read stays unset, and a closed socket
  // is noted as -1.
  auto ex = socket.get_executor();
  int fd = socket.is_open() ? socket.native_handle() : -1;
  auto flag = note_stream_details(id, local, peer, fd);
  auto stream = std::make_unique<MeteredByteStream>(
      std::make_unique<AsioMeteredStream>(AsioTcpSocket(std::move(socket)), id, std::move(flag)));
  // Comes last because the sampler needs the meter of the finished stream.
  spawn_tunnel_sampler(ex, TunnelSampler{id, stream->metered().meter()});
  return stream;
}

}  // namespace corvel::infra::registry
