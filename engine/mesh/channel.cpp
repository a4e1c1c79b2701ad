/*
 * Carries many TCP and datagram streams over one byte stream. After the handshake one writer task
 * sends the frames and one reader task dispatches what arrives to the stream states. Stream
 * handles put frames on the control or data queue, or bytes into a stream's credit object, and
 * then wake the writer. Cancelling token_ closes the stream and the queues, which ends the tasks,
 * and the reader's last step closes whatever streams remain. Where both locks are needed,
 * pending_mu_ is taken before streams_mu_.
 */
#include "engine/mesh/channel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "engine/infra/base/log.hpp"
#include "lib/async/select.hpp"

namespace corvel::mesh {

namespace {
constexpr const char* kChannelTarget = "corvel_mesh::channel";

// Reads exactly buf.size() bytes; the count read before the end of stream.
asio::awaitable<std::size_t> read_exact(ByteStream& s, std::span<std::uint8_t> buf) {
  // A read of zero bytes means end of stream, so a result shorter than the buffer tells the caller
  // the stream ended early. Read errors pass through as exceptions.
  std::size_t got = 0;
  while (got < buf.size()) {
    const std::size_t n = co_await s.read_some(buf.subspan(got));
    if (n == 0) break;
    got += n;
  }
  co_return got;
}

// Turns a time point into a plain integer that fits in an atomic; run_liveness() converts it back.
std::int64_t ns_of(tavo::async::Clock::steady_time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- framing ----

asio::awaitable<std::variant<Frame, ChannelError>> read_frame(ByteStream& stream) {
  using R = std::variant<Frame, ChannelError>;
  // A frame is a two-byte big-endian body length and then the body: 01 2c announces 300 bytes. An
  // end of stream inside these two bytes counts as a closed channel, while one inside the body is
  // an I/O error.
  std::uint8_t head[2];
  std::size_t got = 0;
  try {
    got = co_await read_exact(stream, head);
  } catch (const std::system_error& e) {
    co_return R(ChannelError::io(e.code().message()));
  }
  if (got < 2) co_return R(ChannelError::closed());
  const std::size_t len = (std::size_t(head[0]) << 8) | head[1];
  if (len > kMaxFrameBody) co_return R(ChannelError::too_large(len));
  Bytes body(len);
  try {
    got = co_await read_exact(stream, body);
  } catch (const std::system_error& e) {
    co_return R(ChannelError::io(e.code().message()));
  }
  if (got < len) co_return R(ChannelError::io("early eof"));
  auto decoded = decode_frame(body);
  if (auto* err = std::get_if<std::string>(&decoded)) co_return R(ChannelError::decode(*err));
  co_return R(std::move(std::get<Frame>(decoded)));
}

// The frame is encoded in full before anything is written, so an encoding error leaves the stream
// untouched. An empty result means success.
asio::awaitable<std::optional<ChannelError>> send_frame(ByteStream& stream, const Frame& f) {
  Bytes buf;
  if (auto err = write_frame(f, buf)) co_return err;
  try {
    co_await stream.write_all(buf);
  } catch (const std::system_error& e) {
    co_return ChannelError::io(e.code().message());
  }
  co_return std::nullopt;
}

// ---- byte windows ----

asio::awaitable<bool> ByteWindow::acquire(std::uint64_t n) {
  // Takes all n bytes at once or waits. A woken waiter holds nothing yet and must try again, since
  // others may have been faster. With 10 available, acquire(16) still waits after release(4) and
  // succeeds after a further release(2).
  for (;;) {
    enum { waiting, taken, closed } outcome = waiting;
    std::error_code ec;
    co_await tavo::async::detail::async_wait(asio::redirect_error(asio::use_awaitable, ec),
                                             [&](tavo::async::detail::CompletionPtr c) {
                                               // The check and the queueing of the waiter share one
                                               // lock with release() and close(), so a wake-up
                                               // cannot fall between them and be lost.
                                               std::lock_guard lk(mu_);
                                               if (closed_) {
                                                 outcome = closed;
                                                 c->complete({});
                                               } else if (count_ >= n) {
                                                 count_ -= n;
                                                 outcome = taken;
                                                 c->complete({});
                                               } else {
                                                 waiters_.push(std::move(c));
                                               }
                                             });
    if (ec || outcome == closed) co_return false;
    if (outcome == taken) co_return true;
  }
}

// There is no upper limit here; callers must give back no more than was acquired. Everyone is
// woken because the waiters may want different amounts.
void ByteWindow::release(std::uint64_t n) {
  std::lock_guard lk(mu_);
  count_ += n;
  waiters_.wake_all();
}

// Waiters wake with an error, and later calls to acquire() fail even if enough bytes are
// available.
void ByteWindow::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  waiters_.wake_all(asio::error::eof);
}

std::uint64_t ByteWindow::available() const {
  std::lock_guard lk(mu_);
  return count_;
}

// ---- stream handles ----

StreamHandle::StreamHandle(std::shared_ptr<MeshChannel> channel, std::shared_ptr<StreamState> state,
                           std::optional<tavo::async::OneShotReceiver<OpenOutcome>> ack)
    : channel_(std::move(channel)), state_(std::move(state)), ack_(std::move(ack)) {}

// A destructor cannot wait for queue room, so it only marks the stream, and the writer then sends
// the Close or forgets the stream.
StreamHandle::~StreamHandle() {
  if (!closed_.load()) channel_->release_handle(state_);
}

// Streams accepted from the peer have no receiver and count as open at once.
asio::awaitable<std::optional<OpenOutcome>> StreamHandle::acknowledgement() {
  if (!ack_) co_return OpenOutcome{true, 0};
  co_return co_await ack_->receive();
}

// Datagrams go out whole as one frame, and an oversized one is dropped yet reported as sent. TCP
// bytes go through the credit object or through the two byte windows, depending on what was agreed
// for the stream.
asio::awaitable<bool> StreamHandle::send(std::span<const std::uint8_t> bytes) {
  if (closed_.load()) co_return false;
  auto& ch = *channel_;
  if (state_->kind == StreamKind::Datagram) {
    if (!ch.find(state_->sid)) co_return false;
    if (bytes.size() > kMaxDatagram) {
      CORVEL_WARN(kChannelTarget, "mesh udp datagram {} bytes exceeds {}, dropped", bytes.size(),
                  kMaxDatagram);
      co_return true;
    }
    Frame f = frame::Data{state_->sid, Bytes(bytes.begin(), bytes.end())};
    const bool ok = co_await ch.data_.send(std::move(f));
    if (ok) ch.wake_writer();
    co_return ok;
  }
  if (auto credit = state_->credit) {
    // Credit scheme: wait for the peer's answer, then queue within the local
    // send limit and the send budget; the writer sends within the peer's grant.
    for (;;) {
      // The version is read before the state. A change made after this point then ends the wait
      // below at once instead of being missed.
      const auto seen = credit->notifier().version();
      const auto st = credit->state();
      if (credit->closed()) co_return false;
      if (st == StreamCredit::kWindow) break;
      if (st == StreamCredit::kCredit) {
        if (bytes.empty()) co_return true;
        const auto budget_seen = ch.budgets_.send->notifier().version();
        auto n = credit->append_local(bytes);
        if (!n) co_return false;
        if (*n > 0) {
          bytes = bytes.subspan(*n);
          ch.wake_writer();
          continue;
        }
        // Nothing fitted, either because of this stream's limit or because of the shared send
        // budget. Room in either one is a reason to try again.
        co_await tavo::async::select_random(credit->notifier().changed(seen),
                                            ch.budgets_.send->notifier().changed(budget_seen));
        continue;
      }
      co_await credit->notifier().changed(seen);
    }
  }
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kMaxChunk);
    // Each chunk needs room in its own stream's window and in the window shared by all streams. If
    // the second cannot be had, the first is given back.
    if (!co_await state_->send_window->acquire(n)) co_return false;
    if (!co_await ch.channel_window_.acquire(n)) {
      state_->send_window->release(n);
      co_return false;
    }
    {
      // Checking that the stream is still registered and adding to outstanding must happen under
      // one lock. remove_stream() erases the entry under the same lock and then returns whatever
      // outstanding holds, so bytes added after that would be lost to the shared window.
      std::lock_guard lk(ch.streams_mu_);
      auto it = ch.streams_.find(state_->sid);
      if (it == ch.streams_.end() || it->second != state_) {
        state_->send_window->release(n);
        ch.channel_window_.release(n);
        co_return false;
      }
      state_->outstanding.fetch_add(n);
    }
    Frame f = frame::Data{state_->sid, Bytes(bytes.begin(), bytes.begin() + n)};
    if (!co_await ch.data_.send(std::move(f))) co_return false;
    ch.wake_writer();
    bytes = bytes.subspan(n);
  }
  co_return true;
}

