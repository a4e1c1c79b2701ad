/*
 * Sends numbered requests over a Unix stream socket and lets any number of threads wait for their
 * own answers. A reader thread started by connect() takes in each frame: events go straight to the
 * handler, replies are stored by id, and the waiting call() picks its own out. The typed
 * operations build their request and interpret its reply on top of call(). A handler set before
 * connect() sees events from the first frame on.
 */
#include "platform/control/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavo::platform::control {

Client::~Client() { close(); }

bool Client::connect(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  // Equality is refused too, so a zero byte from the cleared struct remains to end the path.
  if (path.size() >= sizeof addr.sun_path) {
    if (error) *error = "socket path too long";
    return false;
  }
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  reader_ = std::thread([this] { read_loop(); });
  return true;
}

bool Client::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Without a descriptor no reader will set closed_, so waiting would only run out the timeout.
  if (fd_ < 0) return true;
  return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

void Client::close() {
  // Shutdown ends a read the reader is blocked in, so the join can finish; the descriptor is
  // closed last, as the reader uses it until then.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::on_event(std::function<void(const Dict&)> handler) {
  std::lock_guard lk(mu_);
  on_event_ = std::move(handler);
}

void Client::read_loop() {
  for (;;) {
    auto frame = read_frame(fd_, nullptr);
    if (!frame) break;
    if (field(*frame, "event")) {
      std::function<void(const Dict&)> h;
      {
        std::lock_guard lk(mu_);
        // Copied so the handler runs without mu_ and may itself call on_event(). It runs on the
        // reader thread: no reply is stored until it returns.
        h = on_event_;
      }
      if (h) h(*frame);
      continue;
    }
    if (auto id = int_field(*frame, "id")) {
      std::lock_guard lk(mu_);
      replies_[*id] = std::move(*frame);
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<Dict> Client::call(const std::string& op, Dict request, std::chrono::milliseconds timeout) {
  std::int64_t id;
  {
    std::lock_guard lk(mu_);
    if (fd_ < 0 || closed_) return std::nullopt;
    id = next_id_++;
  }
  request["id"] = Value(id);
  request["op"] = Value(op);
  {
    // Keeps frames of concurrent calls from interleaving, while the reader can still take mu_ to
    // store replies.
    std::lock_guard lk(write_mu_);
    if (!write_all(fd_, encode_frame(request))) return std::nullopt;
  }
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return closed_ || replies_.count(id) > 0; })) return std::nullopt;
  auto it = replies_.find(id);
  if (it == replies_.end()) return std::nullopt;
  Dict out = std::move(it->second);
  replies_.erase(it);
  return out;
}

std::optional<Dict> Client::start(const Dict& options, const std::optional<Dict>& provider_configuration,
                                  bool is_tunnel_provider) {
  Dict protocol{{"is_tunnel_provider", Value(is_tunnel_provider)}};
  if (provider_configuration) protocol["providerConfiguration"] = Value(*provider_configuration);
  auto reply = call("start", {{"options", Value(options)}, {"protocol", Value(protocol)}}, std::chrono::minutes(2));
  // A missing reply becomes an error with code -1, since an empty result means success.
  if (!reply) return Dict{{"domain", Value("ControlSocket")}, {"code", Value(-1)}, {"description", Value("no reply")}};
  const Value* err = field(*reply, "error");
  if (!err || err->is_nil()) return std::nullopt;
  if (err->as_dict()) return *err->as_dict();
  return Dict{{"description", Value("malformed error")}};
}

bool Client::stop(std::int64_t reason) {
  return call("stop", {{"reason", Value(reason)}}, std::chrono::minutes(1)).has_value();
}

Client::MessageReply Client::message(const Bytes& data, bool want_reply) {
  MessageReply out;
  auto reply = call("message", {{"data", Value(data)}, {"want_reply", Value(want_reply)}}, std::chrono::minutes(2));
  if (!reply) return out;
  out.answered = true;
  out.error = text_field(*reply, "error");
  const Value* d = field(*reply, "data");
  if (d && d->as_bytes()) {
    // Set for an empty byte value too, which keeps it distinct from no data.
    out.has_data = true;
    out.data = *d->as_bytes();
  }
  return out;
}

}  // namespace tavo::platform::control
