// A D-Bus connection on asio: the socket side of ClientCore. Reads take the passed
// descriptors along (SCM_RIGHTS), writes send queued descriptors with their bytes. Method
// calls get their reply (or error) through a callback; everything else goes to the message
// handler. All callbacks run on the io_context's thread; every call must be made there too.
#pragma once

#include <asio.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lib/dbus/wire.hpp"

namespace tavo::dbus {

class BusConnection : public std::enable_shared_from_this<BusConnection> {
 public:
  using MessageHandler = std::function<void(Message&)>;
  using ClosedHandler = std::function<void(const std::string& why)>;

  static std::shared_ptr<BusConnection> create(asio::io_context& io) {
    return std::shared_ptr<BusConnection>(new BusConnection(io));
  }
  ~BusConnection();

  // Connects to the bus at `address` (a D-Bus address with a unix entry), authenticates as
  // this process's user and says Hello. False with a reason when the socket cannot be
  // reached; a later failure ends in the closed handler.
  bool open(const std::string& address, MessageHandler on_message, ClosedHandler on_closed, std::string& error);
  // Sends a method call; `on_reply` gets its return or error message (not called when the
  // connection closes first). The serial, 0 when nothing was sent.
  std::uint32_t call(Message m, std::function<void(Message&)> on_reply);
  void close();
  bool is_open() const { return open_; }
  // The unique name the bus gave this connection (after Hello).
  const std::string& unique_name() const { return unique_name_; }

 private:
  explicit BusConnection(asio::io_context& io) : socket_(io), core_(0) {}
  void read();
  void flush();
  void end(const std::string& why);
  void dispatch();

  asio::local::stream_protocol::socket socket_;
  ClientCore core_;
  MessageHandler on_message_;
  ClosedHandler on_closed_;
  std::map<std::uint32_t, std::function<void(Message&)>> replies_;
  std::vector<std::uint8_t> wbuf_;
  std::vector<OwnedFd> wfds_;
  bool writing_ = false;
  bool open_ = false;
  std::string unique_name_;
};

}  // namespace tavo::dbus