// Waits until the flow control scheme is known. A credit stream that has been closed still
// delivers its stored bytes, and nullopt follows once read_local() reports the end. In window mode
// the chunks come from the inbox.
asio::awaitable<std::optional<Bytes>> StreamHandle::read_chunk() {
  if (auto credit = state_->credit) {
    for (;;) {
      const auto seen = credit->notifier().version();
      const auto st = credit->state();
      if (st == StreamCredit::kWindow) break;
      if (st == StreamCredit::kCredit || credit->closed()) {
        bool end = false;
        auto d = credit->read_local(end);
        if (!d.empty()) co_return d;
        if (end) co_return std::nullopt;
      }
      co_await credit->notifier().changed(seen);
    }
  }
  co_return co_await state_->inbox->receive();
}

// The consumer calls this after using up n received bytes, which lets the peer send more. Datagram
// streams have no window and are skipped.
asio::awaitable<void> StreamHandle::return_credit(std::uint32_t n) {
  if (state_->kind != StreamKind::Tcp || n == 0) co_return;
  if (!channel_->find(state_->sid)) co_return;
  if (state_->credit && state_->credit->state() != StreamCredit::kWindow) {
    state_->credit->consume(n);  // CreditConsumed and a new grant follow from the writer
    co_return;
  }
  // The count is lowered before the WindowUpdate is queued; otherwise fresh data from the peer
  // could meet the old count and be treated as a violation. The subtraction stops at zero: 100
  // unreturned and n = 150 leave 0 rather than wrapping round. A failed exchange reloads cur.
  std::uint64_t cur = state_->unreturned.load();
  while (!state_->unreturned.compare_exchange_weak(cur, cur - std::min<std::uint64_t>(cur, n))) {
  }
  Frame f = frame::WindowUpdate{state_->sid, n};
  co_await channel_->queue_frame(std::move(f));
}

