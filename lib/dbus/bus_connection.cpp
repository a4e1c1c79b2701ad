/*
 * Drives a ClientCore over a non-blocking unix socket: arriving bytes and descriptors are fed to
 * the core, its decoded messages go to a reply callback or the message handler, and whatever the
 * core wants sent is written out. open() starts a chain of one-shot read waits, each arming the
 * next while open_ holds. Output leaves through flush(), which both call() and the read path run.
 * A failure after a successful connect goes through end(), which closes first and then tells the
 * closed handler.
 */
#include "lib/dbus/bus_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tavo::dbus {

BusConnection::~BusConnection() {
  std::error_code ec;
  socket_.close(ec);
}

bool BusConnection::open(const std::string& address, MessageHandler on_message, ClosedHandler on_closed,
                         std::string& error) {
  auto path = unix_socket_path(address);
  if (!path) {
    error = "no unix socket in the bus address";
    return false;
  }
  std::error_code ec;
  socket_.connect(asio::local::stream_protocol::endpoint(*path), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  socket_.non_blocking(true, ec);
  core_ = ClientCore(static_cast<std::uint32_t>(::getuid()));
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);
  // Set before the Hello is queued, since call() sends nothing while open_ is false.
  open_ = true;
  // The callback is kept in replies_, which this object owns, so capturing a shared pointer would
  // make the connection hold itself alive. The flush() inside this call also sends the handshake's
  // first line, which the new core has already queued.
  call(hello(), [self = weak_from_this()](Message& reply) {
    auto me = self.lock();
    if (!me) return;
    if (reply.type == MessageType::MethodReturn && !reply.args.empty())
      if (auto* name = std::get_if<std::string>(&reply.args[0])) me->unique_name_ = *name;
  });
  read();
  return true;
}

std::uint32_t BusConnection::call(Message m, std::function<void(Message&)> on_reply) {
  if (!open_) return 0;
  // Worked out before `m` is moved into the core.
  const bool want_reply = (m.flags & kNoReplyExpected) == 0 && m.type == MessageType::MethodCall;
  const std::uint32_t serial = core_.send(std::move(m));
  if (serial == 0) return 0;
  // Registered before flush(): if the write fails, close() drops this callback along with the
  // others.
  if (want_reply && on_reply) replies_[serial] = std::move(on_reply);
  flush();
  return serial;
}

void BusConnection::close() {
  if (!open_) return;
  // Waits still pending own a shared pointer and run later; they find this flag cleared and
  // return.
  open_ = false;
  replies_.clear();
  std::error_code ec;
  socket_.close(ec);
}

void BusConnection::end(const std::string& why) {
  if (!open_) return;
  close();
  if (on_closed_) on_closed_(why);
}

void BusConnection::read() {
  socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](std::error_code ec) {
    if (!self->open_) return;
    if (ec) return self->end(ec.message());
    std::uint8_t buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 32)];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(self->socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return self->read();
    // Received descriptors get an owner before the truncation check below, so that returning there
    // closes them.
    std::vector<OwnedFd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The length includes the header: on 64-bit Linux two descriptors give 24, and (24 - 16) / 4
      // = 2.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t k = 0; k < count; ++k) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    if (n < 0) return self->end(std::strerror(errno));
    if (n == 0) return self->end("the bus closed the connection");
    if (msg.msg_flags & MSG_CTRUNC) return self->end("descriptors from the bus cut short");
    const bool ok = self->core_.feed(std::span(buf, static_cast<std::size_t>(n)), std::move(fds));
    // Runs even when feed() failed, so messages the core still hands out come before the closed
    // handler. A callback may close the connection, hence the open_ checks in all later steps.
    self->dispatch();
    if (!ok) return self->end(self->core_.error());
    self->flush();
    if (self->open_) self->read();
  });
}

void BusConnection::dispatch() {
  while (open_) {
    auto m = core_.next_message();
    if (!m) return;
    if ((m->type == MessageType::MethodReturn || m->type == MessageType::Error) && m->reply_serial) {
      auto it = replies_.find(*m->reply_serial);
      // A reply nobody registered for is dropped here and does not reach the message handler.
      if (it == replies_.end()) continue;
      // Taken out of the map first, because the callback may call close(), which clears replies_,
      // or add entries with call().
      auto cb = std::move(it->second);
      replies_.erase(it);
      cb(*m);
      continue;
    }
    if (on_message_) on_message_(*m);
  }
}

void BusConnection::flush() {
  // While a write wait is pending, new output stays in the core; the wait's handler clears
  // writing_ and calls back here to collect it.
  if (!open_ || writing_) return;
  auto out = core_.take_output();
  wbuf_.insert(wbuf_.end(), out.bytes.begin(), out.bytes.end());
  for (auto& fd : out.fds) wfds_.push_back(std::move(fd));
  while (!wbuf_.empty()) {
    iovec iov{wbuf_.data(), wbuf_.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (!wfds_.empty()) {
      control.resize(CMSG_SPACE(sizeof(int) * wfds_.size()));
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * wfds_.size());
      for (std::size_t k = 0; k < wfds_.size(); ++k) {
        int fd = wfds_[k].get();
        std::memcpy(CMSG_DATA(c) + k * sizeof(int), &fd, sizeof fd);
      }
    }
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      writing_ = true;
      socket_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](std::error_code ec) {
        self->writing_ = false;
        if (!self->open_) return;
        if (ec) return self->end(ec.message());
        self->flush();
      });
      return;
    }
    if (n < 0) return end(std::strerror(errno));
    wfds_.clear();  // sent with the first byte
    // After a partial write the loop goes on with the rest: of 100 bytes with 60 taken, the last
    // 40 go out without control data.
    wbuf_.erase(wbuf_.begin(), wbuf_.begin() + n);
  }
}

}  // namespace tavo::dbus
