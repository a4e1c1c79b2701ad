// A mesh channel: `Frame` records both ways over one ordered byte stream to
// the far end (the mesh server, or a peer's node), with
//   - the greeting (Hello, then HelloOk or HelloErr);
//   - a writer task, the only writer of the stream (control queue first, data
//     queue after, each 256 frames; dropped stream handles become Close 14);
//   - a reader task, the only reader, which ends the channel after 90 s without
//     an incoming frame;
//   - a keepalive task that queues a Ping at once and then every 30 s;
//   - streams multiplexed by id: at most 256 per kind (TCP, datagram), local
//     ids odd; TCP streams run the window scheme (65,536 bytes per stream,
//     4 MiB per channel, refilled by WindowUpdate), datagram streams one Data
//     frame per datagram of at most 1,500 bytes;
//   - an event queue of 576 places toward the channel manager (Signal only
//     while fewer than 64 events wait, inbound opens, Closed).
// Memory bounds: every queue is bounded. A TCP stream's receive queue holds at
// most the 65,536 bytes the peer may send before its window is returned; a
// peer that sends more has its stream reset with Close 13 (the channel stays
// up). A datagram stream's receive queue holds 512 datagrams; more are dropped.
// Frame sizes are checked before a body is read.
// The greeting offers the credit scheme; when the far end's HelloOk answers
// it, TCP streams ask for it in their Open, and a stream whose peer grants it
// moves its bytes by credit (buffers from the mesh's two byte budgets).
// Cancelling the channel's token (or any task's end) closes the stream, the
// queues and the windows, so every waiting operation returns.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "engine/mesh/credit.hpp"
#include "engine/mesh/frame.hpp"
#include "engine/rules/mesh_route.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/channel.hpp"
#include "lib/async/clock.hpp"
#include "lib/async/tracker.hpp"
#include "lib/async/watch.hpp"
#include "lib/io/byte_stream.hpp"

