/*
 * Runs the client side of one HTTP/2 connection on nghttp2 and an asynchronous byte stream. Once
 * started, the session is driven on one strand: reader() feeds received bytes to nghttp2, whose
 * callbacks fill a StreamState per request, and writer() sends what nghttp2 has ready.
 * ClientConnection and ResponseStream are handles that hop onto that strand to act, while atomics
 * carry the few facts other threads need at once. Coroutines sleep on timers that are cancelled to
 * wake them, then look at the shared state again. Failure of the connection goes through
 * fail_all(), which ends the streams and both loops.
 */
#include "lib/h2/client.hpp"

#include "lib/h2/detail.hpp"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>

namespace tavo::h2 {

namespace {
// Knows only lower-case letters; callers lower the character first, or a valid "A" would be
// refused.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::optional<std::string> check_header(std::string_view name, std::string_view value) {
  if (name.empty()) return std::string("empty header name");
  // A colon is no token character, so a caller cannot slip in a pseudo-header such as ":path"
  // through the ordinary headers.
  for (char c : name) {
    char l = detail::ascii_lower(c);
    if (!is_tchar(l)) return "invalid header name: " + std::string(name);
  }
  // Read as unsigned so that bytes from 0x80 up pass; as negative chars they would fall under 0x20
  // and be refused. CR, LF and NUL are refused, tab is allowed.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return "invalid header value for " + std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> check_request(const Request& req) {
  if (req.method.empty()) return std::string("empty method");
  for (char c : req.method)
    if (!is_tchar(detail::ascii_lower(c))) return std::string("invalid method");
  auto bad_uri_char = [](std::string_view s) {
    for (unsigned char c : s)
      if (c <= 0x20 || c == 0x7f) return true;
    return false;
  };
  if (req.authority.empty() || bad_uri_char(req.authority)) return std::string("invalid authority");
  // The path must begin with "/", so the "*" form of a request target is not accepted.
  if (req.path.empty() || req.path[0] != '/' || bad_uri_char(req.path))
    return std::string("invalid path");
  if (req.scheme.empty() || bad_uri_char(req.scheme)) return std::string("invalid scheme");
  for (auto& [n, v] : req.headers)
    if (auto r = check_header(n, v)) return r;
  return std::nullopt;
}

namespace detail {

// Upper bound in bytes for a received chunk that further DATA is appended to; see on_data_chunk.
constexpr std::size_t kChunkJoin = 256u << 10;
// Bytes of a streaming body that may wait for sending before a writer waits.
constexpr std::size_t kBodyQueue = 256u << 10;

// Everything known about one request and its response. nghttp2 holds a raw pointer to it as stream
// user data, and `streams` in ClientCore keeps it alive until the stream closes; handles share
// ownership so that received data can still be read afterwards.
struct StreamState {
  explicit StreamState(asio::any_io_executor ex) : signal(ex), room(ex) {}
  std::int32_t id = -1;
  int status = 0;
  Headers headers;
  bool head_done = false;
  // Set at the start of each HEADERS block that follows the final response head; the fields of
  // such a block are discarded.
  bool in_trailers = false;
  // Received data not yet taken by the reader. It stays readable after an error or the end of the
  // stream.
  std::deque<Bytes> chunks;
  bool ended = false;
  std::optional<std::string> error;
  std::shared_ptr<const Bytes> body;
  std::size_t body_off = 0;
  bool streaming = false;
  std::deque<Bytes> out;
  // Bytes of out.front() already handed to nghttp2.
  std::size_t out_off = 0;
  bool out_closed = false;
  // True while nghttp2 has parked this body for lack of data; it asks again only after
  // nghttp2_session_resume_data.
  bool deferred = false;
  // Body bytes taken by write_body and not yet handed to the session (written
  // from any thread; the strand takes them off as it sends).
  std::atomic<std::size_t> out_bytes{0};
  // The body takes no more bytes (ended, reset or failed); read from any thread.
  std::atomic<bool> body_closed{false};
  // The reader let go of the stream: what it would have read is credited at once.
  bool dropped = false;
  // Credit given back by the reader and not yet handed to the session: the reads
  // between two runs of the strand give theirs back together.
  std::atomic<std::size_t> credit_pending{0};
  asio::steady_timer signal;
  asio::steady_timer room;  // the body writer waits here for queue room
  void wake() {
    signal.cancel();
    room.cancel();
  }
  // Strand-side test for taking more body. It leaves out `body_closed`, which end_body() raises
  // before the chunks posted ahead of it have run.
  bool writable() const { return !ended && !error && !out_closed; }
};

// Owns the session, the byte stream and the table of live streams. The constructor builds
// write_signal from the member `strand`, so `strand` has to stay declared before it.
struct ClientCore : std::enable_shared_from_this<ClientCore> {
  ClientCore(asio::strand<asio::any_io_executor> s, std::unique_ptr<io::ByteStream> st)
      : strand(std::move(s)), stream(std::move(st)), write_signal(strand) {}
  ~ClientCore() {
    if (session) nghttp2_session_del(session);
  }

  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<io::ByteStream> stream;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams;
  Bytes out;
  asio::steady_timer write_signal;
  // Readable from any thread and only ever goes from true to false. It can be false while `closed`
  // is not yet set: no new requests are taken, but running streams carry on.
  std::atomic<bool> open{true};
  bool closed = false;
  std::string close_reason;
  bool credit_on_read = false;
  std::shared_ptr<asio::steady_timer> ping_waiter;
  std::chrono::steady_clock::time_point ping_sent{};
  std::optional<std::chrono::microseconds> ping_rtt;

