// A byte stream of a connection that must only be touched on its strand (a
// yamux stream, a QUIC lane stream): every operation runs there and the
// stream is released there, so callers may use it from any executor. A caller
// already on that strand (a relay task spawned there) calls the stream
// directly, without the two trips through the scheduler of a hop.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "lib/io/byte_stream.hpp"

namespace corvel::proxy {

template <class S>
class StrandStream final : public tavo::io::ByteStream {
 public:
  StrandStream(std::unique_ptr<S> s, asio::any_io_executor strand) : s_(std::move(s)), strand_(std::move(strand)) {}
  ~StrandStream() override {
    asio::post(strand_, [s = std::move(s_)]() mutable { s.reset(); });
  }
  asio::any_io_executor get_executor() override { return strand_; }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    if (on_strand()) co_return co_await s_->read_some(buf);
    co_return co_await asio::co_spawn(strand_, do_read(s_, buf), asio::use_awaitable);
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override {
    if (on_strand()) {
      co_await s_->write_all(buf);
      co_return;
    }
    co_await asio::co_spawn(strand_, do_write(s_, buf), asio::use_awaitable);
  }
  asio::awaitable<void> shutdown_write() override {
    co_await asio::co_spawn(strand_, do_shutdown(s_), asio::use_awaitable);
  }
  void close() noexcept override {
    asio::post(strand_, [s = s_] { s->close(); });
  }

 private:
  bool on_strand() const {
    const auto* strand = strand_.target<asio::strand<asio::any_io_executor>>();
    return strand && strand->running_in_this_thread();
  }
  static asio::awaitable<std::size_t> do_read(std::shared_ptr<S> s, std::span<std::uint8_t> buf) {
    co_return co_await s->read_some(buf);
  }
  static asio::awaitable<void> do_write(std::shared_ptr<S> s, std::span<const std::uint8_t> buf) {
    co_await s->write_all(buf);
  }
  static asio::awaitable<void> do_shutdown(std::shared_ptr<S> s) { co_await s->shutdown_write(); }

  std::shared_ptr<S> s_;
  asio::any_io_executor strand_;
};

}  // namespace corvel::proxy
