/*
 * Serves a Unix socket by passing work between two threads. io_loop gathers bytes in a
 * connection's in_, read_some cuts them into frames and queues these in requests_, and
 * handler_loop runs them; replies go to the connection's out_, which io_loop flushes when the
 * socket can take them. The Waker's pipe gets io_loop out of poll when another thread changes what
 * it should poll for. Changes to conns_ happen under mu_, requests_ is guarded by req_mu_ and out_
 * by out_mu_. listen must succeed before start, and stop joins both threads before it tears down
 * the rest.
 */
#include "platform/control/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/container/files.hpp"

namespace tavo::platform::control {

// Both ends are non-blocking: wake must not wait on a full pipe, and drain relies on an empty one
// returning an error to end its loop. After a failure ok() is false and listen refuses.
Waker::Waker() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Waker::~Waker() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void Waker::wake() {
  // A full pipe is already a wake-up.
  if (fds_[1] >= 0) (void)!::write(fds_[1], "x", 1);
}

void Waker::drain() {
  char buf[256];
  while (fds_[0] >= 0 && ::read(fds_[0], buf, sizeof buf) > 0) {
  }
}

Connection::Connection(int fd, uid_t uid, std::size_t max_queued_bytes, std::shared_ptr<Waker> waker)
    : fd_(fd), uid_(uid), max_queued_(max_queued_bytes), waker_(std::move(waker)) {}

// The descriptor closes with the last reference, not in shutdown, so a late reply from a handler
// cannot reach another connection that was given the same number.
Connection::~Connection() { ::close(fd_); }

// With a 16 MiB bound, a 20 MiB frame is taken when nothing is queued, but a 7 MiB frame behind 10
// MiB of unsent bytes drops the peer.
bool Connection::send(const Dict& message) {
  auto bytes = encode_frame(message);
  std::lock_guard lk(out_mu_);
  if (closed_.load()) return false;
  // One frame always fits, however large; past the bound the peer, which reads
  // nothing, is dropped.
  if (!out_.empty() && queued_ + bytes.size() > max_queued_) {
    // Only marks the connection; the wake lets io_loop remove it from conns_, so no caller of send
    // needs mu_.
    closed_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    waker_->wake();
    return false;
  }
  queued_ += bytes.size();
  out_.push_back(std::move(bytes));
  waker_->wake();
  return true;
}

bool Connection::reply(std::int64_t id, Dict body) {
  body["id"] = Value(id);
  return send(body);
}

void Connection::shutdown() {
  closed_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
  waker_->wake();
}

// Resumes inside a frame: if the socket takes 60 of 100 bytes, out_offset_ becomes 60, queued_
// falls by 60 and the next send starts at byte 60. A full socket returns true, as has_output keeps
// POLLOUT requested.
bool Connection::flush() {
  std::lock_guard lk(out_mu_);
  while (!out_.empty()) {
    const auto& front = out_.front();
    const ssize_t n =
        ::send(fd_, front.data() + out_offset_, front.size() - out_offset_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    out_offset_ += static_cast<std::size_t>(n);
    queued_ -= static_cast<std::size_t>(n);
    if (out_offset_ == front.size()) {
      out_.pop_front();
      out_offset_ = 0;
    }
  }
  return true;
}

bool Connection::has_output() {
  std::lock_guard lk(out_mu_);
  return !out_.empty();
}

std::size_t Connection::queued_bytes() {
  std::lock_guard lk(out_mu_);
  return queued_;
}

Server::Server(PeerPolicy policy, ServerLimits limits) : policy_(std::move(policy)), limits_(limits) {}

Server::~Server() { stop(); }

// Runs on both the I/O and the handler thread, so a sink must cope with concurrent calls and be
// set before start.
void Server::diag(const std::string& text) {
  if (diag_) diag_(text);
  else std::fprintf(stderr, "control socket: %s\n", text.c_str());
}

bool Server::listen(const std::string& path, std::string* error) {
  // Socket activation: systemd passes the listening socket as descriptor 3.
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  // The pid must match because a child inherits these variables from a process they were meant
  // for. owns_path_ stays false here, so stop leaves the socket file in place.
  if (pid && fds && std::atoi(pid) == ::getpid() && std::atoi(fds) >= 1) {
    listen_fd_ = 3;
    ::fcntl(listen_fd_, F_SETFD, FD_CLOEXEC);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
  } else {
    sockaddr_un addr{};
    // A length equal to sun_path is refused too, which leaves room for the terminating zero from
    // addr{}.
    if (path.empty() || path.size() >= sizeof addr.sun_path || path[0] != '/') {
      if (error) *error = "socket path unusable";
      return false;
    }
    std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty() && !open_directory(dir, 0755, std::nullopt, error)) return false;
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
      if (error) *error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    struct stat st{};
    // A socket left by an earlier run would make bind fail with EADDRINUSE. Other kinds of file,
    // symlinks included, are kept, and bind then fails.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Gives the socket mode 0660 (0777 without 0117) from its creation, with no wider moment
    // before the chmod. The umask belongs to the whole process, hence the immediate restore.
    mode_t old = ::umask(0117);
    int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(listen_fd_, 16) != 0) {
      if (error) *error = std::string("bind ") + path + ": " + std::strerror(errno);
      ::close(listen_fd_);
      listen_fd_ = -1;
      return false;
    }
    if (auto gid = group_id("tavo")) (void)::chown(path.c_str(), 0, *gid);
    ::chmod(path.c_str(), 0660);
    path_ = path;
    owns_path_ = true;
  }
  if (!waker_->ok()) {
    if (error) *error = "pipe failed";
    return false;
  }
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

void Server::start(Handler handler) {
  handler_ = std::move(handler);
  handler_thread_ = std::thread([this] { handler_loop(); });
  io_thread_ = std::thread([this] { io_loop(); });
}

bool Server::peer_allowed(int fd, uid_t* uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  if (cred.uid == 0) return true;
  if (std::find(policy_.uids.begin(), policy_.uids.end(), cred.uid) != policy_.uids.end()) return true;
  std::vector<gid_t> groups(64);
  socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
    groups.resize(glen / sizeof(gid_t));
  } else {
    groups.clear();
  }
  // The primary group need not be among the supplementary ones; if those could not be read, it is
  // the only one compared.
  groups.push_back(cred.gid);
  for (gid_t g : groups)
    if (std::find(policy_.gids.begin(), policy_.gids.end(), g) != policy_.gids.end()) return true;
  return false;
}