  // Wakes the writer if it is waiting. A kick during a write is lost without harm, since the
  // writer pumps again before it next waits.
  void kick() { write_signal.cancel(); }

  void refresh_open() {
    // nghttp2 refuses new requests after a GOAWAY, for example, or once stream ids have run out.
    if (closed || !nghttp2_session_check_request_allowed(session)) open = false;
  }

  void fail_all(const std::string& reason) {
    // The first reason wins; later calls, such as the one a loop makes when its pending read or
    // write fails after a close, do nothing.
    if (closed) return;
    closed = true;
    open = false;
    close_reason = reason;
    for (auto& [id, st] : streams) {
      // A stream that already finished keeps its clean end, and one that failed earlier keeps its
      // own error.
      if (!st->ended && !st->error) st->error = reason;
      st->body_closed = true;
      st->wake();
    }
    streams.clear();
    if (ping_waiter) ping_waiter->cancel();
    stream->close();
    // Lets a waiting writer see `closed` and return.
    write_signal.cancel();
  }

  // Moves what the session wants to send into `out`.
  bool pump() {
    // A soft limit: the piece that crosses 256 KiB is still taken whole. The rest waits in nghttp2
    // until this batch has been written.
    while (out.size() < (256u << 10)) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        fail_all(nghttp2_strerror(static_cast<int>(n)));
        return false;
      }
      if (n == 0) break;
      // Copied because nghttp2 keeps `data` valid only until the next mem_send call.
      out.insert(out.end(), data, data + n);
    }
    return true;
  }

