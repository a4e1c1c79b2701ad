/*
 * Serves console commands over TCP. A detached thread binds the listening socket and accepts
 * clients, and each accepted client gets its own detached thread, which cuts the byte stream into
 * lines and passes them to a handler. Replies go out through a duplicate of the client's
 * descriptor, so reader and writer each close their own. The listener handle settles the race
 * between a stop request and a bind still in progress. Connection threads can outlive the server,
 * so they share only the open-connection counter with it and work on copies of its options.
 */
#include "engine/infra/console/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/infra/console/dispatcher.hpp"
#include "engine/infra/console/engine.hpp"
#include "engine/infra/console/format.hpp"
#include "engine/infra/console/tokens.hpp"
#include "engine/infra/memory/infra_log.hpp"
#include "platform/sockets/socket_peer.hpp"

namespace corvel::infra::console {

namespace {
constexpr const char* kTarget = "corvel_infra::console";

std::string errno_text(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

// Owns the descriptor it is given. The mutex covers a whole write, partial sends included, so text
// from two threads is not interleaved.
class ConnectionWriter {
 public:
  explicit ConnectionWriter(int fd) : fd_(fd) {}
  ~ConnectionWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(std::string_view text) {
    std::lock_guard l(mu_);
    std::size_t off = 0;
    while (off < text.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would by
      // default end the whole process.
      ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // write errors are ignored
      off += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

class ConnectionOutput : public CommandOutput {
 public:
  explicit ConnectionOutput(std::shared_ptr<ConnectionWriter> w) : w_(std::move(w)) {}
  // Text and newline are joined first so that one locked write carries both.
  void write_line(std::string_view line) override {
    std::string s(line);
    s += '\n';
    w_->write(s);
  }

 private:
  std::shared_ptr<ConnectionWriter> w_;
};

// Holds the engine weakly, so an open connection does not keep it alive between commands; lock()
// pins it while one command runs.
class EngineConsoleHandler : public ConsoleHandler {
 public:
  explicit EngineConsoleHandler(std::weak_ptr<ConsoleEngine> engine) : engine_(std::move(engine)) {}
  bool run(std::string_view line, CommandOutput& out) override {
    auto engine = engine_.lock();
    if (!engine || !engine->running()) return false;
    run_console_line(*engine, line, out);
    return true;
  }

 private:
  std::weak_ptr<ConsoleEngine> engine_;
};

// A peer that cannot be identified is refused. The own-process test has to precede the uid test,
// which such a socket would pass.
bool peer_allowed(int fd) {
  auto peer = tavo::platform::loopback_peer(fd);
  if (!peer) {
    log(LogLevel::Warn, kTarget, "console: peer could not be identified, connection refused");
    return false;
  }
  // A connection the engine itself dialled (a proxy or mesh client's target) carries
  // the engine's own user, whoever asked for it.
  if (tavo::platform::socket_of_this_process(peer->inode)) {
    log(LogLevel::Warn, kTarget, "console: connection from the engine's own socket refused");
    return false;
  }
  if (peer->uid == ::geteuid() || peer->uid == 0) return true;
  log(LogLevel::Warn, kTarget, "console: connection from uid " + std::to_string(peer->uid) + " refused");
  return false;
}
}  // namespace

void serve_connection(int fd, std::shared_ptr<ConsoleHandler> handler, std::size_t max_line,
                      std::chrono::milliseconds idle_timeout) {
  // 1500 ms becomes 1 s and 500000 us. With zero or less no timeout is set, and recv may wait
  // without limit.
  if (idle_timeout.count() > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(idle_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((idle_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The writer closes this copy when its last holder lets go, while the loop below closes fd
  // itself.
  int wfd = ::dup(fd);
  if (wfd < 0) {
    log(LogLevel::Error, kTarget, "console: clone stream failed: " + errno_text(errno));
    ::close(fd);
    return;
  }
  auto writer = std::make_shared<ConnectionWriter>(wfd);
  std::string pending;
  char buf[8192];
  bool eof = false;
  for (;;) {
    std::size_t nl = pending.find('\n');
    // Reads only when no complete line is buffered, so several lines from one recv all run before
    // the next. After end of stream, leftover text without a newline still runs as a last line.
    if (nl == std::string::npos && !eof) {
      if (pending.size() > max_line) {
        log(LogLevel::Error, kTarget,
            "console: read failed: line longer than " + std::to_string(max_line) + " bytes");
        break;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        log(LogLevel::Info, kTarget,
            "console: connection idle for " + std::to_string(idle_timeout.count()) + "ms, closed");
        break;
      }
      if (n < 0) {
        log(LogLevel::Error, kTarget, "console: read failed: " + errno_text(errno));
        break;
      }
      if (n == 0)
        eof = true;
      else
        pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (nl == std::string::npos && pending.empty()) break;  // end of stream
    // The newline stays in the line so that erase() drops it too, hence the + 1 in the next check:
    // with max_line 8192, a line of 8192 bytes plus newline passes.
    std::string line = nl == std::string::npos ? pending : pending.substr(0, nl + 1);
    pending.erase(0, line.size());
    if (line.size() > max_line + 1) {
      log(LogLevel::Error, kTarget,
          "console: read failed: line longer than " + std::to_string(max_line) + " bytes");
      break;
    }
    if (!valid_utf8(line)) {
      log(LogLevel::Error, kTarget, "console: read failed: stream did not contain valid UTF-8");
      break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A blank line gets no reply at all, not even the closing empty line.
    if (line.empty()) continue;
    ConnectionOutput out(writer);
    if (!handler->run(line, out)) break;
    writer->write("\n");
  }
  ::close(fd);
}

ConsoleServer::~ConsoleServer() {
  stop();
}

void ConsoleServer::stop() {
  // The exchange gives the descriptor to one caller, so it is closed once even when stop() is
  // followed by the destructor.
  int fd = fd_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

std::shared_ptr<ConsoleServer> bind_console(const ConsoleOptions& opts) {
  auto addr = parse_socket_addr(opts.address);
  if (!addr || !addr->address().is_v4()) {
    log(LogLevel::Error, kTarget, "console: bind " + opts.address + " failed: invalid address");
    return nullptr;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log(LogLevel::Error, kTarget, "console: bind " + opts.address + " failed: " + errno_text(errno));
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(addr->port());
  auto bytes = addr->address().to_v4().to_bytes();
  // to_bytes() is already in network order, so only the port needs a byte swap.
  std::memcpy(&sa.sin_addr, bytes.data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    log(LogLevel::Error, kTarget, "console: bind " + opts.address + " failed: " + errno_text(e));
    return nullptr;
  }
  // With port 0 the kernel picks the port, so the real one is read back.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto server = std::shared_ptr<ConsoleServer>(new ConsoleServer());
  server->fd_ = fd;
  server->port_ = ntohs(sa.sin_port);
  server->opts_ = opts;
  return server;
}

void ConsoleServer::serve(std::shared_ptr<ConsoleHandler> handler) {
  for (;;) {
    int lfd = fd_;
    if (lfd < 0) return;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // stop() sets fd_ to -1 before it shuts the socket down, so an accept that fails because of
      // it is not logged as an error.
      if (fd_ >= 0) log(LogLevel::Error, kTarget, "console: accept failed: " + errno_text(errno));
      stop();
      return;
    }
    if (opts_.check_peer_uid && !peer_allowed(c)) {
      ::close(c);
      continue;
    }
    // fetch_add returns the count before the increment: with a cap of 8, the ninth client sees 8,
    // is refused and takes its increment back.
    if (open_->fetch_add(1) >= opts_.max_connections) {
      open_->fetch_sub(1);
      log(LogLevel::Warn, kTarget, "console: too many connections, refusing a new one");
      ::close(c);
      continue;
    }
    auto open = open_;
    std::size_t max_line = opts_.max_line;
    auto idle = opts_.idle_timeout;
    std::thread([c, handler, open, max_line, idle] {
      serve_connection(c, handler, max_line, idle);
      open->fetch_sub(1);
    }).detach();
  }
}

void ConsoleListener::stop() {
  std::shared_ptr<ConsoleServer> server;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Moved out under the lock but stopped after it is released; stopped_ stays set, so a later
    // adopt() is refused.
    server = std::move(server_);
  }
  if (server) server->stop();
}

bool ConsoleListener::adopt(const std::shared_ptr<ConsoleServer>& server) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  server_ = server;
  return true;
}

std::shared_ptr<ConsoleListener> spawn_console(std::shared_ptr<ConsoleHandler> handler, ConsoleOptions opts) {
  auto listener = std::make_shared<ConsoleListener>();
  // The caller does not learn whether the bind worked. The thread holds its own reference to the
  // listener, so dropping the returned handle does not end the console.
  std::thread([handler = std::move(handler), opts, listener] {
    auto server = bind_console(opts);
    if (!server) return;
    if (!listener->adopt(server)) return;  // stopped before it was bound: the server closes here
    server->serve(handler);
  }).detach();
  return listener;
}

void start_console(ConsoleEngine& engine) {
  // The engine must be owned by a shared_ptr; otherwise the weak pointer is empty and the first
  // command closes the connection.
  engine.keep_console_listener(spawn_console(std::make_shared<EngineConsoleHandler>(engine.weak_from_this())));
}

}  // namespace corvel::infra::console
