/*
 * Runs the yamux protocol state for one connection without doing any I/O. Input bytes are cut into
 * headers and payloads; headers update the stream table and may queue replies, and payloads land
 * in per-stream buffers that read() drains. Everything meant for the peer is appended to one
 * output buffer, whose size also throttles both input and writes, so the caller has to keep taking
 * it. The first error ends the session for good: later calls check it and stop changing the
 * protocol state, but queued output can still be taken.
 */
#include "lib/yamux/session.hpp"

#include <algorithm>
#include <cstring>

namespace tavo::yamux {

const char* config_error_text(ConfigError e) {
  switch (e) {
    case ConfigError::None: return "no error";
    case ConfigError::ZeroStreams: return "yamux maximum number of streams must be at least 1";
    case ConfigError::WindowTooSmall: return "yamux connection window must be at least 256 KiB per stream";
    case ConfigError::ZeroSplitSize: return "yamux split send size must be at least 1";
  }
  return "unknown";
}

ConfigError validate(const Config& c) {
  if (c.max_streams == 0) return ConfigError::ZeroStreams;
  if (c.split_send_size == 0) return ConfigError::ZeroSplitSize;
  // The product is computed in 64 bits, so a large stream count cannot wrap and pass. With
  // max_streams 8 the smallest accepted window is 8 * 262144 = 2097152.
  if (c.max_connection_receive_window < std::uint64_t{kDefaultStreamWindow} * c.max_streams)
    return ConfigError::WindowTooSmall;
  return ConfigError::None;
}

const char* session_error_text(SessionError e) {
  switch (e) {
    case SessionError::None: return "no error";
    case SessionError::InvalidConfig: return "invalid yamux configuration";
    case SessionError::Protocol: return "yamux protocol violation";
    case SessionError::WindowExceeded: return "yamux peer exceeded its receive window";
    case SessionError::KeepAliveTimeout: return "yamux keep-alive timeout";
    case SessionError::RemoteGoAway: return "yamux session ended by peer";
    case SessionError::Closed: return "yamux session closed";
  }
  return "unknown";
}

const char* open_error_text(OpenError e) {
  switch (e) {
    case OpenError::None: return "no error";
    case OpenError::StreamLimit: return "yamux session reached its stream limit";
    case OpenError::GoingAway: return "yamux session is going away";
    case OpenError::SessionClosed: return "yamux session closed";
  }
  return "unknown";
}

const char* stream_error_text(StreamError e) {
  switch (e) {
    case StreamError::None: return "no error";
    case StreamError::UnknownStream: return "unknown yamux stream";
    case StreamError::Reset: return "yamux stream reset";
    case StreamError::WriteClosed: return "yamux stream closed for writing";
    case StreamError::SessionClosed: return "yamux session closed";
  }
  return "unknown";
}

// An unusable config does not throw; the session simply starts out ended with InvalidConfig.
// Clients number their streams 1, 3, 5 and servers 2, 4, 6, so both sides can open streams without
// agreeing on ids first.
Session::Session(Mode mode, Config config, TimePoint now)
    : mode_(mode), config_(config), next_id_(mode == Mode::Client ? 1 : 2) {
  if (validate(config_) != ConfigError::None) error_ = SessionError::InvalidConfig;
  if (config_.keepalive_interval.count() > 0) next_ping_ = now + config_.keepalive_interval;
}

void Session::emit(FrameType t, std::uint16_t fl, std::uint32_t id, std::uint32_t len) {
  append_header(out_, FrameHeader{t, fl, id, len});
}

// Swapping leaves out_ empty, which is what lets a stalled feed() or write() continue.
std::vector<std::uint8_t> Session::take_output() {
  std::vector<std::uint8_t> o;
  o.swap(out_);
  return o;
}

// Ends the session. Only the first cause is kept, and at most one go-away is sent. The streams
// stay in the table, marked reset and with unread data dropped, so their holders see Reset until
// they call release(). The go-away only sits in out_, so the caller still has to take and send it.
void Session::fail(SessionError e, GoAwayCode code) {
  if (error_ != SessionError::None) return;
  error_ = e;
  if (!local_go_away_) {
    local_go_away_ = true;
    emit(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(code));
  }
  for (auto& [id, s] : streams_) {
    s.reset = true;
    s.buf.clear();
    s.buf_off = 0;
  }
  inbound_.clear();
  payload_left_ = 0;
  payload_stream_ = 0;
}

void Session::close() { fail(SessionError::Closed, GoAwayCode::Normal); }

// Unlike fail(), this queues no go-away and keeps the stream buffers: read() hands out buffered
// bytes before it looks at the reset flag. Streams whose peer had already sent FIN are not marked
// reset.
void Session::feed_eof() {
  if (error_ != SessionError::None) return;
  error_ = SessionError::Closed;
  for (auto& [id, s] : streams_) {
    if (!s.remote_fin) s.reset = true;
  }
}

std::size_t Session::feed(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  while (used < bytes.size()) {
    if (error_ != SessionError::None) return bytes.size();  // swallow after the end
    // Payload is taken even while output is backed up, because storing or dropping it queues no
    // reply.
    if (payload_left_ > 0) {
      std::size_t n = std::min<std::size_t>(payload_left_, bytes.size() - used);
      handle_payload(bytes.subspan(used, n));
      payload_left_ -= static_cast<std::uint32_t>(n);
      used += n;
      continue;
    }
    // at a frame boundary: honour output back-pressure
    if (out_.size() >= config_.max_pending_output) break;
    // A header may arrive in pieces: with 5 bytes already held, at most 7 more are copied, and the
    // header is handled once all 12 are there.
    std::size_t n = std::min(kHeaderSize - hdr_have_, bytes.size() - used);
    std::memcpy(hdr_buf_ + hdr_have_, bytes.data() + used, n);
    hdr_have_ += n;
    used += n;
    if (hdr_have_ == kHeaderSize) {
      hdr_have_ = 0;
      handle_header();
    }
  }
  return used;
}

// Lets the acknowledgement of an inbound stream ride on whichever frame goes out first; clearing
// the flag keeps it from being sent twice.
std::uint16_t Session::take_ack_flag(Stream& s) {
  if (s.need_ack) {
    s.need_ack = false;
    return flags::Ack;
  }
  return 0;
}

// Acts on one complete header: answers or records session frames, then finds, creates or refuses
// the stream, and last sets up where the payload goes. Each fail() is followed by a return, since
// fail() has already cleared the payload state that the last step would set again.
void Session::handle_header() {
  FrameHeader h;
  if (decode_header(std::span<const std::uint8_t>(hdr_buf_, kHeaderSize), h) != HeaderError::None) {
    fail(SessionError::Protocol, GoAwayCode::ProtocolError);
    return;
  }
  cur_ = h;
  payload_stream_ = 0;
  payload_left_ = 0;

  if (h.type == FrameType::Ping) {
    if (h.flags & flags::Syn) {
      // The answer has to carry the same value, as that is how the sender matches it to its ping.
      emit(FrameType::Ping, flags::Ack, 0, h.length);
    } else if (h.flags & flags::Ack) {
      // Only the answer to the latest ping counts; an answer to an earlier one is ignored.
      if (ping_outstanding_ && h.length == ping_waiting_) ping_outstanding_ = false;
    }
    return;
  }
  if (h.type == FrameType::GoAway) {
    // With the Normal code only open_stream() is blocked; existing streams carry on.
    remote_go_away_ = true;
    if (h.length != static_cast<std::uint32_t>(GoAwayCode::Normal)) {
      local_go_away_ = true;  // no answer needed
      fail(SessionError::RemoteGoAway, GoAwayCode::Normal);
    }
    return;
  }

  // Data or window update for a stream.
  const std::uint32_t id = h.stream_id;
  const bool peer_parity = (mode_ == Mode::Client) ? (id % 2 == 0) : (id % 2 == 1);
  auto it = streams_.find(id);
  bool discard_payload = false;

  if (h.flags & flags::Syn) {
    // New ids must have the peer's parity and keep rising. Comparing with the last id also catches
    // reuse of a released stream, which is no longer in the table.
    if (!peer_parity || it != streams_.end() || id <= last_inbound_id_) {
      fail(SessionError::Protocol, GoAwayCode::ProtocolError);
      return;
    }
    // Recorded even if the stream is refused below, so that frames the peer sent before seeing the
    // reset are dropped as late ones instead of failing the session.
    last_inbound_id_ = id;
    // The limit covers streams opened by either side.
    if (local_go_away_ || streams_.size() >= config_.max_streams) {
      emit(FrameType::WindowUpdate, flags::Rst, id, 0);
      discard_payload = true;
    } else {
      Stream s;
      s.inbound = true;
      s.need_ack = true;
      it = streams_.emplace(id, std::move(s)).first;
      inbound_.push_back(id);
    }
  } else if (it == streams_.end()) {
    // A stream we no longer track (released or refused): its late frames are
    // dropped. A stream id the peer could never have learned is a violation.
    bool ours_unused = !peer_parity && id >= next_id_;
    // On a server whose last inbound id is 5, a frame for stream 7 is a violation, while one for a
    // released stream 3 is dropped.
    bool theirs_unused = peer_parity && id > last_inbound_id_;
    if (ours_unused || theirs_unused) {
      fail(SessionError::Protocol, GoAwayCode::ProtocolError);
      return;
    }
    discard_payload = true;
  }

  if (!discard_payload) {
    Stream& s = it->second;
    if (h.flags & flags::Rst) {
      s.reset = true;
      s.buf.clear();
      s.buf_off = 0;
      discard_payload = true;
    }
    if (h.type == FrameType::WindowUpdate && !s.reset) {
      // Added in 64 bits so that a window past the 32-bit limit is noticed instead of wrapping to
      // a small value.
      std::uint64_t w = std::uint64_t{s.send_window} + h.length;
      if (w > 0xffffffffull) {
        fail(SessionError::Protocol, GoAwayCode::ProtocolError);
        return;
      }
      s.send_window = static_cast<std::uint32_t>(w);
    }
    if (h.type == FrameType::Data && !s.reset) {
      // The whole announced length is checked and charged before any payload arrives, so a frame
      // over the credit is refused without buffering a byte of it.
      if (h.length > s.recv_credit || (s.remote_fin && h.length > 0)) {
        fail(h.length > s.recv_credit ? SessionError::WindowExceeded : SessionError::Protocol,
             GoAwayCode::ProtocolError);
        return;
      }
      s.recv_credit -= h.length;
      payload_stream_ = id;
    }
    if (h.flags & flags::Fin) s.remote_fin = true;
  }
  if (h.type == FrameType::Data) {
    // Set for unwanted payload too: those bytes must still be skipped to find the next header.
    payload_left_ = h.length;  // discarded when payload_stream_ is 0
  }
}

void Session::handle_payload(std::span<const std::uint8_t> bytes) {
  if (payload_stream_ == 0) return;
  auto it = streams_.find(payload_stream_);
  // The stream can be released or reset between two pieces of the same payload; the remaining
  // pieces are dropped.
  if (it == streams_.end() || it->second.reset) return;
  Stream& s = it->second;
  if (s.buf_off > 0 && s.buf_off == s.buf.size()) {
    s.buf.clear();
    s.buf_off = 0;
  }
  s.buf.insert(s.buf.end(), bytes.begin(), bytes.end());
}

OpenResult Session::open_stream() {
  if (error_ != SessionError::None) return {0, OpenError::SessionClosed};
  if (local_go_away_ || remote_go_away_) return {0, OpenError::GoingAway};
  if (streams_.size() >= config_.max_streams) return {0, OpenError::StreamLimit};
  // Stops before the id can wrap: 0xfffffffd may still be used, which moves next_id_ to
  // 0xffffffff, and the next call is refused.
  if (next_id_ > 0xfffffffdu) return {0, OpenError::GoingAway};  // ids exhausted
  std::uint32_t id = next_id_;
  next_id_ += 2;
  streams_.emplace(id, Stream{});
  // The delta is 0 because both sides already start from the default window.
  emit(FrameType::WindowUpdate, flags::Syn, id, 0);
  return {id, OpenError::None};
}

std::optional<std::uint32_t> Session::accept() {
  while (!inbound_.empty()) {
    std::uint32_t id = inbound_.front();
    inbound_.erase(inbound_.begin());
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    // A stream reset before it was accepted gets no acknowledgement, but its id is still returned,
    // so the caller must release it.
    if (it->second.need_ack && !it->second.reset) {
      it->second.need_ack = false;
      emit(FrameType::WindowUpdate, flags::Ack, id, 0);
    }
    return id;
  }
  return std::nullopt;
}

// While a stream is live, recv_credit, the payload charged but unread, and unacked_consumed add up
// to the default window. Reads of 16384 bytes send one update of 131072 on the eighth read.
void Session::maybe_credit(std::uint32_t id, Stream& s) {
  if (s.remote_fin || s.reset || error_ != SessionError::None) return;
  // Return credit once half a window has been read, so the peer keeps going
  // without a frame per read.
  if (s.unacked_consumed >= kDefaultStreamWindow / 2) {
    emit(FrameType::WindowUpdate, take_ack_flag(s), id, s.unacked_consumed);
    s.recv_credit += s.unacked_consumed;
    s.unacked_consumed = 0;
  }
}

// Buffered bytes come first, ahead of a reset or session end. A result of 0 bytes with neither eof
// nor an error means nothing has arrived yet; readable() tells when to try again.
ReadResult Session::read(std::uint32_t id, std::span<std::uint8_t> buf) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return {0, false, StreamError::UnknownStream};
  Stream& s = it->second;
  if (s.size() > 0 && !buf.empty()) {
    std::size_t n = std::min(buf.size(), s.size());
    std::memcpy(buf.data(), s.buf.data() + s.buf_off, n);
    s.buf_off += n;
    if (s.buf_off == s.buf.size()) {
      s.buf.clear();
      s.buf_off = 0;
    } else if (s.buf_off > 64 * 1024 && s.buf_off * 2 > s.buf.size()) {
      // Moving the rest to the front waits until more than half is consumed, so fewer bytes are
      // moved than were read. With 100 KiB of 180 KiB read, 80 KiB move.
      s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(s.buf_off));
      s.buf_off = 0;
    }
    s.unacked_consumed += static_cast<std::uint32_t>(n);
    maybe_credit(id, s);
    return {n, false, StreamError::None};
  }
  if (s.reset) return {0, false, StreamError::Reset};
  if (s.remote_fin) return {0, true, StreamError::None};
  if (error_ != SessionError::None) return {0, false, StreamError::SessionClosed};
  if (s.local_fin && !config_.read_after_close) return {0, true, StreamError::None};
  return {0, false, StreamError::None};
}

