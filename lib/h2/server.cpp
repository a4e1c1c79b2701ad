/*
 * Serves HTTP/2 over accepted TCP or TLS sockets, with nghttp2 doing the framing and one strand
 * per connection in place of locks. The reader feeds socket bytes to the session, whose callbacks
 * fill a record per stream; a handler coroutine answers by submitting to the session and waking
 * the writer, which pulls the resulting frames and sends them. Setting a stream handler puts the
 * whole connection in streaming mode: handlers start at the request head and exchange chunks
 * through queues. Otherwise a handler starts when its request has ended and returns one complete
 * response.
 */
#include "lib/h2/server.hpp"

#include "lib/h2/detail.hpp"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>
#include <map>

namespace tavo::h2 {

namespace {

// Shared by the connection's streams map and the handler coroutine, so it can outlive the HTTP/2
// stream. nghttp2 keeps a bare pointer to it as stream user data; the map entry keeps that pointer
// valid until on_stream_close.
struct SrvStream {
  std::int32_t id = 0;
  ServerRequest req;
  Bytes out;
  std::size_t out_off = 0;
  bool closed = false;
  // Streaming requests.
  bool streaming = false;
  std::deque<Bytes> in;
  // No further input will arrive; chunks already in `in` can still be read.
  bool in_closed = false;
  std::unique_ptr<asio::steady_timer> signal;
  std::unique_ptr<asio::steady_timer> room;  // a writer waits here for the queue to drain
  std::deque<Bytes> outq;
  std::size_t outq_off = 0;
  // Sum of the chunk sizes in outq minus outq_off, so both must change together with it.
  std::size_t outq_bytes = 0;
  bool out_closed = false;
  // True while nghttp2 has parked the body because read_body had nothing to give. It stays parked
  // until resume() clears this and tells nghttp2.
  bool deferred = false;
};
struct SrvCore;
struct StreamImpl;

struct SrvCore : std::enable_shared_from_this<SrvCore> {
  SrvCore(asio::strand<asio::any_io_executor> s, std::unique_ptr<io::ByteStream> st, Handler h)
      : strand(std::move(s)), stream(std::move(st)), handler(std::move(h)), write_signal(strand) {}
  StreamHandler stream_handler;
  ~SrvCore() {
    if (session) nghttp2_session_del(session);
  }
  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<io::ByteStream> stream;
  Handler handler;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<SrvStream>> streams;
  Bytes out;
  asio::steady_timer write_signal;
  bool closed = false;

  // Needed after submitting to the session: the frames stay inside nghttp2 until the writer wakes
  // and pulls them.
  void kick() { write_signal.cancel(); }
  // Reader, writer and handler can each get here for the same connection, so later calls return at
  // once.
  void shut() {
    if (closed) return;
    closed = true;
    stream->close();
    write_signal.cancel();
    for (auto& [id, st] : streams)
      if (st->room) st->room->cancel();
  }

  static SrvStream* get(nghttp2_session* s, std::int32_t id) {
    return static_cast<SrvStream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  // Trailers also arrive as HEADERS but in another category; skipping them keeps the stream's
  // existing record from being replaced.
  static int on_begin_headers(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* core = static_cast<SrvCore*>(ud);
    auto st = std::make_shared<SrvStream>();
    st->id = f->hd.stream_id;
    st->signal = std::make_unique<asio::steady_timer>(core->strand);
    st->room = std::make_unique<asio::steady_timer>(core->strand);
    st->streaming = static_cast<bool>(core->stream_handler);
    core->streams[st->id] = st;
    nghttp2_session_set_stream_user_data(s, st->id, st.get());
    return 0;
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* f, const std::uint8_t* name,
                       std::size_t nl, const std::uint8_t* value, std::size_t vl, std::uint8_t,
                       void*) {
    auto* st = get(s, f->hd.stream_id);
    if (!st) return 0;
    std::string n(reinterpret_cast<const char*>(name), nl);
    std::string v(reinterpret_cast<const char*>(value), vl);
    if (n == ":method") st->req.method = v;
    else if (n == ":scheme") st->req.scheme = v;
    else if (n == ":authority") st->req.authority = v;
    else if (n == ":path") st->req.path = v;
    else st->req.headers.emplace_back(std::move(n), std::move(v));
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void*) {
    auto* st = get(s, id);
    if (st && st->streaming) {
      // The bytes belong to nghttp2 and last only for this callback, hence the copy.
      st->in.emplace_back(data, data + len);
      st->signal->cancel();
    } else if (st && st->req.body.size() + len <= (64u << 20)) {
      st->req.body.insert(st->req.body.end(), data, data + len);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
    auto* core0 = static_cast<SrvCore*>(ud);
    if (core0->stream_handler) {
      // Connection-level frames carry stream id 0, which has no map entry, so they go no further.
      auto it = core0->streams.find(f->hd.stream_id);
      if (it == core0->streams.end()) return 0;
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST)
        core0->start_stream(it->second);
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
          (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        it->second->in_closed = true;
        it->second->signal->cancel();
      }
      return 0;
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // Waiting for END_STREAM means the handler sees the request with its body already collected.
      auto* core = static_cast<SrvCore*>(ud);
      auto it = core->streams.find(f->hd.stream_id);
      if (it != core->streams.end())
        asio::co_spawn(core->strand, core->handle(it->second), asio::detached);
    }
    return 0;
  }

  // Erasing drops just the map's reference. A handler still holding the record sees the closed
  // flags, and its waits are woken to check them.
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    auto* core = static_cast<SrvCore*>(ud);
    auto it = core->streams.find(id);
    if (it != core->streams.end()) {
      it->second->closed = true;
      it->second->in_closed = true;
      if (it->second->signal) it->second->signal->cancel();
      if (it->second->room) it->second->room->cancel();
      core->streams.erase(it);
    }
    return 0;
  }