  asio::awaitable<void> writer() {
    // Keeps the core, with its session and stream, alive while this coroutine is suspended, even
    // after the last handle has gone.
    auto self = shared_from_this();
    try {
      while (!closed) {
        if (!pump()) break;
        if (out.empty()) {
          // nghttp2 wants neither input nor output once the session is over, for instance after a
          // GOAWAY with no streams left.
          if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) {
            fail_all("connection closed");
            break;
          }
          co_await wait_signal(write_signal);
          continue;
        }
        // The batch moves into a local so that it stays put for the whole write and `out` is empty
        // for the next pump.
        Bytes chunk;
        chunk.swap(out);
        co_await stream->write_all(chunk);
      }
    } catch (const std::exception& e) {
      fail_all(std::string("write failed: ") + e.what());
    }
  }

  asio::awaitable<void> reader() {
    auto self = shared_from_this();
    Bytes buf(32768);
    try {
      while (!closed) {
        auto n = co_await stream->read_some(buf);
        // fail_all() may have run while the read was pending, and the session must not be fed
        // after that.
        if (closed) break;
        if (n == 0) {
          fail_all("connection closed by peer");
          break;
        }
        // Runs the on_... callbacks below before it returns, so stream state and waiters are up to
        // date by the next line.
        auto rv = nghttp2_session_mem_recv(session, buf.data(), n);
        if (rv < 0) {
          fail_all(nghttp2_strerror(static_cast<int>(rv)));
          break;
        }
        refresh_open();
        // The writer has work only when the input made the session answer
        // something (SETTINGS or PING acknowledgements, window updates) or end.
        if (nghttp2_session_want_write(session) || !nghttp2_session_want_read(session)) kick();
      }
    } catch (const std::exception& e) {
      fail_all(std::string("read failed: ") + e.what());
    }
  }

  static StreamState* state_of(nghttp2_session* s, std::int32_t id) {
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int on_begin_headers(nghttp2_session* s, const nghttp2_frame* f, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    // The flag is worked out per block: an interim 1xx response leaves head_done false, so the
    // block after it still counts as the head.
    if (auto* st = state_of(s, f->hd.stream_id)) st->in_trailers = st->head_done;
    return 0;
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* f, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = state_of(s, f->hd.stream_id);
    if (!st || st->in_trailers) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int code = 0;
      // Digit by digit: "204" goes 2, 20, 204.
      for (char c : v) code = code * 10 + (c - '0');
      st->status = code;
    } else if (!n.empty() && n[0] != ':') {
      st->headers.emplace_back(n, v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) {
      auto* core = static_cast<ClientCore*>(ud);
      // Without a waiter the acknowledgement belongs to a ping nobody is timing any more.
      if (core->ping_waiter) {
        core->ping_rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                               core->ping_sent);
        core->ping_waiter->cancel();
      }
      return 0;
    }
    auto* st = state_of(s, f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && !st->in_trailers) {
      // An interim response is forgotten, and its headers with it, so they do not mix with the
      // final ones; the waiter is not woken for it.
      if (st->status >= 100 && st->status < 200) {
        st->status = 0;
        st->headers.clear();
      } else {
        st->head_done = true;
        st->wake();
      }
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // The last DATA bytes were queued by on_data_chunk before this call, and readers empty
      // `chunks` before they look at `ended`.
      st->ended = true;
      st->body_closed = true;
      st->wake();
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* ud) {
    auto* st = state_of(s, id);
    if (!st || len == 0) return 0;
    if (st->dropped) {
      // Nobody reads this stream any more: its bytes go back to the connection's window.
      auto* core = static_cast<ClientCore*>(ud);
      if (core->credit_on_read) nghttp2_session_consume_connection(s, len);
      return 0;
    }
    // Frames that arrive before the reader takes them join one chunk (up to
    // 256 KiB): one hand-over and one allocation for many frames.
    if (!st->chunks.empty() && st->chunks.back().size() + len <= kChunkJoin) {
      auto& back = st->chunks.back();
      back.insert(back.end(), data, data + len);
      // No wake is needed: the reader waits only while `chunks` is empty, and here it was not.
      // With 250000 bytes in the last chunk, a 16384-byte frame would pass 262144 and start a new
      // one.
      return 0;
    }
    st->chunks.emplace_back(data, data + len);
    st->wake();
    return 0;
  }

  static int on_stream_close(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* ud) {
    auto* core = static_cast<ClientCore*>(ud);
    auto it = core->streams.find(id);
    if (it == core->streams.end()) return 0;
    // A copy of the pointer, since erasing the map entry may drop the last other owner while `st`
    // is still in use.
    auto st = it->second;
    core->streams.erase(it);
    // A close before the response ended is an error even with code NO_ERROR. A stream cancelled by
    // reset() keeps the error set there.
    if (!st->ended && !st->error) {
      st->error = code == NGHTTP2_REFUSED_STREAM
                      ? std::string("stream refused by peer")
                      : "stream reset: " + std::string(nghttp2_http2_strerror(code));
    }
    st->body_closed = true;
    st->wake();
    return 0;
  }

  // Called by nghttp2 when it can send DATA, with `length` already limited by frame size and flow
  // control. A streaming body is taken from `out`, a fixed one from `body`.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* st = static_cast<StreamState*>(src->ptr);
    if (st->streaming) {
      std::size_t n = 0;
      while (n < length && !st->out.empty()) {
        auto& front = st->out.front();
        std::size_t k = std::min(length - n, front.size() - st->out_off);
        std::memcpy(buf + n, front.data() + st->out_off, k);
        n += k;
        st->out_off += k;
        st->out_bytes -= k;
        if (st->out_off == front.size()) {
          st->out.pop_front();
          st->out_off = 0;
        }
      }
      if (n > 0) {
        // Sent bytes made room, so a writer held back in push_on_strand checks the queue again.
        st->room.cancel();
        return static_cast<ssize_t>(n);
      }
      // Reached only with the queue empty, so the end of the body never overtakes queued bytes. It
      // goes out on its own, with no data.
      if (st->out_closed) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // Must be set before returning: push_body resumes the stream only when it finds this flag.
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const Bytes& b = *st->body;
    std::size_t n = std::min(length, b.size() - st->body_off);
    if (n) std::memcpy(buf, b.data() + st->body_off, n);
    st->body_off += n;
    if (st->body_off >= b.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void init(const ClientSettings& cs) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_peer_max_concurrent_streams(opt, cs.max_concurrent_before_settings);
    credit_on_read = cs.credit_on_read;
    // Turns off automatic window updates; from here on the peer gets new window only for bytes
    // reported through the nghttp2_session_consume calls.
    if (credit_on_read) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&session, cb, this, opt);
    nghttp2_option_del(opt);
    // The session has its own copy of the callbacks and options, so both can go at once.
    nghttp2_session_callbacks_del(cb);
    // Order matters: minimal settings send just the first two entries.
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, cs.initial_stream_window},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, cs.max_frame_size},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, cs.max_header_list_size},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, cs.minimal_settings ? 2 : std::size(iv));
    // Stream 0 stands for the connection, whose window SETTINGS cannot change.
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(cs.initial_connection_window));
  }

  std::shared_ptr<StreamState> submit(Request& req) {
    if (auto why = check_request(req)) throw Error("invalid request: " + *why);
    // Asked again here because the session may have stopped taking requests since the last input
    // was processed.
    refresh_open();
    if (!open) throw Error("connection was not ready");
    std::vector<nghttp2_nv> nva;
    auto add = [&](const std::string& n, const std::string& v) {
      std::uint8_t flags = NGHTTP2_NV_FLAG_NONE;
      for (const auto& s : req.never_indexed)
        if (s.size() == n.size() && std::equal(s.begin(), s.end(), n.begin(),
                                               [](char a, char b) { return ascii_lower(a) == ascii_lower(b); }))
          flags = NGHTTP2_NV_FLAG_NO_INDEX;
      // These entries point into `req` and the static names. nghttp2 copies them during
      // nghttp2_submit_request, so they need to live only until that call returns.
      nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                     const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())),
                     n.size(), v.size(), flags});
    };
    static const std::string kMethod = ":method", kScheme = ":scheme", kAuth = ":authority",
                             kPath = ":path";
    // Pseudo-headers come first, as HTTP/2 demands.
    add(kMethod, req.method);
    add(kScheme, req.scheme);
    add(kAuth, req.authority);
    add(kPath, req.path);
    for (auto& [n, v] : req.headers) {
      // HTTP/2 field names must be lower-case; the request's own headers are changed in place.
      for (auto& c : n) c = ascii_lower(c);
      add(n, v);
    }
    auto st = std::make_shared<StreamState>(strand);
    nghttp2_data_provider prd{};
    // A streaming body counts even before it has bytes. Without a body no provider is passed, and
    // the HEADERS frame itself ends the request.
    bool has_body = req.streaming_body || (req.body && !req.body->empty());
    st->streaming = req.streaming_body;
    if (has_body) {
      st->body = req.body;
      prd.source.ptr = st.get();
      prd.read_callback = read_body;
    }
    auto id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(),
                                     has_body ? &prd : nullptr, st.get());
    if (id < 0) {
      // The ids of this connection are used up, so it is marked as closed to further requests.
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) open = false;
      throw Error(id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE ? "connection was not ready"
                                                            : nghttp2_strerror(id));
    }
    st->id = id;
    // From here the map owns the state behind the raw pointers given to nghttp2; without this
    // entry they would dangle once the caller let go.
    streams[id] = st;
    kick();
    return st;
  }

  // Queues a chunk of the body (its bytes already counted in out_bytes by the
  // writer) and, with `end`, ends the body.
  void push_body(const std::shared_ptr<StreamState>& st, Bytes chunk, bool end) {
    if (closed || !st->writable()) {
      st->body_closed = true;
      // The writer counted these bytes in advance; a refused chunk has to be taken off again, as
      // read_body will never see it.
      st->out_bytes -= chunk.size();
      throw Error("request body closed");
    }
    if (!chunk.empty()) st->out.push_back(std::move(chunk));
    if (end) {
      st->out_closed = true;
      st->body_closed = true;
    }
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(session, st->id);
    }
    kick();
  }

  // The reader lets go of the stream: the data it received and never read is
  // credited to the connection (with credit on read nothing else would give it
  // back, and the connection's window would shrink by it for good), and the
  // stream is reset when it is still open.
  void drop(const std::shared_ptr<StreamState>& st) {
    if (!st->dropped) {
      // Set first, so that data arriving from now on is credited by on_data_chunk instead of being
      // queued.
      st->dropped = true;
      std::size_t unread = 0;
      for (const auto& c : st->chunks) unread += c.size();
      st->chunks.clear();
      if (unread && credit_on_read && !closed) {
        nghttp2_session_consume_connection(session, unread);
        if (nghttp2_session_want_write(session)) kick();
      }
    }
    reset(st);
  }

  void reset(const std::shared_ptr<StreamState>& st) {
    // Does nothing for a stream that is already over, which lets a handle cancel repeatedly.
    if (closed || st->ended || st->error || st->id < 0) return;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    st->error = "stream cancelled";
    st->body_closed = true;
    kick();
  }
};

}  // namespace detail