WriteResult Session::write(std::uint32_t id, std::span<const std::uint8_t> data) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return {0, StreamError::UnknownStream};
  Stream& s = it->second;
  if (s.reset) return {0, StreamError::Reset};
  if (error_ != SessionError::None) return {0, StreamError::SessionClosed};
  if (s.local_fin) return {0, StreamError::WriteClosed};
  std::size_t total = 0;
  while (total < data.size() && s.send_window > 0 && out_.size() < config_.max_pending_output) {
    // With ample window and the default split size, 40000 bytes go out as frames of 16384, 16384
    // and 7232. Output room is tested before each frame, so out_ can pass its limit by up to one
    // frame.
    std::size_t n = std::min({data.size() - total, std::size_t{s.send_window}, config_.split_send_size});
    emit(FrameType::Data, take_ack_flag(s), id, static_cast<std::uint32_t>(n));
    out_.insert(out_.end(), data.begin() + static_cast<std::ptrdiff_t>(total),
                data.begin() + static_cast<std::ptrdiff_t>(total + n));
    s.send_window -= static_cast<std::uint32_t>(n);
    total += n;
  }
  return {total, StreamError::None};
}

StreamError Session::close_write(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return StreamError::UnknownStream;
  Stream& s = it->second;
  if (s.reset) return StreamError::Reset;
  if (error_ != SessionError::None) return StreamError::SessionClosed;
  if (s.local_fin) return StreamError::None;
  // Set once and never cleared; write() refuses from here on, while the peer may keep sending.
  s.local_fin = true;
  emit(FrameType::WindowUpdate, static_cast<std::uint16_t>(flags::Fin | take_ack_flag(s)), id, 0);
  return StreamError::None;
}

