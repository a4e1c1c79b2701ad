// The loopback TCP console: every line a local client sends runs as one console command;
// its reply lines come back on the connection, followed by one empty line.
//
// Only the engine's own user (or root) may use it: each accepted connection's peer
// socket owner is checked, a socket of the engine's own process (one it dialled on
// a client's behalf) is refused, the number of open connections is capped, and so is the
// length of a line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/infra/console/command_output.hpp"

namespace corvel::infra::console {

class ConsoleHandler {
 public:
  virtual ~ConsoleHandler() = default;
  // Runs one command line; false means "stop": the connection closes without a reply.
  virtual bool run(std::string_view line, CommandOutput& out) = 0;
};

struct ConsoleOptions {
  std::string address = "127.0.0.1:19238";
  std::size_t max_connections = 8;
  std::size_t max_line = 8192;
  bool check_peer_uid = true;
  // A connection that sends no byte for this long is closed, so idle
  // clients cannot hold every slot.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
};

// Binds, then accepts until the first accept error or until stop() of the returned
// server. on_bound receives the bound port (useful with port 0).
class ConsoleServer {
 public:
  ~ConsoleServer();
  void stop();
  std::uint16_t port() const { return port_; }
  friend std::shared_ptr<ConsoleServer> bind_console(const ConsoleOptions& opts);
  // The accept loop; returns when the listener fails or is stopped.
  void serve(std::shared_ptr<ConsoleHandler> handler);

 private:
  std::atomic<int> fd_{-1};
  std::uint16_t port_ = 0;
  ConsoleOptions opts_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// None when binding failed (logged).
std::shared_ptr<ConsoleServer> bind_console(const ConsoleOptions& opts);
// A listener thread's handle: stop() closes the listener (at once, or as soon
// as the thread has bound it), after which the thread ends.
class ConsoleListener {
 public:
  void stop();
  // The listener's own step: keeps the bound server unless stop() came first.
  bool adopt(const std::shared_ptr<ConsoleServer>& server);

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<ConsoleServer> server_;
};

// One detached listener thread on 127.0.0.1:19238; returns at once.
std::shared_ptr<ConsoleListener> spawn_console(std::shared_ptr<ConsoleHandler> handler, ConsoleOptions opts = {});
// The line loop of one accepted connection (takes ownership of fd).
void serve_connection(int fd, std::shared_ptr<ConsoleHandler> handler, std::size_t max_line,
                      std::chrono::milliseconds idle_timeout = std::chrono::minutes(5));

}  // namespace corvel::infra::console
