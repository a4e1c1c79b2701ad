// Sans-I/O yamux session: bytes from the peer go in through feed(), bytes for
// the peer come out of take_output(); streams are addressed by id. Memory is
// bounded whatever the peer sends: a stream never buffers more than the
// credit it granted, the number of live streams is capped, and feed() stops
// consuming while too much output (pong, reset, window frames) is pending.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/yamux/frame.hpp"

namespace tavo::yamux {

enum class Mode { Client, Server };

// Initial per-stream receive window, fixed by the protocol.
inline constexpr std::uint32_t kDefaultStreamWindow = 256 * 1024;

struct Config {
  std::uint32_t max_streams = 512;
  std::uint64_t max_connection_receive_window = 1024ull * 1024 * 1024;
  bool read_after_close = true;
  std::size_t split_send_size = 16 * 1024;
  // Sends a ping at this interval; a ping still unanswered when the next one is
  // due ends the session. Zero turns keep-alive off.
  std::chrono::milliseconds keepalive_interval{0};
  // feed() stops taking input and write() stops taking data while this much
  // output is waiting.
  std::size_t max_pending_output = 1024 * 1024;
};

enum class ConfigError { None, ZeroStreams, WindowTooSmall, ZeroSplitSize };
const char* config_error_text(ConfigError e);
// The connection window must cover kDefaultStreamWindow for every stream.
ConfigError validate(const Config& c);

enum class SessionError {
  None,
  InvalidConfig,
  Protocol,          // malformed frame or state violation by the peer
  WindowExceeded,    // the peer sent more than the credit it had
  KeepAliveTimeout,  // no answer to a keep-alive ping
  RemoteGoAway,      // the peer ended the session with an error code
  Closed,            // closed locally
};
const char* session_error_text(SessionError e);

enum class OpenError { None, StreamLimit, GoingAway, SessionClosed };
const char* open_error_text(OpenError e);

enum class StreamError { None, UnknownStream, Reset, WriteClosed, SessionClosed };
const char* stream_error_text(StreamError e);

struct OpenResult {
  std::uint32_t id = 0;
  OpenError error = OpenError::None;
};

struct ReadResult {
  std::size_t n = 0;
  bool eof = false;  // the peer closed its side and everything was read
  StreamError error = StreamError::None;
};

struct WriteResult {
  std::size_t n = 0;  // bytes taken; 0 with no error means "wait for credit or output room"
  StreamError error = StreamError::None;
};

class Session {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Session(Mode mode, Config config, TimePoint now = std::chrono::steady_clock::now());

  Mode mode() const { return mode_; }
  const Config& config() const { return config_; }

  // Takes bytes from the peer; returns how many were consumed. Fewer than given
  // are consumed only while output is backed up (or after the session ended):
  // take the output, then feed the rest.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  // The peer's byte stream ended.
  void feed_eof();

  bool has_output() const { return !out_.empty(); }
  std::size_t pending_output() const { return out_.size(); }
  std::vector<std::uint8_t> take_output();

  OpenResult open_stream();
  // Next stream the peer opened, if any (this acknowledges it).
  std::optional<std::uint32_t> accept();
  std::size_t pending_inbound() const { return inbound_.size(); }

  ReadResult read(std::uint32_t id, std::span<std::uint8_t> buf);
  WriteResult write(std::uint32_t id, std::span<const std::uint8_t> data);
  // Half-close: sends FIN. Idempotent.
  StreamError close_write(std::uint32_t id);
  StreamError reset(std::uint32_t id);
  // The application dropped its handle: the stream is reset unless both sides
  // had finished, and its slot is freed.
  void release(std::uint32_t id);

  bool readable(std::uint32_t id) const;  // data, eof, reset or session end
  bool writable(std::uint32_t id) const;  // credit and output room, or an error to report
  std::size_t buffered(std::uint32_t id) const;
  std::uint32_t send_window(std::uint32_t id) const;
  std::size_t stream_count() const { return streams_.size(); }

  void ping();
  // Sends go-away; no new streams either way. Normal keeps existing streams.
  void go_away(GoAwayCode code = GoAwayCode::Normal);
  bool remote_went_away() const { return remote_go_away_; }

  // Keep-alive clock.
  void tick(TimePoint now);
  std::optional<TimePoint> next_deadline() const;

  bool ended() const { return error_ != SessionError::None; }
  SessionError error() const { return error_; }
  // Ends the session locally: go-away, all streams reset.
  void close();

 private:
  struct Stream {
    bool inbound = false;
    bool need_ack = false;   // inbound, ACK not yet sent
    bool local_fin = false;
    bool remote_fin = false;
    bool reset = false;
    std::uint32_t send_window = kDefaultStreamWindow;
    std::uint32_t recv_credit = kDefaultStreamWindow;  // what the peer may still send
    std::uint32_t unacked_consumed = 0;                // read but not yet returned as credit
    std::vector<std::uint8_t> buf;
    std::size_t buf_off = 0;
    std::size_t size() const { return buf.size() - buf_off; }
  };

  void fail(SessionError e, GoAwayCode code);
  void handle_header();
  void handle_payload(std::span<const std::uint8_t> bytes);
  void emit(FrameType t, std::uint16_t fl, std::uint32_t id, std::uint32_t len);
  std::uint16_t take_ack_flag(Stream& s);
  void maybe_credit(std::uint32_t id, Stream& s);

  Mode mode_;
  Config config_;
  SessionError error_ = SessionError::None;
  std::map<std::uint32_t, Stream> streams_;
  std::vector<std::uint32_t> inbound_;
  std::vector<std::uint8_t> out_;
  std::uint32_t next_id_;
  std::uint32_t last_inbound_id_ = 0;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;

  // input state
  std::uint8_t hdr_buf_[kHeaderSize];
  std::size_t hdr_have_ = 0;
  FrameHeader cur_{};
  std::uint32_t payload_left_ = 0;
  std::uint32_t payload_stream_ = 0;  // 0 = discard

  // keep-alive
  TimePoint next_ping_{};
  bool ping_outstanding_ = false;
  std::uint32_t ping_seq_ = 0;
  std::uint32_t ping_waiting_ = 0;
};

}  // namespace tavo::yamux