std::shared_ptr<ClientConnection> ClientConnection::start(std::unique_ptr<io::ByteStream> stream,
                                                          ClientSettings settings) {
  auto strand = asio::make_strand(stream->get_executor());
  auto core = std::make_shared<detail::ClientCore>(strand, std::move(stream));
  // Runs before the loops are spawned, so the writer's first pump already finds the connection
  // preface and SETTINGS to send.
  core->init(settings);
  asio::co_spawn(strand, core->writer(), asio::detached);
  asio::co_spawn(strand, core->reader(), asio::detached);
  return std::shared_ptr<ClientConnection>(new ClientConnection(core));
}

ClientConnection::~ClientConnection() { close(); }

bool ClientConnection::is_open() const { return core_->open.load(); }

void ClientConnection::close() {
  // Takes effect at once for callers on any thread, while the rest waits for its turn on the
  // strand. The handler holds the core, so the destructor can call this too.
  core_->open = false;
  asio::dispatch(core_->strand, [core = core_] {
    if (!core->closed) {
      nghttp2_session_terminate_session(core->session, NGHTTP2_NO_ERROR);
      core->fail_all("connection closed");
    }
  });
}

asio::any_io_executor ClientConnection::get_executor() const { return core_->strand; }



namespace {
// Parameters of these strand coroutines are taken by value: the frame then owns its pointers
// however long it stays suspended.
asio::awaitable<std::shared_ptr<detail::StreamState>> submit_on_strand(
    std::shared_ptr<detail::ClientCore> core, Request req) {
  co_return core->submit(req);
}

asio::awaitable<void> wait_head_on_strand(std::shared_ptr<detail::StreamState> st) {
  for (;;) {
    // Checked before the error, so a head that did arrive is still delivered when the stream fails
    // right after it.
    if (st->head_done) co_return;
    if (st->error) throw Error(*st->error);
    if (st->ended) throw Error("stream ended without a response");
    co_await detail::wait_signal(st->signal);
  }
}

asio::awaitable<void> push_on_strand(std::shared_ptr<detail::ClientCore> core,
                                     std::shared_ptr<detail::StreamState> st, Bytes chunk, bool end) {
  core->push_body(st, std::move(chunk), end);
  // Back-pressure: the writer waits while much of its body is still queued.
  while (st->out_bytes > detail::kBodyQueue) {
    if (core->closed || st->error || st->ended) throw Error("request body closed");
    co_await detail::wait_signal(st->room);
  }
}

asio::awaitable<std::chrono::microseconds> ping_on_strand(std::shared_ptr<detail::ClientCore> core) {
  if (core->closed) throw Error(core->close_reason.empty() ? "connection closed" : core->close_reason);
  // There is one waiter slot and one start time, so pings cannot overlap.
  if (core->ping_waiter) throw Error("ping already outstanding");
  auto rv = nghttp2_submit_ping(core->session, NGHTTP2_FLAG_NONE, nullptr);
  if (rv != 0) throw Error(nghttp2_strerror(rv));
  core->ping_rtt.reset();
  core->ping_sent = std::chrono::steady_clock::now();
  auto waiter = std::make_shared<asio::steady_timer>(core->strand);
  // The timer never expires by itself; only the acknowledgement or fail_all() cancels it. No time
  // limit is applied here.
  waiter->expires_at(asio::steady_timer::time_point::max());
  core->ping_waiter = waiter;
  core->kick();
  // Frees the ping slot on every way out, including an exception.
  struct Clear {
    std::shared_ptr<detail::ClientCore> core;
    std::shared_ptr<asio::steady_timer> w;
    ~Clear() {
      if (core->ping_waiter == w) core->ping_waiter.reset();
    }
  } clear{core, waiter};
  if (!core->ping_rtt && !core->closed) co_await detail::wait_signal(*waiter);
  if (core->ping_rtt) co_return *core->ping_rtt;
  throw Error(core->close_reason.empty() ? "connection closed" : core->close_reason);
}

asio::awaitable<std::optional<Bytes>> next_data_on_strand(std::shared_ptr<detail::ClientCore> core,
                                                          std::shared_ptr<detail::StreamState> st, bool credit) {
  for (;;) {
    // Queued data goes first, then the error, then the end: bytes received before a reset are not
    // lost.
    if (!st->chunks.empty()) {
      Bytes b = std::move(st->chunks.front());
      st->chunks.pop_front();
      if (credit && core->credit_on_read && !core->closed && st->id >= 0) {
        // Gives the bytes back to both the stream's and the connection's window; the window update
        // goes out once the writer is kicked.
        nghttp2_session_consume(core->session, st->id, b.size());
        if (nghttp2_session_want_write(core->session)) core->kick();
      }
      co_return b;
    }
    if (st->error) throw Error(*st->error);
    if (st->ended) co_return std::nullopt;
    co_await detail::wait_signal(st->signal);
  }
}
}  // namespace