asio::awaitable<void> StreamHandle::close(std::uint16_t code) {
  // The exchange lets the first call do the work and turns later ones into no-ops. It also keeps
  // the destructor from marking the stream as dropped.
  if (closed_.exchange(true)) co_return;
  // The stream was reset (its Close already queued): the end needs no frame of its own.
  if (state_->close_sent.load()) {
    channel_->remove_stream(state_->sid);
    co_return;
  }
  // The stream stays registered here because the writer still has to poll its credit object for
  // the remaining frames. It is removed once the Close has been written.
  if (state_->credit && state_->credit->state() == StreamCredit::kCredit && channel_->find(state_->sid)) {
    // The writer sends the Close: after every queued byte (0), or next (a reset).
    if (code == close_code::kOrderly)
      state_->credit->request_finish();
    else
      state_->credit->reset(code);
    co_return;
  }
  channel_->remove_stream(state_->sid);
  // An orderly end follows the stream's queued Data frames on the data queue,
  // so it never overtakes them; a reset leaves on the control queue at once.
  if (code == close_code::kOrderly) {
    Frame f = frame::Close{state_->sid, code};
    if (!channel_->token_.is_cancelled() && co_await channel_->data_.send(std::move(f)))
      channel_->wake_writer();
    co_return;
  }
  Frame f = frame::Close{state_->sid, code};
  co_await channel_->queue_frame(std::move(f));
}

// ---- the channel ----

MeshChannel::MeshChannel(std::unique_ptr<ByteStream> stream, tavo::async::CancelToken token,
                         asio::any_io_executor ex, tavo::async::Clock& clock, BudgetPair budgets,
                         bool credit_mode, std::shared_ptr<tavo::async::TaskTracker> tasks)
    : stream_(std::move(stream)),
      owner_(std::move(token)),
      token_(owner_.child()),
      ex_(std::move(ex)),
      io_(asio::make_strand(ex_)),
      clock_(clock),
      tasks_(std::move(tasks)),
      budgets_(std::move(budgets)),
      credit_mode_(credit_mode) {}

MeshChannel::~MeshChannel() {
  on_cancel_.reset();
  if (stream_) stream_->close();
}

asio::awaitable<std::variant<MeshChannel::Established, ChannelError>> MeshChannel::handshake(
    std::string alias, std::unique_ptr<ByteStream> stream, tavo::async::CancelToken token,
    asio::any_io_executor ex, tavo::async::Clock& clock, BudgetPair budgets,
    std::shared_ptr<tavo::async::TaskTracker> tasks) {
  using R = std::variant<Established, ChannelError>;
  // While the handshake runs, cancellation closes the stream directly, which is how a pending read
  // or write gets interrupted. The raw pointer is valid because stream is still owned by this
  // coroutine.
  ByteStream* raw = stream.get();
  auto stop = token.on_cancel([raw] { raw->close(); });
  const Frame hello = frame::Hello{1, std::move(alias), std::uint8_t{2}};
  if (auto err = co_await send_frame(*stream, hello)) co_return R(*err);
  auto reply = co_await read_frame(*stream);
  if (auto* err = std::get_if<ChannelError>(&reply)) co_return R(*err);
  auto& f = std::get<Frame>(reply);
  if (auto* e = std::get_if<frame::HelloErr>(&f)) {
    CORVEL_WARN(kChannelTarget, "mesh channel HelloErr code={} msg={}", e->code, e->msg);
    co_return R(ChannelError::rejected(e->code));
  }
  auto* ok = std::get_if<frame::HelloOk>(&f);
  if (!ok) co_return R(ChannelError::closed());
  // The callback has to go before the stream is moved into the channel; start() installs the
  // channel's own.
  stop.reset();
  // Credit mode needs the peer's agreement: a flow_control of 2 in the reply turns it on, and with
  // anything else TCP streams use byte windows.
  const bool credit = ok->flow_control == std::uint8_t{2};
  auto ch =
      std::shared_ptr<MeshChannel>(new MeshChannel(std::move(stream), std::move(token), std::move(ex), clock,
                                                   std::move(budgets), credit, std::move(tasks)));
  ch->start();
  co_return R(Established{ch, ok->mesh_ip, ok->group_id, ch->events_});
}