  void start_stream(std::shared_ptr<SrvStream> st);

  // nghttp2 calls this while the writer pulls frames. In streaming mode with length 16384 and two
  // queued chunks of 10000, one call copies 10000 + 6384 bytes, leaving outq_off at 6384 and
  // outq_bytes at 3616.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* st = static_cast<SrvStream*>(src->ptr);
    if (st->streaming) {
      std::size_t n = 0;
      while (n < length && !st->outq.empty()) {
        auto& front = st->outq.front();
        std::size_t k = std::min(length - n, front.size() - st->outq_off);
        std::memcpy(buf + n, front.data() + st->outq_off, k);
        n += k;
        st->outq_off += k;
        st->outq_bytes -= k;
        if (st->outq_off == front.size()) {
          st->outq.pop_front();
          st->outq_off = 0;
        }
      }
      if (n > 0) {
        if (st->room) st->room->cancel();
        return static_cast<ssize_t>(n);
      }
      // Tested after the queue is empty, so finish() cannot cut off queued bytes. The end goes out
      // on a later call than the last data, with zero bytes.
      if (st->out_closed) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    // Here the end flag travels with the last bytes: 20000 bytes at length 16384 give 16384, then
    // 3616 with EOF.
    std::size_t n = std::min(length, st->out.size() - st->out_off);
    if (n) std::memcpy(buf, st->out.data() + st->out_off, n);
    st->out_off += n;
    if (st->out_off >= st->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  asio::awaitable<void> handle(std::shared_ptr<SrvStream> st) {
    // Keeps the connection and its session alive while the handler is awaited.
    auto self = shared_from_this();
    ServerResponse resp;
    try {
      resp = co_await handler(st->req);
    } catch (const std::exception&) {
      resp = ServerResponse{};
      resp.status = 500;
    }
    // The stream or the connection may have ended during the await, and then there is nothing left
    // to answer.
    if (closed || st->closed) co_return;
    if (resp.action == ServerResponse::Action::drop_connection) {
      shut();
      co_return;
    }
    if (resp.action == ServerResponse::Action::reset_stream) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      kick();
      co_return;
    }
    std::string status = std::to_string(resp.status);
    std::vector<nghttp2_nv> nva;
    // Stores pointers, not copies, so the strings passed in must live until
    // nghttp2_submit_response, which makes its own copies.
    auto add = [&](const std::string& n, const std::string& v) {
      nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                     const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status";
    add(kStatus, status);
    for (auto& [n, v] : resp.headers) {
      // HTTP/2 requires lower-case field names.
      for (auto& c : n) c = detail::ascii_lower(c);
      add(n, v);
    }
    // The body is read by later read_body calls, after this coroutine has ended, so it has to move
    // into the stream record.
    st->out = std::move(resp.body);
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = read_body;
    // Without a data provider nghttp2 ends the stream on the HEADERS frame itself.
    nghttp2_submit_response(session, st->id, nva.data(), nva.size(),
                            st->out.empty() ? nullptr : &prd);
    kick();
  }

  // The one place that writes to the socket, so writes cannot overlap. A kick during write_all
  // needs no memory of its own, because the loop asks nghttp2 for frames again before it waits.
  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    try {
      while (!closed) {
        // A soft limit: it is checked before each pull, so the last piece can take the batch past
        // 256 KiB.
        while (out.size() < (256u << 10)) {
          const std::uint8_t* data = nullptr;
          auto n = nghttp2_session_mem_send(session, &data);
          if (n < 0) {
            shut();
            co_return;
          }
          if (n == 0) break;
          // nghttp2 may reuse its buffer on the next mem_send call, so each piece is copied.
          out.insert(out.end(), data, data + n);
        }
        if (out.empty()) {
          // The session wants neither direction once it is finished, for example after GOAWAY when
          // the remaining streams are done.
          if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) {
            shut();
            co_return;
          }
          co_await detail::wait_signal(write_signal);
          continue;
        }
        Bytes chunk;
        chunk.swap(out);
        co_await stream->write_all(chunk);
      }
    } catch (const std::exception&) {
      shut();
    }
  }

