// The daemon side of the control socket. Every connection is checked with SO_PEERCRED
// (and SO_PEERGROUPS): root, the allowed users and members of the allowed groups pass,
// everyone else is closed at once. Requests are maps {"id": n, "op": text, ...}; replies
// carry the same "id" and may come late and out of order. The server itself answers
// "subscribe"; events {"event": "notify", "name": text} then reach that connection.
#pragma once

#include <sys/types.h>

#include <atomic>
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

class Connection {
 public:
  Connection(int fd, uid_t uid) : fd_(fd), uid_(uid) {}
  ~Connection();
  // Sends one frame; false once the connection is gone. Safe from any thread.
  bool send(const Dict& message);
  bool reply(std::int64_t id, Dict body);
  uid_t uid() const { return uid_; }
  bool subscribed() const { return subscribed_.load(); }
  void set_subscribed() { subscribed_.store(true); }
  void shutdown();
  int fd() const { return fd_; }

 private:
  int fd_;
  uid_t uid_;
  std::mutex write_mu_;
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> closed_{false};
};

class Server {
 public:
  using Handler = std::function<void(const std::shared_ptr<Connection>&, std::int64_t id, const std::string& op,
                                     const Dict& request)>;
  explicit Server(PeerPolicy policy) : policy_(std::move(policy)) {}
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

 private:
  void accept_loop();
  void serve(std::shared_ptr<Connection> conn);
  bool peer_allowed(int fd, uid_t* uid);
  void diag(const std::string& text);

  PeerPolicy policy_;
  Handler handler_;
  std::function<void(const std::string&)> diag_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  bool owns_path_ = false;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::weak_ptr<Connection>> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace tavo::platform::control