void MeshChannel::start() {
  // Gives the liveness check a starting point, so that a new channel is not judged dead before its
  // first frame.
  last_frame_ns_.store(ns_of(clock_.now()));
  // The channel stores this callback itself, so a strong pointer in it would keep the channel
  // alive for ever.
  std::weak_ptr<MeshChannel> weak = shared_from_this();
  on_cancel_ = token_.on_cancel([weak] {
    auto self = weak.lock();
    if (!self) return;
    // The reader and writer use the stream on the I/O strand, so closing it is posted there too.
    // The queues and the shared window are closed right away to release waiting senders.
    asio::post(self->io_, [self] { self->stream_->close(); });
    self->control_.close();
    self->data_.close();
    self->channel_window_.close();
    self->wake_writer();
  });
  auto self = shared_from_this();
  // The channel is passed as a parameter, which the coroutine keeps until it finishes. A captured
  // pointer would be gone with the temporary lambda.
  launch(io_,
         [](std::shared_ptr<MeshChannel> c) -> asio::awaitable<void> { co_await c->run_writer(); }(self));
  launch(io_,
         [](std::shared_ptr<MeshChannel> c) -> asio::awaitable<void> { co_await c->run_reader(); }(self));
}

void MeshChannel::launch(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  // Each task runs on a strand of its own over `ex`; over the I/O strand that
  // strand still runs everything through the I/O strand.
  if (!tasks_) {
    asio::co_spawn(asio::make_strand(ex), std::move(task), asio::detached);
    return;
  }
  // The tracker may refuse new tasks. A channel lacking one of its tasks cannot work, so it is
  // cancelled as a whole.
  if (!tasks_->spawn(ex, std::move(task))) token_.cancel();
}

// Raises a version number. The writer notes that number before it looks for work, so a wake-up
// during the search is not lost.
void MeshChannel::wake_writer() {
  writer_wake_.modify([](std::uint64_t& v) { ++v; });
}

// Does not wait: if the control queue is full or closed, the frame is dropped and the result is
// false. This keeps the reader from stalling behind a slow writer.
bool MeshChannel::push_control(Frame f) {
  if (control_.try_send(std::move(f)) != tavo::async::TrySend::ok) return false;
  wake_writer();
  return true;
}

// Unlike push_control(), this waits for room in the queue, which suits callers acting for a single
// stream.
asio::awaitable<bool> MeshChannel::queue_frame(Frame f) {
  if (token_.is_cancelled()) co_return false;
  const bool ok = co_await control_.send(std::move(f));
  if (ok) wake_writer();
  co_return ok;
}

// The caller must hold both locks. Opens from the peer that await acceptance count as well, so
// they use up the limit like running streams.
std::size_t MeshChannel::count_kind(StreamKind kind) {
  std::size_t n = 0;
  for (const auto& [sid, p] : pending_)
    if (kind_of_proto(p.first) == kind) ++n;
  for (const auto& [sid, s] : streams_)
    if (s->kind == kind) ++n;
  return n;
}

std::size_t MeshChannel::stream_count(StreamKind kind) {
  std::lock_guard l1(pending_mu_);
  std::lock_guard l2(streams_mu_);
  return count_kind(kind);
}

