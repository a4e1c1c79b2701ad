#pragma once
// The receive port on which the core posts its replies. The core calls the native post
// function from its own threads with a message object [kind, record address]; the port copies
// the message, queues it and wakes App's event loop once per batch, where the handler gets the
// messages one at a time in posting order. Once the port closes, post answers false and the
// core frees the record itself; messages queued before the close are handed to the handler on
// the closing thread, so that each record is still freed once.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ffi/tavo_ffi.h"

namespace tavo::ui::bridges {

// One posted message as App keeps it: list elements that are integers, or none for others.
struct PortMessage {
  bool isList = false;
  std::vector<std::optional<std::int64_t>> items;
  std::string text;  // the message in text form, for logs
};
PortMessage copyPortObject(const TavoPortObject* object);

class ReceivePort {
 public:
  // Runs a function on App's event loop; false once that loop is gone.
  using Poster = std::function<bool(std::function<void()>)>;
  using Handler = std::function<void(const PortMessage&)>;

  // Opens a port; its id is what the core gets in the attach record.
  static std::shared_ptr<ReceivePort> open(std::string name, Poster poster, Handler handler);
  // The native post function handed to the core.
  static std::uint8_t post(std::int64_t port, TavoPortObject* message);

  ~ReceivePort();
  std::int64_t id() const { return id_; }
  const std::string& name() const { return name_; }
  // Stops accepting; messages already queued are handed to the handler here, in order.
  void close();
  bool accepting() const;
  std::size_t queued() const;

 private:
  ReceivePort(std::int64_t id, std::string name, Poster poster, Handler handler);
  bool enqueue(PortMessage m);
  void drain();

  const std::int64_t id_;
  const std::string name_;
  Poster poster_;
  Handler handler_;
  mutable std::mutex mu_;
  std::deque<std::pair<std::uint64_t, PortMessage>> queue_;
  std::uint64_t seq_ = 0;
  bool accepting_ = true;
  bool drainScheduled_ = false;
};

}  // namespace tavo::ui::bridges