// The entry stays in the table and counts against the stream limit until release().
StreamError Session::reset(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return StreamError::UnknownStream;
  Stream& s = it->second;
  if (!s.reset) {
    s.reset = true;
    s.buf.clear();
    s.buf_off = 0;
    if (error_ == SessionError::None) emit(FrameType::WindowUpdate, flags::Rst, id, 0);
  }
  return StreamError::None;
}

void Session::release(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  // A peer that may still be using the stream has to be told it is gone. After both FINs, or an
  // earlier reset, there is nothing left to tell.
  if (!s.reset && !(s.local_fin && s.remote_fin) && error_ == SessionError::None)
    emit(FrameType::WindowUpdate, flags::Rst, id, 0);
  streams_.erase(it);
  std::erase(inbound_, id);
}

// Mirrors read(): true whenever a read has something to report. An unknown id counts as readable
// so that a waiter wakes up and gets the error.
bool Session::readable(std::uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return true;
  const Stream& s = it->second;
  return s.size() > 0 || s.reset || s.remote_fin || error_ != SessionError::None ||
         (s.local_fin && !config_.read_after_close);
}

// Error states are writable for the same reason; otherwise both credit and output room are needed,
// as in the loop of write().
bool Session::writable(std::uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return true;
  const Stream& s = it->second;
  if (s.reset || s.local_fin || error_ != SessionError::None) return true;
  return s.send_window > 0 && out_.size() < config_.max_pending_output;
}