// The stream may be removed as soon as the lock is released; the shared pointer keeps its state
// usable all the same.
std::shared_ptr<StreamState> MeshChannel::find(std::uint64_t sid) {
  std::lock_guard lk(streams_mu_);
  auto it = streams_.find(sid);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamState> MeshChannel::make_state(std::uint64_t sid, StreamKind kind, bool local,
                                                     bool credit) {
  auto s = std::make_shared<StreamState>();
  s->sid = sid;
  s->kind = kind;
  // A TCP stream's queue holds at most the stream window in bytes; the reader
  // resets a peer that sends beyond it before the queue could grow further.
  s->inbox = std::make_shared<tavo::async::Channel<Bytes>>(kind == StreamKind::Tcp ? kStreamWindow + 1
                                                                                   : kDatagramQueue);
  if (kind == StreamKind::Tcp) s->send_window = std::make_shared<ByteWindow>(kStreamWindow);
  if (credit) {
    std::weak_ptr<MeshChannel> weak = weak_from_this();
    // A stream opened here waits for the peer's answer before its scheme is settled, while an
    // accepted one starts in credit mode because the peer's Open asked for it. The callback holds
    // a weak pointer since the channel owns this state.
    s->credit = std::make_shared<StreamCredit>(
        budgets_, local ? StreamCredit::kOpening : StreamCredit::kCredit, [weak] {
          if (auto c = weak.lock()) c->wake_writer();
        });
  }
  // The peer already knows a stream it opened itself, so dropping the handle must lead to a Close.
  s->open_sent = !local;
  return s;
}

asio::awaitable<std::unique_ptr<StreamHandle>> MeshChannel::open_stream(const OpenRequest& req) {
  if (token_.is_cancelled()) co_return nullptr;
  const auto kind = kind_of_proto(req.proto);
  // Ids made here are odd, and the step of 2 keeps concurrent callers apart: counter values 4 and
  // 6 give ids 5 and 7.
  const std::uint64_t sid = next_sid_.fetch_add(2) | 1;
  const bool credit = kind == StreamKind::Tcp && credit_mode_;
  auto state = make_state(sid, kind, true, credit);
  auto [tx, rx] = tavo::async::OneShot<OpenOutcome>::make();
  state->open_result.emplace(std::move(tx));
  {
    // The limit check and the insertion share both locks, so two callers cannot take the last free
    // slot together. The stream is registered before its Open is queued because the writer
    // discards an Open whose stream it cannot find.
    std::lock_guard l1(pending_mu_);
    std::lock_guard l2(streams_mu_);
    if (count_kind(kind) >= kStreamsPerKind || streams_.count(sid) || pending_.count(sid)) co_return nullptr;
    streams_.emplace(sid, state);
  }
  auto handle = std::make_unique<StreamHandle>(shared_from_this(), state, std::move(rx));
  Frame open =
      frame::Open{sid,          req.peer_ip,  req.proto,
                  req.src_port, req.dst_port, credit ? std::optional<std::uint8_t>(2) : std::nullopt};
  if (!co_await queue_frame(std::move(open))) {
    remove_stream(sid);
    co_return nullptr;
  }
  // The handle is returned before the peer has answered; acknowledgement() delivers the outcome.
  co_return handle;
}

asio::awaitable<std::unique_ptr<StreamHandle>> MeshChannel::accept_stream(std::uint64_t sid) {
  std::shared_ptr<StreamState> state;
  {
    // The id moves from pending to running under both locks, so neither the limit nor the
    // duplicate check ever sees it missing. An id that is unknown or was already accepted gives
    // null.
    std::lock_guard l1(pending_mu_);
    std::lock_guard l2(streams_mu_);
    auto p = pending_.find(sid);
    if (p == pending_.end() || streams_.count(sid)) co_return nullptr;
    const auto kind = kind_of_proto(p->second.first);
    const bool credit = p->second.second;
    pending_.erase(p);
    state = make_state(sid, kind, false, credit);
    streams_.emplace(sid, state);
  }
  auto handle = std::make_unique<StreamHandle>(shared_from_this(), state, std::nullopt);
  Frame ok = frame::OpenOk{sid, state->credit ? std::optional<std::uint8_t>(2) : std::nullopt};
  if (!co_await queue_frame(std::move(ok))) {
    remove_stream(sid);
    co_return nullptr;
  }
  co_return handle;
}

// May be called repeatedly; an id that is not registered does nothing more. The state is taken out
// under the locks and closed after they are released, so whatever the closing wakes can use the
// channel again.
void MeshChannel::remove_stream(std::uint64_t sid) {
  std::shared_ptr<StreamState> s;
  {
    std::lock_guard l1(pending_mu_);
    std::lock_guard l2(streams_mu_);
    pending_.erase(sid);
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
  }
  if (s->credit) s->credit->close();
  if (s->send_window) s->send_window->close();
  // The peer's later WindowUpdate frames for this id are ignored, so the unconfirmed bytes must go
  // back here. With 300 bytes outstanding, the shared window regains 300.
  if (const auto out = s->outstanding.exchange(0)) channel_window_.release(out);
  s->open_result.reset();
  s->inbox->close();
}

void MeshChannel::release_handle(const std::shared_ptr<StreamState>& state) {
  {
    std::lock_guard lk(streams_mu_);
    auto it = streams_.find(state->sid);
    // The pointer comparison protects a newer stream that has the same id.
    if (it == streams_.end() || it->second != state) return;
    it->second->handle_dropped = true;
  }
  wake_writer();
}

std::optional<Frame> MeshChannel::next_stream_frame() {
  for (;;) {
    // The id is copied out of the locked scan because remove_stream() takes both locks itself. A
    // dropped stream whose Open was never sent is forgotten silently, and the search starts again.
    std::uint64_t sid = 0;
    bool open_sent = false;
    bool found = false;
    {
      std::lock_guard lk(streams_mu_);
      for (auto& [id, s] : streams_) {
        if (!s->handle_dropped) continue;
        sid = id;
        open_sent = s->open_sent;
        found = true;
        break;
      }
    }
    if (!found) break;
    if (open_sent) {
      // Sent once: the writer removes the stream after writing the Close.
      std::lock_guard lk(streams_mu_);
      if (auto it = streams_.find(sid); it != streams_.end()) it->second->handle_dropped = false;
      return Frame(frame::Close{sid, close_code::kLocalGone});
    }
    remove_stream(sid);
  }
  // Credit streams in rotation, one position further on each call.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<StreamCredit>>> credit;
  {
    std::lock_guard lk(streams_mu_);
    for (auto& [id, s] : streams_)
      if (s->credit) credit.emplace_back(id, s->credit);
  }
  if (credit.empty()) return std::nullopt;
  const std::size_t n = credit.size();
  // With 3 streams and the cursor at 2, the order is 2, 0, 1. If stream 0 has a frame, the cursor
  // moves to 1, so a busy stream cannot hold back the others.
  const std::size_t start = cursor_ % n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t pos = (start + i) % n;
    if (auto f = credit[pos].second->poll_frame(credit[pos].first)) {
      cursor_ = (pos + 1) % n;
      return f;
    }
  }
  cursor_ = (cursor_ + 1) % n;
  return std::nullopt;
}

