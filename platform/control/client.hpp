// The client side of the tunnel daemon's control socket: requests with fresh ids, replies
// matched by id (they may arrive out of order), events handed to a callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/control/frame.hpp"

namespace tavo::platform::control {

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connect(const std::string& path, std::string* error);
  void close();
  // Sends `request` with "op" and a fresh "id" and waits for its reply (nothing after the
  // timeout or when the connection ends).
  std::optional<Dict> call(const std::string& op, Dict request,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void on_event(std::function<void(const Dict&)> handler);
  // Waits up to `timeout` for the connection to end; true once it has (or never opened).
  bool wait_closed(std::chrono::milliseconds timeout);

  // The typed operations.
  // start: nothing on success, else the error {domain, code, description}.
  std::optional<Dict> start(const Dict& options, const std::optional<Dict>& provider_configuration,
                            bool is_tunnel_provider = true);
  bool stop(std::int64_t reason);
  // message: `has_reply` false for "no data"; `reply` holds the bytes otherwise.
  struct MessageReply {
    bool answered = false;  // a reply frame arrived
    bool has_data = false;
    Bytes data;
    std::optional<std::string> error;  // the daemon could not deliver the message
  };
  MessageReply message(const Bytes& data, bool want_reply = true);

 private:
  void read_loop();
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, Dict> replies_;
  bool closed_ = false;
  std::function<void(const Dict&)> on_event_;
  std::mutex write_mu_;
};

}  // namespace tavo::platform::control