std::size_t Session::buffered(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.size();
}

std::uint32_t Session::send_window(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.send_window;
}

// Replaces any ping still waiting, and shares its state with tick(): a ping sent by hand and
// unanswered at the next deadline also ends the session.
void Session::ping() {
  if (error_ != SessionError::None) return;
  ping_waiting_ = ++ping_seq_;
  ping_outstanding_ = true;
  emit(FrameType::Ping, flags::Syn, 0, ping_waiting_);
}

void Session::go_away(GoAwayCode code) {
  if (error_ != SessionError::None || local_go_away_) return;
  local_go_away_ = true;
  emit(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(code));
  // local_go_away_ is already set, so fail() sends no second go-away.
  if (code != GoAwayCode::Normal) fail(SessionError::Closed, code);
}

// With a 30 s interval the first ping is due at 30 s, and if it is unanswered at 60 s the session
// fails.
void Session::tick(TimePoint now) {
  if (error_ != SessionError::None || config_.keepalive_interval.count() <= 0) return;
  if (now < next_ping_) return;
  if (ping_outstanding_) {
    fail(SessionError::KeepAliveTimeout, GoAwayCode::InternalError);
    return;
  }
  ping();
  // Counted from now rather than from the old deadline, so a late tick does not cause a burst of
  // pings.
  next_ping_ = now + config_.keepalive_interval;
}

std::optional<Session::TimePoint> Session::next_deadline() const {
  if (error_ != SessionError::None || config_.keepalive_interval.count() <= 0) return std::nullopt;
  return next_ping_;
}

}  // namespace tavo::yamux