// Setting close_sent tells a later StreamHandle::close() to send no frame of its own. A stream
// without credit is removed at once and its Close goes to the control queue.
void MeshChannel::reset_stream(const std::shared_ptr<StreamState>& s, std::uint16_t code) {
  s->close_sent = true;
  if (s->credit) {
    s->credit->reset(code);  // the writer sends the Close and then forgets the stream
    return;
  }
  remove_stream(s->sid);
  push_control(frame::Close{s->sid, code});
}

asio::awaitable<void> MeshChannel::run_writer() {
  // Stream frames and queued frames take turns at being asked first, so a steady flow of one kind
  // cannot shut out the other. Within the queues, control goes before data.
  bool streams_first = true;
  for (;;) {
    const std::uint64_t seen = writer_wake_.version();
    if (token_.is_cancelled()) break;
    std::optional<Frame> f;
    const auto from_queues = [&]() -> std::optional<Frame> {
      if (auto c = control_.try_receive()) return c;
      return data_.try_receive();
    };
    if (streams_first) {
      f = next_stream_frame();
      if (!f) f = from_queues();
    } else {
      f = from_queues();
      if (!f) f = next_stream_frame();
    }
    streams_first = !streams_first;
    if (!f) {
      // The writer leaves here only when nothing is left to send, so frames still queued at
      // closing are attempted first.
      if (control_.is_closed() && data_.is_closed()) break;
      // A budget change during the search would already be part of this version, and the wait
      // below would miss it. Comparing with the version recorded at the last idle point catches it
      // and causes one more search.
      const auto budget_seen = budgets_.receive->notifier().version();
      if (budget_seen != receive_budget_seen_) {
        receive_budget_seen_ = budget_seen;
        continue;  // a block came back: grants may grow again
      }
      co_await tavo::async::select_random(writer_wake_.changed(seen),
                                          budgets_.receive->notifier().changed(budget_seen));
      continue;
    }
    // An Open can still be queued when its stream is removed or its handle dropped. Setting
    // open_sent under the same lock as that check settles whether the peer must get a Close later
    // or can be left unaware of the stream.
    if (auto* o = std::get_if<frame::Open>(&*f)) {
      bool send = false;
      {
        std::lock_guard lk(streams_mu_);
        auto it = streams_.find(o->sid);
        if (it != streams_.end() && !it->second->handle_dropped) {
          it->second->open_sent = true;
          send = true;
        }
      }
      if (!send) {
        remove_stream(o->sid);
        continue;
      }
    }
    // A returned error ends the writer. Because frames are written from this one loop, their bytes
    // cannot mix on the stream.
    if (co_await send_frame(*stream_, *f)) break;
    if (auto* c = std::get_if<frame::Close>(&*f)) remove_stream(c->sid);
    // The credit object learns of the acceptance only after the OpenOk has been written, not when
    // it is queued.
    if (auto* ok = std::get_if<frame::OpenOk>(&*f); ok && ok->flow_control == std::uint8_t{2}) {
      if (auto s = find(ok->sid); s && s->credit) s->credit->mark_acknowledged();
    }
  }
  // Also reached after a write error; the cancellation closes the stream and so ends the reader
  // too.
  token_.cancel();
}

// The first Ping goes out immediately and the next after each interval. The peer's answers, like
// any other frame, refresh the time that run_liveness() checks.
asio::awaitable<void> MeshChannel::run_keepalive() {
  for (;;) {
    push_control(frame::Ping{});
    auto r = co_await tavo::async::select_random(clock_.sleep_for(kKeepalive), until_cancelled(token_));
    if (r.index() == 1 || token_.is_cancelled()) co_return;
  }
}