asio::awaitable<ResponseStream> ClientConnection::submit(Request req) {
  auto core = core_;
  auto st = co_await asio::co_spawn(core->strand, submit_on_strand(core, std::move(req)),
                                    asio::use_awaitable);
  co_return ResponseStream(core, std::move(st));
}

asio::awaitable<Response> ClientConnection::fetch(Request req, std::size_t body_limit) {
  auto rs = co_await submit(std::move(req));
  co_await rs.wait_headers();
  Response out;
  out.status = rs.status();
  out.headers = rs.headers();
  while (auto chunk = co_await rs.next_data()) {
    // Tested before appending, so the body never grows past the limit; exactly body_limit bytes
    // are accepted. With a limit of 100 and 60 held, 40 more pass and 41 fail.
    if (out.body.size() + chunk->size() > body_limit) {
      rs.cancel();
      throw Error("response body too large");
    }
    out.body.insert(out.body.end(), chunk->begin(), chunk->end());
  }
  co_return out;
}

ResponseStream& ResponseStream::operator=(ResponseStream&& o) noexcept {
  if (this != &o) {
    // The stream held so far would otherwise lose its handle without being dropped.
    cancel();
    core_ = std::move(o.core_);
    st_ = std::move(o.st_);
  }
  return *this;
}

ResponseStream::~ResponseStream() { cancel(); }