namespace corvel::mesh {

using ByteStream = tavo::io::ByteStream;

inline constexpr std::size_t kFrameQueue = 256;
inline constexpr std::size_t kEventQueue = 576;
inline constexpr std::size_t kSignalRoom = 513;
inline constexpr std::size_t kStreamsPerKind = 256;
inline constexpr std::uint64_t kChannelWindow = 4194304;
inline constexpr std::uint64_t kStreamWindow = 65536;
inline constexpr std::size_t kDatagramQueue = 512;
inline constexpr std::size_t kMaxDatagram = 1500;
inline constexpr std::size_t kMaxChunk = 16384;
inline constexpr auto kLiveness = std::chrono::seconds(90);
inline constexpr auto kKeepalive = std::chrono::seconds(30);

namespace close_code {
inline constexpr std::uint16_t kOrderly = 0;
inline constexpr std::uint16_t kFlowViolation = 13;
inline constexpr std::uint16_t kLocalGone = 14;
}  // namespace close_code
namespace open_error {
inline constexpr std::uint16_t kRefused = 3;
inline constexpr std::uint16_t kLocalFailed = 4;
inline constexpr std::uint16_t kNoRoom = 5;
}  // namespace open_error

// Resumes (with true) when the token is cancelled; a branch for select_random.
inline asio::awaitable<bool> until_cancelled(tavo::async::CancelToken token) {
  co_await token.cancelled();
  co_return true;
}

// Reads one frame: a 2-byte length (StreamClosed when the stream ends inside
// it; FrameTooLarge above 32,768 before any body byte), the body (Io when it
// ends early), the decoded frame (Decode).
asio::awaitable<std::variant<Frame, ChannelError>> read_frame(ByteStream& stream);
// Writes one framed frame; Io on a write failure.
asio::awaitable<std::optional<ChannelError>> send_frame(ByteStream& stream, const Frame& f);

// A count of bytes that writers take and the peer's window updates give back.
class ByteWindow {
 public:
  explicit ByteWindow(std::uint64_t bytes) : count_(bytes) {}
  // Waits until `n` bytes are free and takes them; false once closed.
  asio::awaitable<bool> acquire(std::uint64_t n);
  void release(std::uint64_t n);
  void close();
  std::uint64_t available() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t count_;
  bool closed_ = false;
  tavo::async::detail::WaiterQueue waiters_;
};

enum class StreamKind : std::uint8_t { Tcp, Datagram };
inline StreamKind kind_of_proto(std::uint8_t proto) {
  return proto == 1 ? StreamKind::Tcp : StreamKind::Datagram;
}

struct OpenOutcome {
  bool ok = false;
  std::uint16_t code = 0;  // OpenErr code
};

// One stream's shared state in the channel's table.
struct StreamState {
  std::uint64_t sid = 0;
  StreamKind kind = StreamKind::Tcp;
  std::shared_ptr<tavo::async::Channel<Bytes>> inbox;  // chunks or datagrams from the peer
  std::atomic<std::uint64_t> unreturned{0};            // TCP: received bytes not yet returned
  std::optional<tavo::async::OneShotSender<OpenOutcome>> open_result;
  std::shared_ptr<ByteWindow> send_window;    // TCP
  std::atomic<std::uint64_t> outstanding{0};  // TCP: sent bytes the peer has not returned
  std::shared_ptr<StreamCredit> credit;       // TCP on a channel in credit mode
  bool open_sent = false;                     // under the table lock
  bool handle_dropped = false;                // under the table lock
  std::atomic<bool> close_sent{false};        // a reset's Close is queued: the handle sends none
};

struct ChannelEvent {
  struct Signal {
    std::uint32_t peer_ip = 0;
    Bytes payload;
  };
  struct InboundOpen {
    std::uint64_t sid = 0;
    std::uint32_t peer_ip = 0;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint8_t proto = 0;
  };
  struct Closed {};
  std::variant<Signal, InboundOpen, Closed> v;
};
using EventQueue = tavo::async::Channel<ChannelEvent>;

class MeshChannel;

// A local user's handle of one stream. Dropping it without closing makes the
// writer send Close 14 (or forget a stream the peer never heard of).
class StreamHandle {
 public:
  StreamHandle(std::shared_ptr<MeshChannel> channel, std::shared_ptr<StreamState> state,
               std::optional<tavo::async::OneShotReceiver<OpenOutcome>> ack);
  ~StreamHandle();
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  std::uint64_t sid() const { return state_->sid; }
  StreamKind kind() const { return state_->kind; }
  MeshChannel& channel() { return *channel_; }
  const std::shared_ptr<MeshChannel>& channel_ptr() const { return channel_; }
  // The peer's OpenOk or OpenErr; nothing when the stream or channel went away.
  asio::awaitable<std::optional<OpenOutcome>> acknowledgement();
  // Sends all bytes (TCP in chunks within the windows; a datagram as one
  // frame, dropped with a warning above 1,500 bytes). False once the stream or
  // channel is closed.
  asio::awaitable<bool> send(std::span<const std::uint8_t> bytes);
  // The next chunk or datagram from the peer; nothing at the end of the stream.
  asio::awaitable<std::optional<Bytes>> read_chunk();
  // Tells the peer that `n` received bytes were consumed (WindowUpdate).
  asio::awaitable<void> return_credit(std::uint32_t n);
  // Ends the stream toward the peer with this code (queued at once).
  asio::awaitable<void> close(std::uint16_t code);
  bool closed() const { return closed_.load(); }

 private:
  std::shared_ptr<MeshChannel> channel_;
  std::shared_ptr<StreamState> state_;
  std::optional<tavo::async::OneShotReceiver<OpenOutcome>> ack_;
  std::atomic<bool> closed_{false};
};

struct OpenRequest {
  std::uint32_t peer_ip = 0;
  std::uint8_t proto = 1;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
};

class MeshChannel final : public rules::MeshChannel, public std::enable_shared_from_this<MeshChannel> {
 public:
  struct Established {
    std::shared_ptr<MeshChannel> channel;
    std::uint32_t mesh_ip = 0;
    std::uint64_t group_id = 0;
    std::shared_ptr<EventQueue> events;
  };
  // The greeting over a connected stream; on success the writer, reader and
  // keepalive tasks run on strands of `ex`, in `tasks` when given (a closed
  // set refuses them and the channel ends at once).
  static asio::awaitable<std::variant<Established, ChannelError>> handshake(
      std::string alias, std::unique_ptr<ByteStream> stream, tavo::async::CancelToken token,
      asio::any_io_executor ex, tavo::async::Clock& clock = tavo::async::system_clock(),
      BudgetPair budgets = BudgetPair::make(), std::shared_ptr<tavo::async::TaskTracker> tasks = nullptr);

  ~MeshChannel() override;