// Sleeps until the last known frame would be too old, then looks at the time again, since frames
// may have arrived meanwhile. If the limit were 30 s, a frame 10 s into the wait would move the
// next deadline to second 40.
asio::awaitable<void> MeshChannel::run_liveness() {
  for (;;) {
    const auto last = tavo::async::Clock::steady_time(std::chrono::nanoseconds(last_frame_ns_.load()));
    const auto deadline = std::chrono::time_point_cast<tavo::async::Clock::duration>(last + kLiveness);
    auto r = co_await tavo::async::select_random(clock_.sleep_until(deadline), until_cancelled(token_));
    if (r.index() == 1 || token_.is_cancelled()) co_return;
    const auto now_last = tavo::async::Clock::steady_time(std::chrono::nanoseconds(last_frame_ns_.load()));
    if (clock_.now() >= now_last + kLiveness) {
      CORVEL_WARN(kChannelTarget, "mesh channel dead (no frame in {}s)", kLiveness.count());
      token_.cancel();
      co_return;
    }
  }
}

asio::awaitable<void> MeshChannel::run_reader() {
  auto self = shared_from_this();
  // The two timer tasks run on the general executor, away from the I/O strand, and stop when
  // token_ is cancelled.
  launch(ex_,
         [](std::shared_ptr<MeshChannel> c) -> asio::awaitable<void> { co_await c->run_keepalive(); }(self));
  launch(ex_,
         [](std::shared_ptr<MeshChannel> c) -> asio::awaitable<void> { co_await c->run_liveness(); }(self));
  for (;;) {
    if (token_.is_cancelled()) break;
    auto r = co_await read_frame(*stream_);
    if (std::holds_alternative<ChannelError>(r)) break;
    // Any decoded frame counts as a sign of life, whatever its type.
    last_frame_ns_.store(ns_of(clock_.now()));
    bool end = false;
    on_frame(std::move(std::get<Frame>(r)), end);
    if (end) break;
  }
  channel_end();
}

void MeshChannel::on_peer_open(const frame::Open& o) {
  const auto kind = kind_of_proto(o.proto);
  // Credit is considered for proto 1 only. Asking for it on a channel that did not agree to credit
  // mode gets the open refused.
  const bool wants_credit = o.proto == 1 && o.flow_control == std::uint8_t{2};
  bool refuse = false;
  {
    std::lock_guard l1(pending_mu_);
    std::lock_guard l2(streams_mu_);
    refuse = count_kind(kind) >= kStreamsPerKind || (wants_credit && !credit_mode()) ||
             pending_.count(o.sid) || streams_.count(o.sid);
    if (!refuse) pending_.emplace(o.sid, std::make_pair(o.proto, wants_credit));
  }
  if (refuse) {
    push_control(frame::OpenErr{o.sid, open_error::kRefused});
    return;
  }
  // The id is already pending when the event goes out, so a consumer that reacts at once finds it
  // in accept_stream(). If the event queue has no room, the entry is taken back and the peer is
  // told.
  ChannelEvent ev{ChannelEvent::InboundOpen{o.sid, o.peer_ip, o.src_port, o.dst_port, o.proto}};
  if (events_->try_send(std::move(ev)) != tavo::async::TrySend::ok) {
    remove_stream(o.sid);
    {
      std::lock_guard l1(pending_mu_);
      pending_.erase(o.sid);
    }
    push_control(frame::OpenErr{o.sid, open_error::kNoRoom});
  }
}

