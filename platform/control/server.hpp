// The daemon side of the control socket. Every connection is checked with SO_PEERCRED
// (and SO_PEERGROUPS): root, the allowed users and members of the allowed groups pass,
// everyone else is closed at once. Requests are maps {"id": n, "op": text, ...}; replies
// carry the same "id" and may come late and out of order. The server itself answers
// "subscribe"; events {"event": "notify", "name": text} then reach that connection.
//
// Two threads serve every connection: one moves bytes (non-blocking sockets, frames read
// as they arrive), one runs the requests in arrival order. Nothing waits for a peer:
// replies and events queue per connection, a peer whose queue passes its bound is
// dropped, and a connection's requests are not read while it has too many waiting or
// does not read its replies. Connections are capped per user and in total, and so are
// the bytes of frames still arriving.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/control/frame.hpp"

namespace tavo::platform::control {

struct PeerPolicy {
  std::vector<uid_t> uids;  // root is always allowed
  std::vector<gid_t> gids;
};

struct ServerLimits {
  std::size_t max_connections = 64;  // open connections of users other than root, in total
  std::size_t max_per_user = 8;      // open connections of one user other than root
  std::size_t max_root = 32;         // open connections of root (not counted in the total)
  // Replies and events waiting for one peer; one more drops the peer.
  std::size_t max_queued_bytes = 16u << 20;
  // A connection's next requests are read once its waiting replies are below this
  // and fewer than `max_waiting_requests` of its requests wait for their turn.
  std::size_t pause_reading_at = 256u << 10;
  std::size_t max_waiting_requests = 8;
  // Bytes of frames not yet complete, kept for the connections of one user other than
  // root, and for all of them: a connection whose bytes would pass either is closed.
  // One frame of the largest size fits.
  std::size_t max_partial_input_per_user = std::size_t{kMaxFrame} + (128u << 10);
  std::size_t max_partial_input = 2 * (std::size_t{kMaxFrame} + (128u << 10));
  // Accepting pauses this long when the process is out of descriptors.
  std::chrono::milliseconds accept_backoff{200};
};

// Wakes the server's I/O thread; outlives the server in connections still referenced.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  void wake();
  void drain();
  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

class Connection {
 public:
  Connection(int fd, uid_t uid, std::size_t max_queued_bytes, std::shared_ptr<Waker> waker);
  ~Connection();
  // Queues one frame without waiting; false once the connection is gone or was
  // dropped for not reading. Safe from any thread.
  bool send(const Dict& message);
  bool reply(std::int64_t id, Dict body);
  uid_t uid() const { return uid_; }
  bool subscribed() const { return subscribed_.load(); }
  void set_subscribed() { subscribed_.store(true); }
  void shutdown();
  int fd() const { return fd_; }

 private:
  friend class Server;
  // I/O thread: writes what the socket takes; false when the connection broke.
  bool flush();
  bool has_output();
  std::size_t queued_bytes();
  bool closed() const { return closed_.load(); }
  // I/O thread: bytes read and not yet taken as frames.
  std::size_t partial_input() const { return in_.size() - in_offset_; }

  int fd_;
  uid_t uid_;
  std::size_t max_queued_;
  std::shared_ptr<Waker> waker_;
  std::mutex out_mu_;
  std::deque<std::vector<std::uint8_t>> out_;
  std::size_t out_offset_ = 0;  // bytes of out_.front() already written
  std::size_t queued_ = 0;
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> closed_{false};
  // Owned by the I/O thread.
  std::vector<std::uint8_t> in_;
  std::size_t in_offset_ = 0;
  // Requests read but not yet handled.
  std::atomic<std::size_t> waiting_{0};
};

class Server {
 public:
  using Handler = std::function<void(const std::shared_ptr<Connection>&, std::int64_t id, const std::string& op,
                                     const Dict& request)>;
  Server(PeerPolicy policy, ServerLimits limits);
  ~Server();

  // Binds `path` (0660, group "tavo" when it exists), or takes the socket systemd passed
  // (LISTEN_FDS) when there is one. False with a reason on failure.
  bool listen(const std::string& path, std::string* error);
  void start(Handler handler);
  // Sends {"event": "notify", "name": name} to every subscribed connection.
  void notify(const std::string& name);
  // Stops accepting, closes every connection, joins the threads. Not from a handler.
  void stop();
  // Logs a refused or broken connection (default: stderr).
  void set_diagnostic(std::function<void(const std::string&)> sink) { diag_ = std::move(sink); }
  // Open connections (for tests and status).
  std::size_t connection_count();

 private:
  struct Request {
    std::shared_ptr<Connection> conn;
    Dict frame;
  };
  void io_loop();
  void accept_some();
  // Reads what arrived; false when the connection ends.
  bool read_some(const std::shared_ptr<Connection>& conn);
  void handler_loop();
  void handle(Request& r);
  bool peer_allowed(int fd, uid_t* uid);
  bool under_caps(uid_t uid);
  void diag(const std::string& text);

  PeerPolicy policy_;
  ServerLimits limits_;
  Handler handler_;
  std::function<void(const std::string&)> diag_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  int listen_fd_ = -1;
  std::string path_;
  bool owns_path_ = false;
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point accept_paused_until_{};
  std::thread io_thread_, handler_thread_;
  std::mutex mu_;
  std::list<std::shared_ptr<Connection>> conns_;  // guarded by mu_; changed by the I/O thread only
  std::mutex req_mu_;
  std::condition_variable req_cv_;
  std::deque<Request> requests_;
};

}  // namespace tavo::platform::control