void ResponseStream::cancel() {
  if (!core_ || !st_) return;
  // The handler has its own pointers, so it can run after this object is destroyed.
  asio::dispatch(core_->strand, [core = core_, st = st_] { core->drop(st); });
}

asio::awaitable<void> ResponseStream::write_body(Bytes chunk) {
  if (!st_) throw Error("no stream");
  if (st_->body_closed) throw Error("request body closed");
  const auto size = chunk.size();
  // Counted before the hand-over, so writes still on their way to the strand fill the queue too.
  // With 200 KiB counted, a 100 KiB chunk makes 300, over 256, and takes the waiting path below.
  if (st_->out_bytes.fetch_add(size) + size <= detail::kBodyQueue) {
    // Room in the queue: the chunk goes to the connection's strand and the writer
    // carries on at once, without waiting for the strand to have taken it. A
    // failure there shows at the next write (the body is closed by then).
    asio::post(core_->strand, [core = core_, st = st_, c = std::move(chunk)]() mutable {
      try {
        core->push_body(st, std::move(c), false);
      } catch (const Error&) {
      }
    });
    co_return;
  }
  co_await asio::co_spawn(core_->strand, push_on_strand(core_, st_, std::move(chunk), false),
                          asio::use_awaitable);
}

void ResponseStream::end_body() {
  if (!core_ || !st_) return;
  // Stops later writes at once, while chunks already posted still go through because push_body
  // does not test this flag.
  st_->body_closed = true;
  // Posted, never run at once: it must come after the chunks posted before it.
  asio::post(core_->strand, [core = core_, st = st_] {
    try {
      core->push_body(st, {}, true);
    } catch (const Error&) {
    }
  });
}