// Runs inside the reader, so nothing here waits: queues are offered items and refuse them when
// full. A return inside the visitor leaves only the visitor, and setting end stops the reader, as
// a hello frame after the handshake does.
void MeshChannel::on_frame(Frame f, bool& end) {
  using namespace frame;
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Hello> || std::is_same_v<T, HelloOk> || std::is_same_v<T, HelloErr>) {
          end = true;
        } else if constexpr (std::is_same_v<T, Ping>) {
          push_control(Pong{});
        } else if constexpr (std::is_same_v<T, Pong>) {
        } else if constexpr (std::is_same_v<T, Signal>) {
          // Signals are dropped once fewer than kSignalRoom slots are free, which leaves those
          // slots to opens and the final Closed event.
          if (kEventQueue - events_->size() >= kSignalRoom)
            events_->try_send(ChannelEvent{ChannelEvent::Signal{v.peer_ip, std::move(v.payload)}});
        } else if constexpr (std::is_same_v<T, Open>) {
          on_peer_open(v);
        } else if constexpr (std::is_same_v<T, OpenOk>) {
          // Swapping the sender out under the lock makes the answer happen once; a repeated OpenOk
          // finds an empty slot. The credit object is informed before the opener, so the scheme is
          // settled when the opener resumes.
          std::optional<tavo::async::OneShotSender<OpenOutcome>> slot;
          {
            std::lock_guard lk(streams_mu_);
            if (auto it = streams_.find(v.sid); it != streams_.end())
              std::swap(slot, it->second->open_result);
          }
          if (auto s = find(v.sid); s && s->credit)
            s->credit->accept_open_ok(v.flow_control == std::uint8_t{2});
          if (slot) slot->send(OpenOutcome{true, 0});
        } else if constexpr (std::is_same_v<T, OpenErr>) {
          std::optional<tavo::async::OneShotSender<OpenOutcome>> slot;
          {
            std::lock_guard lk(streams_mu_);
            if (auto it = streams_.find(v.sid); it != streams_.end())
              std::swap(slot, it->second->open_result);
          }
          // The refusal code is delivered before the stream is torn down, so the opener learns the
          // reason.
          if (slot) slot->send(OpenOutcome{false, v.code});
          remove_stream(v.sid);
        } else if constexpr (std::is_same_v<T, Data>) {
          auto s = find(v.sid);
          // Data for an unknown id is ignored, since the peer may have sent it before learning
          // that the stream had ended.
          if (!s) return;
          if (s->credit && s->credit->state() != StreamCredit::kWindow) {
            if (!s->credit->push_data(v.bytes)) reset_stream(s, close_code::kFlowViolation);
            return;
          }
          if (s->kind == StreamKind::Datagram) {
            s->inbox->try_send(std::move(v.bytes));  // dropped when full
            return;
          }
          const std::uint64_t n = v.bytes.size();
          // The peer may have at most one stream window in flight; beyond it
          // the stream is reset rather than buffered.
          if (n > kMaxChunk || s->unreturned.fetch_add(n) + n > kStreamWindow ||
              s->inbox->try_send(std::move(v.bytes)) != tavo::async::TrySend::ok)
            reset_stream(s, close_code::kFlowViolation);
        } else if constexpr (std::is_same_v<T, WindowUpdate>) {
          auto s = find(v.sid);
          if (!s || !s->send_window) return;
          // Credit streams use their own frames, so a WindowUpdate in that mode breaks the
          // protocol and resets the stream.
          if (s->credit && s->credit->state() == StreamCredit::kCredit) {
            reset_stream(s, close_code::kFlowViolation);
            return;
          }
          // The peer cannot confirm more than was sent: with 1000 outstanding and a delta of 1500,
          // n is 1000. Both windows get the same n because send() took the bytes from both, and
          // neither can grow past its starting size.
          std::uint64_t cur = s->outstanding.load();
          std::uint64_t n = 0;
          do {
            n = std::min<std::uint64_t>(v.delta, cur);
          } while (!s->outstanding.compare_exchange_weak(cur, cur - n));
          if (n > 0) {
            s->send_window->release(n);
            channel_window_.release(n);
          }
        } else if constexpr (std::is_same_v<T, CreditRequest> || std::is_same_v<T, CreditGrant> ||
                             std::is_same_v<T, CreditConsumed>) {
          auto s = find(v.sid);
          if (!s) return;
          if (!s->credit) {
            remove_stream(v.sid);
            push_control(Close{v.sid, close_code::kFlowViolation});
            return;
          }
          bool accepted = false;
          // Each handler reports whether the peer's value was acceptable; a false result resets
          // the stream.
          if constexpr (std::is_same_v<T, CreditRequest>) accepted = s->credit->on_request(v.upto);
          if constexpr (std::is_same_v<T, CreditGrant>) accepted = s->credit->on_grant(v.upto);
          if constexpr (std::is_same_v<T, CreditConsumed>) accepted = s->credit->on_consumed(v.upto);
          if (!accepted) reset_stream(s, close_code::kFlowViolation);
        } else if constexpr (std::is_same_v<T, Close>) {
          // A nonzero code aborts the credit object before removal. After an orderly end it is
          // merely closed, and read_chunk() can still hand out what was stored.
          if (v.code != 0)
            if (auto s = find(v.sid); s && s->credit) s->credit->abort();
          remove_stream(v.sid);
        }
      },
      f);
}

void MeshChannel::channel_end() {
  // Read first, because owner_ is cancelled at the end of this method. Cancelling the child token_
  // alone does not count as a stop by the owner.
  const bool stopped = owner_.is_cancelled() || closed_by_owner_.load();
  token_.cancel();
  channel_window_.close();
  std::map<std::uint64_t, std::shared_ptr<StreamState>> taken;
  {
    std::lock_guard l1(pending_mu_);
    std::lock_guard l2(streams_mu_);
    // Taking the whole map leaves nothing for later lookups to find, and the streams can be closed
    // without holding the locks.
    taken.swap(streams_);
    pending_.clear();
  }
  for (auto& [sid, s] : taken) {
    if (s->credit) s->credit->close();
    if (s->send_window) s->send_window->close();
    s->open_result.reset();
    s->inbox->close();
  }
  // Closed is reported only when the channel ended by itself, and it must be queued before the
  // event queue is closed.
  if (!stopped) events_->try_send(ChannelEvent{ChannelEvent::Closed{}});
  events_->close();
  owner_.cancel();
}

}  // namespace corvel::mesh