// Call with mu_ held and before adding the connection: with max_per_user 8, a user with 7 open
// gets an eighth and no ninth. Root is counted apart.
bool Server::under_caps(uid_t uid) {
  std::size_t mine = 0, members = 0;
  for (const auto& c : conns_) {
    if (c->uid() == uid) ++mine;
    if (c->uid() != 0) ++members;
  }
  if (uid == 0) return mine < limits_.max_root;
  return mine < limits_.max_per_user && members < limits_.max_connections;
}

void Server::accept_some() {
  // A bounded batch per pass, so that a flood of connections does not starve the others.
  for (int i = 0; i < 16; ++i) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        diag(std::string("accept failed: ") + std::strerror(errno) + "; accepting again in " +
             std::to_string(limits_.accept_backoff.count()) + " ms");
        // The pending connection keeps the listening socket readable, so without a pause poll
        // would return at once and the loop would spin.
        accept_paused_until_ = std::chrono::steady_clock::now() + limits_.accept_backoff;
      }
      return;
    }
    uid_t uid = 0;
    if (!peer_allowed(fd, &uid)) {
      diag("refused a peer (uid " + std::to_string(uid) + ")");
      ::close(fd);
      continue;
    }
    std::lock_guard lk(mu_);
    if (!under_caps(uid)) {
      diag("refused a peer (uid " + std::to_string(uid) + "): too many connections");
      ::close(fd);
      continue;
    }
    conns_.push_back(std::make_shared<Connection>(fd, uid, limits_.max_queued_bytes, waker_));
  }
}

