// yamux over a byte stream, driven by asio coroutines. Every call on a
// Connection or its Streams must run on the connection's executor (use a
// strand when the io_context has several threads).
#pragma once

#include <asio.hpp>

#include <memory>
#include <system_error>

#include "lib/io/byte_stream.hpp"
#include "lib/yamux/session.hpp"

namespace tavo::yamux {

const std::error_category& stream_category();
std::error_code make_error_code(StreamError e);

class Connection;

class Stream final : public io::ByteStream {
 public:
  ~Stream() override;
  std::uint32_t id() const { return id_; }
  asio::any_io_executor get_executor() override;
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override;
  asio::awaitable<void> shutdown_write() override;
  // Resets the stream.
  void close() noexcept override;

 private:
  friend class Connection;
  Stream(std::shared_ptr<Connection> c, std::uint32_t id) : conn_(std::move(c)), id_(id) {}
  std::shared_ptr<Connection> conn_;
  std::uint32_t id_;
  bool closed_ = false;
};

struct OpenOutcome {
  std::unique_ptr<Stream> stream;
  OpenError error = OpenError::None;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Fails with InvalidConfig (reported by error()) when the config is unusable.
  static std::shared_ptr<Connection> create(std::unique_ptr<io::ByteStream> io, Mode mode, Config config);
  ~Connection();

  asio::any_io_executor get_executor() { return io_->get_executor(); }

  // Drives the session until it ends (peer closed, error, or close()); the
  // underlying stream is closed on return. Start it once, e.g. with co_spawn.
  asio::awaitable<void> run();

  // Opens a stream at once (the SYN goes out with the next flush).
  // StreamLimit means "full, try another connection".
  OpenOutcome open_stream();
  // Next stream the peer opened; null once the session has ended.
  asio::awaitable<std::unique_ptr<Stream>> accept();

  void ping();
  // Graceful: go-away, then close once output is flushed.
  void close();

  bool ended() const { return session_.ended(); }
  SessionError error() const { return session_.error(); }
  std::size_t stream_count() const { return session_.stream_count(); }
  Session& session() { return session_; }

 private:
  friend class Stream;
  Connection(std::unique_ptr<io::ByteStream> io, Mode mode, Config config);
  void notify();
  asio::awaitable<void> wait();
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> keepalive();

  std::unique_ptr<io::ByteStream> io_;
  Session session_;
  asio::steady_timer wake_;
  asio::steady_timer ka_timer_;
  bool io_done_ = false;
  bool running_ = false;
};

}  // namespace tavo::yamux
