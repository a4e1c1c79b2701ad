/*
 * Runs many streams over one ByteStream: session_ keeps the protocol state, while three loops
 * started by run() move the bytes and drive the timers. Incoming bytes go from reader() into
 * session_.feed(), where Stream::read_some() picks them up; written data goes into the session and
 * leaves through writer(). Whoever changes the session calls notify(), and whoever cannot go on
 * sits in wait() and then checks its condition again. Nothing here takes a lock, so calls on a
 * connection and its streams must not overlap across threads.
 */
#include "lib/async/select.hpp"
#include "lib/yamux/connection.hpp"


#include <array>

namespace tavo::yamux {

namespace {
class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  std::string message(int v) const override { return stream_error_text(static_cast<StreamError>(v)); }
};
}  // namespace

const std::error_category& stream_category() {
  // Error categories compare by address, so every code must refer to this one object.
  static StreamCategory c;
  return c;
}

std::error_code make_error_code(StreamError e) { return {static_cast<int>(e), stream_category()}; }

// --- Stream ---------------------------------------------------------------

Stream::~Stream() {
  conn_->session_.release(id_);
  conn_->notify();
}

asio::any_io_executor Stream::get_executor() { return conn_->get_executor(); }

asio::awaitable<std::size_t> Stream::read_some(std::span<std::uint8_t> buf) {
  if (closed_) throw std::system_error(make_error_code(StreamError::Reset));
  for (;;) {
    ReadResult r = conn_->session_.read(id_, buf);
    if (r.n > 0) {
      conn_->notify();  // credit may be waiting to go out
      co_return r.n;
    }
    if (r.eof) co_return 0;
    if (r.error != StreamError::None) throw std::system_error(make_error_code(r.error));
    // Checked after end and error, so an empty buffer still reports those; otherwise it could
    // never get n > 0 and would wait on.
    if (buf.empty()) co_return 0;
    co_await conn_->wait();
  }
}

// Returns once the session has taken all bytes, which may be before writer() has sent them. If 60
// of 100 bytes are taken, the loop goes on with the other 40, and it waits only when none are
// taken.
asio::awaitable<void> Stream::write_all(std::span<const std::uint8_t> buf) {
  if (closed_) throw std::system_error(make_error_code(StreamError::Reset));
  while (!buf.empty()) {
    WriteResult r = conn_->session_.write(id_, buf);
    if (r.error != StreamError::None) throw std::system_error(make_error_code(r.error));
    if (r.n > 0) {
      buf = buf.subspan(r.n);
      conn_->notify();
      continue;
    }
    co_await conn_->wait();
  }
}

asio::awaitable<void> Stream::shutdown_write() {
  StreamError e = conn_->session_.close_write(id_);
  if (e != StreamError::None) throw std::system_error(make_error_code(e));
  conn_->notify();
  co_return;
}

void Stream::close() noexcept {
  if (closed_) return;
  // Makes a second call a no-op and later reads and writes fail with Reset; those already waiting
  // are woken and go by the session's answer.
  closed_ = true;
  conn_->session_.reset(id_);
  conn_->notify();
}

// --- Connection -----------------------------------------------------------

Connection::Connection(std::unique_ptr<io::ByteStream> io, Mode mode, Config config)
    : io_(std::move(io)),
      session_(mode, config),
      wake_(io_->get_executor()),
      ka_timer_(io_->get_executor()) {
  // This timer never expires by itself, so only a cancel ends a wait on it.
  wake_.expires_at(asio::steady_timer::time_point::max());
}

Connection::~Connection() { io_->close(); }

// open_stream(), accept() and run() call shared_from_this(), which needs an object already owned
// by a shared_ptr.
std::shared_ptr<Connection> Connection::create(std::unique_ptr<io::ByteStream> io, Mode mode, Config config) {
  return std::shared_ptr<Connection>(new Connection(std::move(io), mode, config));
}

// Wakes all waiters, not a chosen one. Cancelling ka_timer_ too makes keepalive() fetch the
// deadline afresh.
void Connection::notify() {
  wake_.cancel();
  ka_timer_.cancel();
}

asio::awaitable<void> Connection::wait() {
  std::error_code ec;
  co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A caller that gave up (a deadline raced against this operation) must not
  // be parked again: the cancellation signal does not repeat.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw std::system_error(make_error_code(asio::error::operation_aborted));
}

OpenOutcome Connection::open_stream() {
  OpenResult r = session_.open_stream();
  if (r.error != OpenError::None) return {nullptr, r.error};
  notify();
  return {std::unique_ptr<Stream>(new Stream(shared_from_this(), r.id)), OpenError::None};
}

asio::awaitable<std::unique_ptr<Stream>> Connection::accept() {
  for (;;) {
    // Asked before ended(), so a stream already queued is still handed out; nullptr means no more
    // will come.
    if (auto id = session_.accept()) {
      notify();
      co_return std::unique_ptr<Stream>(new Stream(shared_from_this(), *id));
    }
    if (session_.ended()) co_return nullptr;
    co_await wait();
  }
}

void Connection::ping() {
  session_.ping();
  notify();
}

// Leaves io_ open: writer() first sends the output still held, then closes io_ once the session
// has ended.
void Connection::close() {
  session_.close();
  notify();
}

asio::awaitable<void> Connection::reader() {
  std::array<std::uint8_t, 32 * 1024> buf;
  try {
    while (!session_.ended()) {
      std::size_t n = co_await io_->read_some(buf);
      if (n == 0) break;
      std::span<const std::uint8_t> rest(buf.data(), n);
      while (!rest.empty() && !session_.ended()) {
        // May take only part: with 600 of 1000 bytes used, the other 400 stay in buf and no new
        // read starts until they are fed.
        std::size_t used = session_.feed(rest);
        rest = rest.subspan(used);
        notify();
        if (!rest.empty()) co_await wait();  // output backed up: let the writer drain
      }
    }
  } catch (const std::exception&) {
  }
  // A clean end and a failed read both arrive here, so the session learns of either.
  session_.feed_eof();
  notify();
}

asio::awaitable<void> Connection::writer() {
  try {
    for (;;) {
      // Output comes before the ended() check, so the last bytes queued still go out.
      if (session_.has_output()) {
        std::vector<std::uint8_t> out = session_.take_output();
        notify();  // room for writers and the reader
        co_await io_->write_all(out);
        continue;
      }
      if (session_.ended()) break;
      co_await wait();
    }
  } catch (const std::exception&) {
    session_.feed_eof();
  }
  // Set before notify() so that keepalive() sees it on waking and stops.
  io_done_ = true;
  io_->close();  // ends the reader too
  notify();
}

asio::awaitable<void> Connection::keepalive() {
  while (!session_.ended() && !io_done_) {
    auto dl = session_.next_deadline();
    std::error_code ec;
    if (!dl) {
      co_await wait();
      continue;
    }
    ka_timer_.expires_at(*dl);
    co_await ka_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Runs after a cancel as well as an expiry; the session gets the current time and judges what
    // is due.
    session_.tick(std::chrono::steady_clock::now());
    if (session_.has_output() || session_.ended()) wake_.cancel();
  }
}

asio::awaitable<void> Connection::run() {
  using namespace tavo::async::awaitable_operators;
  // Keeps the connection alive while the loops run, even if the caller drops its pointer.
  auto self = shared_from_this();
  if (running_) co_return;
  running_ = true;
  co_await (reader() && writer() && keepalive());
}

}  // namespace tavo::yamux