// Takes at most 64 KiB per pass, so one busy sender cannot hold the loop; poll reports the rest
// again.
bool Server::read_some(const std::shared_ptr<Connection>& conn) {
  auto& in = conn->in_;
  std::uint8_t buf[65536];
  const ssize_t n = ::recv(conn->fd(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) {
    if (n < 0 && !stopping_.load()) diag(std::string("closing a connection: ") + std::strerror(errno));
    else if (conn->in_offset_ < in.size()) diag("closing a connection: connection closed inside a frame");
    return false;
  }
  if (conn->uid() != 0) {
    // What the users other than root keep waiting for the rest of their frames is bounded.
    std::size_t mine = static_cast<std::size_t>(n), everyone = static_cast<std::size_t>(n);
    // No lock is needed to walk conns_ here, as this thread is the one that changes it while the
    // server runs.
    for (const auto& c : conns_) {
      if (c->uid() == 0) continue;
      everyone += c->partial_input();
      if (c->uid() == conn->uid()) mine += c->partial_input();
    }
    // The default of 64 MiB + 128 KiB leaves room for a largest frame, its 4-byte head and a
    // further 64 KiB read on one connection.
    if (mine > limits_.max_partial_input_per_user || everyone > limits_.max_partial_input) {
      diag("closing a connection: too many bytes of unfinished frames (uid " + std::to_string(conn->uid()) + ")");
      // Its bytes count no more, for the others read in this same round.
      in.clear();
      conn->in_offset_ = 0;
      return false;
    }
  }
  // The body grows with what arrives, never ahead of it.
  in.insert(in.end(), buf, buf + n);
  for (;;) {
    const std::size_t have = in.size() - conn->in_offset_;
    if (have < 4) break;
    const std::uint32_t len = frame_length(in.data() + conn->in_offset_);
    if (len > kMaxFrame) {
      diag("closing a connection: frame too large");
      return false;
    }
    if (have < 4 + std::size_t{len}) break;
    std::string error;
    auto frame = decode_frame_body(std::span(in.data() + conn->in_offset_ + 4, len), &error);
    conn->in_offset_ += 4 + std::size_t{len};
    if (!frame) {
      diag("closing a connection: " + error);
      return false;
    }
    // Counted before the request is visible to the handler thread; otherwise its fetch_sub could
    // come first and wrap the unsigned counter.
    conn->waiting_.fetch_add(1);
    {
      std::lock_guard lk(req_mu_);
      requests_.push_back(Request{conn, std::move(*frame)});
    }
    req_cv_.notify_one();
  }
  // Taken frames are cut off only when they exceed 64 KiB and half the buffer, so an erase moves
  // fewer bytes than it frees: at offset 150 KiB of 200 it moves 50.
  if (conn->in_offset_ == in.size()) {
    in.clear();
    conn->in_offset_ = 0;
  } else if (conn->in_offset_ > (64u << 10) && conn->in_offset_ > in.size() / 2) {
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(conn->in_offset_));
    conn->in_offset_ = 0;
  }
  return true;
}