  // Runs the session callbacks inside mem_recv. Takes no reference to the connection itself;
  // serve_connection holds one while awaiting it.
  asio::awaitable<void> reader() {
    Bytes buf(32768);
    try {
      while (!closed) {
        auto n = co_await stream->read_some(buf);
        if (n == 0 || closed) break;
        if (nghttp2_session_mem_recv(session, buf.data(), n) < 0) break;
        // Received frames can make nghttp2 queue replies such as SETTINGS or PING
        // acknowledgements.
        kick();
      }
    } catch (const std::exception&) {
    }
    shut();
  }
};


// The handler's view of one stream. Its methods touch the session without a lock, so they must be
// called on the connection's strand.
struct StreamImpl : ServerStream {
  StreamImpl(std::shared_ptr<SrvCore> c, std::shared_ptr<SrvStream> s) : core(std::move(c)), st(std::move(s)) {}
  std::shared_ptr<SrvCore> core;
  std::shared_ptr<SrvStream> st;
  const ServerRequest& request() const override { return st->req; }
  asio::awaitable<std::optional<Bytes>> read() override {
    for (;;) {
      // The queue is checked before the end flags, so data received before the end is delivered
      // first.
      if (!st->in.empty()) {
        Bytes b = std::move(st->in.front());
        st->in.pop_front();
        co_return b;
      }
      if (st->in_closed || core->closed) co_return std::nullopt;
      co_await detail::wait_signal(*st->signal);
    }
  }
  // Always passes a data provider, so the response stays open until finish(), even with no body.
  // Header names are sent as given.
  void respond(int status, Headers headers) override {
    if (core->closed || st->closed) return;
    std::string code = std::to_string(status);
    std::vector<nghttp2_nv> nva;
    static const std::string kStatus = ":status";
    auto add = [&](const std::string& n, const std::string& v) {
      nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                     const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(kStatus, code);
    for (auto& [n, v] : headers) add(n, v);
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = SrvCore::read_body;
    nghttp2_submit_response(core->session, st->id, nva.data(), nva.size(), &prd);
    core->kick();
  }
  // nghttp2 can only resume a deferred body. In the other cases, such as a write() before
  // respond(), the queued data is picked up when nghttp2 next asks.
  void resume() {
    if (st->deferred && !st->closed && !core->closed) {
      st->deferred = false;
      nghttp2_session_resume_data(core->session, st->id);
    }
    core->kick();
  }
  void write(Bytes chunk) override {
    if (chunk.empty()) return;
    // Counted before the move, which leaves chunk without its size.
    st->outq_bytes += chunk.size();
    st->outq.push_back(std::move(chunk));
    resume();
  }
  // Returns when at most limit bytes are queued, or when the stream or connection has closed, so
  // returning does not prove delivery. With 300000 queued, a limit of 262144 and pulls of 16384,
  // the third pull leaves 250848 and ends the wait.
  asio::awaitable<void> drain(std::size_t limit) override {
    while (st->outq_bytes > limit && !st->closed && !core->closed) co_await detail::wait_signal(*st->room);
  }
  void finish() override {
    st->out_closed = true;
    resume();
  }
  // Tells the client the last stream id taken up; streams already running continue, and the writer
  // closes the connection when the session is finished.
  void goaway() override {
    if (core->closed) return;
    nghttp2_submit_goaway(core->session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(core->session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    core->kick();
  }
};

// Defined down here because it needs the complete StreamImpl type.
void SrvCore::start_stream(std::shared_ptr<SrvStream> st) {
  auto impl = std::make_shared<StreamImpl>(shared_from_this(), std::move(st));
  asio::co_spawn(strand, stream_handler(impl), asio::detached);
}
}  // namespace

asio::awaitable<void> serve_connection(std::unique_ptr<io::ByteStream> stream, Handler handler,
                                       StreamHandler stream_handler, ServerSettings settings) {
  // Must come before the stream is moved into the core.
  auto strand = asio::make_strand(stream->get_executor());
  auto core = std::make_shared<SrvCore>(strand, std::move(stream), std::move(handler));
  core->stream_handler = std::move(stream_handler);
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, SrvCore::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cb, SrvCore::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, SrvCore::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, SrvCore::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, SrvCore::on_stream_close);
  nghttp2_session_server_new(&core->session, cb, core.get());
  // The session has its own copy of the callbacks by now.
  nghttp2_session_callbacks_del(cb);
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window}};
  // 65535 is the protocol's default window, so that entry is left out by sending a count of 1.
  nghttp2_submit_settings(core->session, NGHTTP2_FLAG_NONE, iv, settings.stream_window == 65535 ? 1 : 2);
  if (settings.connection_window != 65535)
    nghttp2_session_set_local_window_size(core->session, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(settings.connection_window));
  asio::co_spawn(strand, core->writer(), asio::detached);
  // Awaiting the reader makes this coroutine last as long as the connection is being read; the
  // writer holds its own reference and may finish later.
  co_await asio::co_spawn(strand, core->reader(), asio::use_awaitable);
}

namespace {
// The handshake runs in the connection's own coroutine, so a slow client does not hold up
// accept_loop. A failed handshake just drops the socket.
asio::awaitable<void> serve_tls(asio::ip::tcp::socket s, asio::ssl::context* tls, Handler h,
                                StreamHandler sh, ServerSettings settings) {
  io::TlsStream::Inner ts(std::move(s), *tls);
  auto [hec] = co_await ts.async_handshake(asio::ssl::stream_base::server, io::use_nothrow);
  if (hec) co_return;
  co_await serve_connection(std::make_unique<io::TlsStream>(std::move(ts)), std::move(h), std::move(sh), settings);
}
}  // namespace

// Binds to port 0, so the system picks a free port, which is then read back. A null tls means
// plain TCP; otherwise the context is borrowed and must outlive its use by new connections.
Server::Server(asio::any_io_executor ex, Handler handler, asio::ssl::context* tls,
               const asio::ip::address& bind, ServerSettings settings)
    : acceptor_(ex, asio::ip::tcp::endpoint(bind, 0)), handler_(std::move(handler)), tls_(tls), settings_(settings) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ex, accept_loop(), asio::detached);
}