  // rules::MeshChannel
  bool is_closed() const override { return token_.is_cancelled(); }
  // Ends the channel from outside: like a cancelled owner token, without a Closed event.
  void close() override {
    closed_by_owner_.store(true);
    token_.cancel();
  }

  const tavo::async::CancelToken& token() const { return token_; }
  bool credit_mode() const { return credit_mode_; }

  // Registers a local stream and queues its Open; nothing when the channel is
  // closed or refuses (256 streams of the kind).
  asio::awaitable<std::unique_ptr<StreamHandle>> open_stream(const OpenRequest& request);
  // Registers a peer's accepted Open and queues OpenOk; nothing when the
  // registration is refused or the OpenOk cannot be queued.
  asio::awaitable<std::unique_ptr<StreamHandle>> accept_stream(std::uint64_t sid);
  // Puts a control frame on the control queue, waiting for room; false when
  // the channel is closed.
  asio::awaitable<bool> queue_frame(Frame f);
  // Forgets a stream in both tables (windows closed, outstanding window given
  // back to the channel, receive queue ended after what it holds).
  void remove_stream(std::uint64_t sid);

  // Introspection for tests and status.
  std::size_t stream_count(StreamKind kind);
  std::uint64_t channel_window_available() const { return channel_window_.available(); }

 private:
  friend class StreamHandle;
  MeshChannel(std::unique_ptr<ByteStream> stream, tavo::async::CancelToken token, asio::any_io_executor ex,
              tavo::async::Clock& clock, BudgetPair budgets, bool credit_mode,
              std::shared_ptr<tavo::async::TaskTracker> tasks);
  void start();
  // Runs one of the channel's tasks on `ex` (in the task set when there is one);
  // a refused task ends the channel.
  void launch(const asio::any_io_executor& ex, asio::awaitable<void> task);
  void wake_writer();
  bool push_control(Frame f);               // immediate attempt; false when dropped
  std::size_t count_kind(StreamKind kind);  // both tables, under both locks
  std::shared_ptr<StreamState> find(std::uint64_t sid);
  std::shared_ptr<StreamState> make_state(std::uint64_t sid, StreamKind kind, bool local, bool credit);
  void reset_stream(const std::shared_ptr<StreamState>& s, std::uint16_t code);
  std::optional<Frame> next_stream_frame();
  void release_handle(const std::shared_ptr<StreamState>& state);

  asio::awaitable<void> run_writer();
  asio::awaitable<void> run_reader();
  asio::awaitable<void> run_keepalive();
  asio::awaitable<void> run_liveness();
  void on_frame(Frame f, bool& end);
  void on_peer_open(const frame::Open& o);
  void channel_end();

  std::unique_ptr<ByteStream> stream_;
  // The token the channel was handed (for the home channel, its session's): cancelled from
  // outside it stops the channel, and the channel's own end cancels it. The channel's tasks
  // run on a child of it, so that a failure of the channel itself tells from a stop: only a
  // failure queues the Closed event.
  tavo::async::CancelToken owner_;
  tavo::async::CancelToken token_;
  std::atomic<bool> closed_by_owner_{false};
  tavo::async::CancelToken::Registration on_cancel_;
  asio::any_io_executor ex_;
  // The reader, the writer and the stream's close run here: a socket must not
  // be closed on one thread while another starts an operation on it.
  asio::strand<asio::any_io_executor> io_;
  tavo::async::Clock& clock_;
  std::shared_ptr<tavo::async::TaskTracker> tasks_;
  tavo::async::Channel<Frame> control_{kFrameQueue};
  tavo::async::Channel<Frame> data_{kFrameQueue};
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>(kEventQueue);
  std::mutex pending_mu_;  // taken before streams_mu_
  std::map<std::uint64_t, std::pair<std::uint8_t, bool>> pending_;
  std::mutex streams_mu_;
  std::map<std::uint64_t, std::shared_ptr<StreamState>> streams_;
  ByteWindow channel_window_{kChannelWindow};
  std::atomic<std::uint64_t> next_sid_{1};
  tavo::async::Watch<std::uint64_t> writer_wake_{0};
  std::atomic<std::int64_t> last_frame_ns_{0};
  BudgetPair budgets_;
  bool credit_mode_ = false;
  std::size_t cursor_ = 0;  // the writer's rotation over the streams
  std::uint64_t receive_budget_seen_ = 0;
};

}  // namespace corvel::mesh