// Read without going through the strand. Status and headers no longer change once wait_headers()
// has returned, so read them after it.
int ResponseStream::status() const { return st_ ? st_->status : 0; }

const Headers& ResponseStream::headers() const {
  static const Headers empty;
  return st_ ? st_->headers : empty;
}

asio::awaitable<void> ResponseStream::wait_headers() {
  if (!st_) throw Error("no stream");
  co_await asio::co_spawn(core_->strand, wait_head_on_strand(st_), asio::use_awaitable);
}

asio::awaitable<std::optional<Bytes>> ResponseStream::next_data() {
  if (!st_) throw Error("no stream");
  co_return co_await asio::co_spawn(core_->strand, next_data_on_strand(core_, st_, true), asio::use_awaitable);
}

asio::awaitable<std::optional<Bytes>> ResponseStream::next_data_held() {
  if (!st_) throw Error("no stream");
  // Takes data without crediting it. With credit on read the peer's window stays reduced until
  // give_credit() returns the bytes, which lets the caller hold the sender back.
  co_return co_await asio::co_spawn(core_->strand, next_data_on_strand(core_, st_, false), asio::use_awaitable);
}

bool ResponseStream::give_credit(std::size_t n) {
  if (!core_ || !st_ || !core_->open.load() || n == 0) return false;
  // One hand-over to the strand carries the credit of every read made until it runs.
  if (st_->credit_pending.fetch_add(n) != 0) return true;
  asio::post(core_->strand, [core = core_, st = st_] {
    const auto credit = st->credit_pending.exchange(0);
    if (!core->credit_on_read || core->closed || st->id < 0 || credit == 0) return;
    nghttp2_session_consume(core->session, st->id, credit);
    if (nghttp2_session_want_write(core->session)) core->kick();
  });
  return true;
}

asio::awaitable<std::chrono::microseconds> ClientConnection::ping() {
  co_return co_await asio::co_spawn(core_->strand, ping_on_strand(core_), asio::use_awaitable);
}

void ClientConnection::set_connection_window(std::int32_t size) {
  asio::dispatch(core_->strand, [core = core_, size] {
    if (core->closed) return;
    // Adjusts the window of stream 0, the connection; the kick sends any update this produces.
    nghttp2_session_set_local_window_size(core->session, NGHTTP2_FLAG_NONE, 0, size);
    core->kick();
  });
}


}  // namespace tavo::h2