std::unique_ptr<Server> Server::streaming(asio::any_io_executor ex, StreamHandler handler,
                                          asio::ssl::context* tls, const asio::ip::address& bind,
                                          ServerSettings settings) {
  // The empty Handler is not called, because on_frame_recv returns early in streaming mode.
  auto s = std::make_unique<Server>(ex, Handler{}, tls, bind, settings);
  s->stream_handler_ = std::move(handler);
  return s;
}

Server::~Server() { stop(); }

// Closing the acceptor fails the pending accept, which ends accept_loop. Accepted connections have
// their own copies of the handlers and settings and carry on.
void Server::stop() {
  std::error_code ec;
  acceptor_.close(ec);
}

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(io::use_nothrow);
    if (ec) co_return;
    // Counts sockets, including those whose TLS handshake later fails.
    ++accepted_;
    std::error_code nd;
    sock.set_option(asio::ip::tcp::no_delay(true), nd);
    auto ex = sock.get_executor();
    if (tls_) {
      asio::co_spawn(ex, serve_tls(std::move(sock), tls_, handler_, stream_handler_, settings_), asio::detached);
    } else {
      asio::co_spawn(ex,
                     serve_connection(std::make_unique<io::TcpStream>(std::move(sock)), handler_, stream_handler_,
                                      settings_),
                     asio::detached);
    }
  }
}

}  // namespace tavo::h2