void Server::io_loop() {
  std::vector<pollfd> fds;
  // polled[i] belongs to fds[i + 2], after the pipe and the listening socket. Its references keep
  // the descriptors open during poll.
  std::vector<std::shared_ptr<Connection>> polled;
  while (!stopping_.load()) {
    fds.clear();
    polled.clear();
    fds.push_back({waker_->read_fd(), POLLIN, 0});
    const auto now = std::chrono::steady_clock::now();
    const bool accepting = now >= accept_paused_until_;
    // poll ignores a negative descriptor, so the slot stays and the indexes hold.
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    {
      std::lock_guard lk(mu_);
      for (const auto& c : conns_) {
        short events = 0;
        // Checked between reads, so frames that arrive together in one read can take the count
        // past the limit. queued_bytes takes out_mu_ under mu_; keep that order.
        if (c->waiting_.load() < limits_.max_waiting_requests && c->queued_bytes() < limits_.pause_reading_at)
          events |= POLLIN;
        if (c->has_output()) events |= POLLOUT;
        fds.push_back({c->fd(), events, 0});
        polled.push_back(c);
      }
    }
    int timeout = -1;
    // The cast rounds down, so 0.4 ms left would become 0 and make poll spin; the added 1 prevents
    // it.
    if (!accepting)
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(accept_paused_until_ - now).count() + 1);
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      diag(std::string("poll failed: ") + std::strerror(errno));
      return;
    }
    // Drained before the connections are looked at again, so a later wake stays in the pipe and
    // ends the next poll.
    if (fds[0].revents) waker_->drain();
    if (stopping_.load()) break;
    if (fds[1].revents & POLLIN) accept_some();
    std::vector<std::shared_ptr<Connection>> ended;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const auto& c = polled[i];
      const short re = fds[i + 2].revents;
      bool alive = !c->closed();
      if (alive && (re & POLLIN)) alive = read_some(c);
      if (alive && (re & POLLOUT)) alive = c->flush();
      if (alive && (re & (POLLERR | POLLNVAL))) alive = false;
      // With POLLIN also set there may be bytes left to read, and recv reports the end after them.
      if (alive && (re & POLLHUP) && !(re & POLLIN)) alive = false;
      if (!alive) ended.push_back(c);
    }
    if (!ended.empty()) {
      std::lock_guard lk(mu_);
      for (const auto& c : ended) {
        c->shutdown();
        conns_.remove(c);
      }
    }
  }
}

void Server::handler_loop() {
  for (;;) {
    Request r;
    {
      std::unique_lock lk(req_mu_);
      req_cv_.wait(lk, [&] { return stopping_.load() || !requests_.empty(); });
      if (stopping_.load()) return;
      // Moved out so that the handler runs without req_mu_ and the I/O thread can go on queueing.
      r = std::move(requests_.front());
      requests_.pop_front();
    }
    handle(r);
    r.conn->waiting_.fetch_sub(1);
    waker_->wake();  // its reading may go on
  }
}

void Server::handle(Request& r) {
  if (r.conn->closed()) return;
  auto id = int_field(r.frame, "id");
  auto op = text_field(r.frame, "op");
  if (!id || !op) {
    diag("closing a connection: request without id or op");
    r.conn->shutdown();
    return;
  }
  if (*op == "subscribe") {
    // Set before the reply, so an event sent after the client sees the answer is not missed; one
    // may even precede it.
    r.conn->set_subscribed();
    r.conn->reply(*id, {});
    return;
  }
  if (!handler_) return;
  // An exception leaving the thread function would end the process. The details go to diag, the
  // peer gets a general error.
  try {
    handler_(r.conn, *id, *op, r.frame);
  } catch (const std::exception& e) {
    diag("request " + *op + " failed: " + e.what());
    r.conn->reply(*id, {{"error", Value("internal error")}});
  } catch (...) {
    diag("request " + *op + " failed");
    r.conn->reply(*id, {{"error", Value("internal error")}});
  }
}

void Server::notify(const std::string& name) {
  // Copied under the lock so that encoding and sending happen without mu_.
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_)
      if (c->subscribed()) targets.push_back(c);
  }
  for (auto& c : targets) c->send({{"event", Value("notify")}, {"name", Value(name)}});
}

std::size_t Server::connection_count() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

// The exchange makes a second call, such as the destructor's, return at once. The I/O thread is
// joined first, so nothing adds requests or connections during the rest; requests still queued are
// discarded unanswered.
void Server::stop() {
  if (stopping_.exchange(true)) return;
  waker_->wake();
  if (io_thread_.joinable()) io_thread_.join();
  req_cv_.notify_all();
  if (handler_thread_.joinable()) handler_thread_.join();
  {
    std::lock_guard lk(req_mu_);
    requests_.clear();
  }
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->shutdown();
    conns_.clear();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (owns_path_) ::unlink(path_.c_str());
}

}  // namespace tavo::platform::control
