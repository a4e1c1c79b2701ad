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

#include "platform/container/files.hpp"

namespace tavo::platform::control {

Connection::~Connection() { ::close(fd_); }

bool Connection::send(const Dict& message) {
  auto bytes = encode_frame(message);
  std::lock_guard lk(write_mu_);
  if (closed_.load()) return false;
  if (!write_all(fd_, bytes)) {
    closed_.store(true);
    return false;
  }
  return true;
}

bool Connection::reply(std::int64_t id, Dict body) {
  body["id"] = Value(id);
  return send(body);
}

void Connection::shutdown() {
  closed_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

Server::~Server() { stop(); }

void Server::diag(const std::string& text) {
  if (diag_) diag_(text);
  else std::fprintf(stderr, "control socket: %s\n", text.c_str());
}

bool Server::listen(const std::string& path, std::string* error) {
  // Socket activation: systemd passes the listening socket as descriptor 3.
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid && fds && std::atoi(pid) == ::getpid() && std::atoi(fds) >= 1) {
    listen_fd_ = 3;
    ::fcntl(listen_fd_, F_SETFD, FD_CLOEXEC);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
  } else {
    sockaddr_un addr{};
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
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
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
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    if (error) *error = "pipe failed";
    return false;
  }
  return true;
}

void Server::start(Handler handler) {
  handler_ = std::move(handler);
  acceptor_ = std::thread([this] { accept_loop(); });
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
  groups.push_back(cred.gid);
  for (gid_t g : groups)
    if (std::find(policy_.gids.begin(), policy_.gids.end(), g) != policy_.gids.end()) return true;
  return false;
}

void Server::accept_loop() {
  while (!stopping_.load()) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    uid_t uid = 0;
    if (!peer_allowed(fd, &uid)) {
      diag("refused a peer (uid " + std::to_string(uid) + ")");
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<Connection>(fd, uid);
    std::lock_guard lk(mu_);
    conns_.remove_if([](const auto& w) { return w.expired(); });
    conns_.push_back(conn);
    workers_.emplace_back([this, conn] { serve(conn); });
  }
}

void Server::serve(std::shared_ptr<Connection> conn) {
  for (;;) {
    std::string error;
    auto frame = read_frame(conn->fd(), &error);
    if (!frame) {
      if (error != "connection closed" && !stopping_.load()) diag("closing a connection: " + error);
      break;
    }
    auto id = int_field(*frame, "id");
    auto op = text_field(*frame, "op");
    if (!id || !op) {
      diag("closing a connection: request without id or op");
      break;
    }
    if (*op == "subscribe") {
      conn->set_subscribed();
      conn->reply(*id, {});
      continue;
    }
    if (handler_) handler_(conn, *id, *op, *frame);
  }
  conn->shutdown();
}

void Server::notify(const std::string& name) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lk(mu_);
    for (auto& w : conns_)
      if (auto c = w.lock(); c && c->subscribed()) targets.push_back(c);
  }
  for (auto& c : targets) c->send({{"event", Value("notify")}, {"name", Value(name)}});
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    for (auto& w : conns_)
      if (auto c = w.lock()) c->shutdown();
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (owns_path_) ::unlink(path_.c_str());
  for (int& fd : wake_)
    if (fd >= 0) ::close(fd), fd = -1;
}

}  // namespace tavo::platform::control
